"""RetroWord and TulmRetrolexicon from Python: constructors, the bytes/str
word, defaults, results, error texts and conversions."""

import os

import pytest

from tulm._native import Identification, RetroWord, TulmError, TulmLexiconIndex, TulmRetrolexicon

RETRO = ".tulmretrolexicon"


def fields(record):
    return (record.identifiant, record.mot_simple, record.identifiant_a, record.identifiant_s)


def test_retro_word_constructors():
    assert fields(RetroWord()) == (0, "", 0, 0)
    assert fields(RetroWord(4, "mot")) == (4, "mot", 0, 0)
    assert fields(RetroWord(identifiant=5, mot_simple=b"raw")) == (5, "raw", 0, 0)
    assert fields(RetroWord(6, bytearray(b"arr"))) == (6, "arr", 0, 0)
    assert fields(RetroWord(7, 2, 3)) == (7, "", 2, 3)
    assert fields(RetroWord(identifiant=8, identifiant_a=1, identifiant_s=2**32 - 1)) == (8, "", 1, 2**32 - 1)
    for args in [(1, 2), (-1, "a"), (2**32, "a"), (1, 2, -3), (1, None), ("1", "a"), (1, 2, 3, 4)]:
        with pytest.raises(TypeError):
            RetroWord(*args)


def test_retro_word_attributes():
    record = RetroWord()
    record.identifiant = 2**32 - 1
    record.identifiant_a = 9
    record.identifiant_s = 10
    for value, expected in [("été", "été"), (b"bytes", "bytes"), (bytearray(b"ba"), "ba"), ("", "")]:
        record.mot_simple = value
        assert record.mot_simple == expected
    assert fields(record) == (2**32 - 1, "", 9, 10)
    for name, value in [("identifiant", -1), ("identifiant_a", 2**32), ("mot_simple", 5), ("mot_simple", None)]:
        with pytest.raises(TypeError):
            setattr(record, name, value)
    assert fields(record) == (2**32 - 1, "", 9, 10)
    record.mot_simple = b"\xff\xfe"
    assert record.mot_simple == b"\xff\xfe"  # not UTF-8: read back as bytes


def test_defaults_and_names(base):
    with pytest.raises(TulmError) as err:
        TulmRetrolexicon(base, True, Identification())
    assert str(err.value) == "TulmPadFileException: TulmPadFile::TulmPadFile null dataEntriesBlocSize " + base + RETRO
    assert not os.path.exists(base + RETRO)

    TulmRetrolexicon(base, True, Identification(), indirection_bloc_size=8)
    retro = TulmRetrolexicon(file_name_extensionless=base, is_writer=True, lexicon_identification=Identification())
    assert retro.get_file_name() == base + RETRO
    stats = retro.analyse_pad_file()
    assert (stats.data_entry_size, stats.specifics_size, len(stats.blocks)) == (9, 0, 1)
    assert stats.blocks[0].entries_total == 8
    assert not hasattr(retro, "analyse_index")


def test_records_and_components(base):
    retro = TulmRetrolexicon(base, True, Identification(), 8)
    retro.add_retro_words([RetroWord(1, "a"), RetroWord(2, b"b"), RetroWord(3, 1, 2), RetroWord(9, "far")],
                          Identification(9, 100))
    assert retro.get_components(3) == ["a", "b"]
    assert retro.get_components(ident=1) == ["a"]
    assert retro.get_components(9) == ["far"]  # in a block added for it
    for missing in (0, 4, 15, 16, 2**32 - 1):
        assert retro.get_components(missing) is None
    assert retro.analyse_pad_file().identification == Identification(9, 100)
    retro.add_retro_words(retro_words=[], lexicon_identification=Identification(10, 101))
    assert retro.analyse_pad_file().identification == Identification(10, 101)


def test_error_texts(base):
    name = base + RETRO
    retro = TulmRetrolexicon(base, True, Identification(), 40)
    words = [RetroWord(k, "w%d" % k) for k in range(1, 32)]
    compounds = [RetroWord(32, 1, 2)] + [RetroWord(30 + k, 29 + k, k) for k in range(3, 32)]
    retro.add_retro_words(words + compounds, Identification(61, 5))
    assert retro.get_components(60) == ["w%d" % k for k in range(1, 31)]
    with pytest.raises(TulmError) as err:
        retro.get_components(61)
    assert str(err.value) == "Tulm RetroLexicon error: TulmRetrolexicon::getComponents D : " + name

    with pytest.raises(TulmError) as err:
        retro.add_retro_words([RetroWord(62, "x" * 256)], Identification(62, 5))
    assert str(err.value) == "OutWriteBufferException: String length " + name
    retro.add_retro_words([RetroWord(62, "x" * 255)], Identification(62, 5))
    assert retro.get_components(62) == ["x" * 255]

    with pytest.raises(TulmError) as err:
        TulmRetrolexicon(base, False, Identification(62, 6))
    assert str(err.value) == "TulmPadFileException: TulmPadFile::checkIdentification Incompatible file: " + name
    reader = TulmRetrolexicon(base, False, Identification(62, 5))
    with pytest.raises(TulmError) as err:
        reader.add_retro_words([], Identification())
    assert str(err.value) == "Tulm RetroLexicon error: TulmRetrolexicon::addRetroWords retro lexicon is not writable" + name


def test_unconvertible_arguments_raise_type_error(base):
    retro = TulmRetrolexicon(base, True, Identification(), 4)
    calls = [
        lambda: TulmRetrolexicon(base, True, None),
        lambda: TulmRetrolexicon(base, True, (0, 0)),
        lambda: TulmRetrolexicon(base, True, Identification(), -1),
        lambda: retro.add_retro_words([RetroWord(1, "a"), "b"], Identification()),
        lambda: retro.add_retro_words(RetroWord(1, "a"), Identification()),
        lambda: retro.add_retro_words([RetroWord(1, "a")], None),
        lambda: retro.add_retro_words([RetroWord(1, "a")]),
        lambda: retro.get_components(-1),
        lambda: retro.get_components(None),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()
    assert retro.get_components(1) is None
    assert retro.analyse_pad_file().identification == Identification()


def test_undecodable_word_round_trip(base):
    retro = TulmRetrolexicon(base, True, Identification(), 4)
    retro.add_retro_words([RetroWord(1, b"\xff"), RetroWord(2, "b"), RetroWord(3, 2, 1)], Identification(3, 1))
    assert retro.get_components(2) == ["b"]
    assert retro.get_components(1) == [b"\xff"]
    assert retro.get_components(3) == ["b", b"\xff"]


def test_opened_beside_a_lexicon_index(base):
    lex = TulmLexiconIndex(base, True, True, 11, 4)
    ident = lex.add_word(["un", "deux", "trois"])
    retro = TulmRetrolexicon(base, False, lex.get_identification())
    assert retro.get_components(ident) == ["un", "deux", "trois"]
    lex.add_word(["quatre"])
    with pytest.raises(TulmError):
        TulmRetrolexicon(base, False, Identification(ident, 0))
    assert retro.get_components(lex.get_word_id(["quatre"])) == ["quatre"]
