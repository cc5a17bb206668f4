"""TulmLexiconIndex from Python: defaults, results, error texts, conversions,
a reader in another process and an interrupt during add_word."""

import json
import os

import pytest
from conftest import child, file_bytes, interrupted_status

from tulm._native import Identification, TulmError, TulmLexiconIndex, TulmRetrolexicon

LEX = ".tulmlexiconindex"
RETRO = ".tulmretrolexicon"


def test_defaults_need_a_block_size_only_to_create(base):
    with pytest.raises(TulmError) as err:
        TulmLexiconIndex(base, True)
    assert str(err.value) == "TulmPadFileException: TulmPadFile::TulmPadFile null dataEntriesBlocSize " + base + LEX
    assert not os.path.exists(base + LEX)

    lex = TulmLexiconIndex(base, True, indirection_bloc_size=11)
    assert lex.add_word(["a"]) == 1
    del lex
    again = TulmLexiconIndex(base, True)
    assert again.get_retrolexicon_file_name() == ""
    assert again.get_file_name() == base + LEX
    assert again.get_word_id(["a"]) == 1
    index = again.analyse_index()
    assert (index.max_ident, index.used_count) == (11, 1)
    pad = again.analyse_pad_file()
    assert (pad.data_entry_size, pad.specifics_size) == (8, 0)
    assert pad.identification == again.get_identification()


def test_keywords_and_retro_file_name(base):
    lex = TulmLexiconIndex(file_name_extensionless=base, is_writer=True, with_retrolexicon=True,
                           indirection_bloc_size=5, retro_indirection_bloc_size=7)
    assert lex.get_retrolexicon_file_name() == base + RETRO
    assert os.path.exists(base + RETRO)
    assert lex.add_word(components=["x"]) == 1
    assert lex.get_word_id(components=["x"]) == 1
    assert lex.get_components(ident=1) == ["x"]


def test_words_compounds_and_none_results(base):
    lex = TulmLexiconIndex(base, True, True, 101, 64)
    assert lex.add_word([]) == 0
    assert lex.get_word_id([]) == 0
    assert lex.add_word(["a", "b"]) == 3
    assert lex.add_word(["b", "a"]) == 4
    assert lex.get_word_id(["a", "b"]) == 3
    assert lex.get_word_id(["a", "c"]) == 0
    assert lex.get_components(3) == ["a", "b"]
    assert lex.get_components(4) == ["b", "a"]
    assert lex.get_components(2) == ["b"]
    for missing in (0, 5, 63, 64, 2**32 - 1):
        assert lex.get_components(missing) is None
    assert lex.add_word(("a", "b")) == 3  # any sequence of words


def test_identification_is_a_copy(base):
    lex = TulmLexiconIndex(base, True, True, 13, 8)
    lex.add_word(["a", "b"])
    ident = lex.get_identification()
    assert isinstance(ident, Identification)
    assert ident.lexicon_words_nb == 3
    assert ident.lexicon_time > 0
    ident.lexicon_words_nb = 99
    assert lex.get_identification().lexicon_words_nb == 3
    # Both files carry the lexicon's identification.
    retro = TulmRetrolexicon(base, False, lex.get_identification())
    assert retro.analyse_pad_file().identification == lex.get_identification()


def test_error_texts(base):
    name = base + LEX
    with pytest.raises(TulmError) as err:
        TulmLexiconIndex(base, False)
    assert str(err.value) == "OpenFileException: TulmPadFile::TulmPadFile open error " + name
    assert isinstance(err.value, RuntimeError)

    writer = TulmLexiconIndex(base, True, False, 7)
    reader = TulmLexiconIndex(base, False)
    with pytest.raises(TulmError) as err:
        reader.add_word(["a"])
    assert str(err.value) == "Tulm Lexiconindex error: TulmLexiconIndex::addWord lexicon is not writable" + name
    for ident in (0, 1, 2**32 - 1):
        with pytest.raises(TulmError) as err:
            writer.get_components(ident)
        assert str(err.value) == "Tulm Lexiconindex error: TulmLexiconIndex::getComponents No retro lexicon " + name

    before = file_bytes(name)
    with pytest.raises(TulmError) as err:
        writer.add_word(["x" * 255])
    assert str(err.value) == "OutWriteBufferException: String length " + name
    assert file_bytes(name) == before
    assert writer.add_word(["x" * 254]) == 2  # identifier 1 went to the failed word


def test_words_after_failed_additions_keep_the_pair_in_step(base):
    """A failed addition keeps the identifiers it was handed, which no record
    fills: the next word's record can lie blocks beyond the retro lexicon's
    entries."""
    lex = TulmLexiconIndex(base, True, True, 7, 2)
    assert lex.add_word(["a"]) == 1
    for n in range(5):
        with pytest.raises(TulmError, match="String length"):
            lex.add_word([str(n) + "x" * 255])
    assert lex.add_word(["b", "a"]) == 8  # b is 7, identifiers 2 to 6 went to the failed words
    del lex
    pair = TulmLexiconIndex(base, False, True)
    assert [pair.get_components(i) for i in range(1, 9)] == [["a"], None, None, None, None, None, ["b"], ["b", "a"]]
    retro = TulmRetrolexicon(base, False, pair.get_identification())
    assert [b.entries_total for b in retro.analyse_pad_file().blocks] == [2] * 5  # entries 0 to 9


def test_unconvertible_arguments_raise_type_error(base):
    lex = TulmLexiconIndex(base, True, True, 7, 7)
    lex.add_word(["a"])
    before = (file_bytes(base + LEX), file_bytes(base + RETRO))
    calls = [
        lambda: lex.add_word("abc"),
        lambda: lex.add_word([1]),
        lambda: lex.add_word(None),
        lambda: lex.add_word(["a", None]),
        lambda: lex.get_word_id(["\ud800"]),
        lambda: lex.get_components(-1),
        lambda: lex.get_components(2**32),
        lambda: lex.get_components("1"),
        lambda: TulmLexiconIndex(base, True, indirection_bloc_size=-1),
        lambda: TulmLexiconIndex(base, True, retro_indirection_bloc_size=2**32),
        lambda: TulmLexiconIndex(None, True),
        lambda: TulmLexiconIndex(base),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()
    assert (file_bytes(base + LEX), file_bytes(base + RETRO)) == before
    assert lex.get_identification().lexicon_words_nb == 1


def test_words_are_byte_strings(base):
    lex = TulmLexiconIndex(base, True, True, 7, 7)
    ident = lex.add_word([b"\xff\xfe", "ok"])
    assert ident == 3
    assert lex.get_word_id([b"\xff\xfe", b"ok"]) == 3
    assert lex.get_components(2) == ["ok"]
    # Bytes that are not UTF-8 come back as bytes.
    assert lex.get_components(1) == [b"\xff\xfe"]
    assert lex.get_components(3) == [b"\xff\xfe", "ok"]
    # A str is passed as its UTF-8 bytes.
    word = lex.add_word(["é"])
    assert lex.get_word_id(["é".encode()]) == word
    assert lex.get_components(word) == ["é"]
    assert lex.add_word([""]) == word + 1
    assert lex.get_components(word + 1) == [""]


READER = """
import json, sys
from tulm._native import TulmLexiconIndex
lex = TulmLexiconIndex(sys.argv[1], False, True)
print("ready", flush=True)
sequences = json.loads(sys.stdin.readline())
ids = [lex.get_word_id(s) for s in sequences]
print(json.dumps({"ids": ids, "components": [lex.get_components(i) for i in ids],
                  "words_nb": lex.get_identification().lexicon_words_nb}), flush=True)
"""


def test_reader_in_another_process_sees_later_words(base):
    # Retro blocks of 2 identifiers: the reader must find blocks added after
    # it opened.
    writer = TulmLexiconIndex(base, True, True, 17, 2)
    writer.add_word(["first"])
    reader = child(READER, base)
    try:
        assert reader.stdout.readline().strip() == "ready"
        sequences = [["alpha"], ["alpha", "beta", "gamma"], ["gamma", "first"], ["unknown"]]
        ids = [writer.add_word(s) for s in sequences[:3]] + [0]
        out, _ = reader.communicate(json.dumps(sequences) + "\n", timeout=30)
    finally:
        if reader.poll() is None:
            reader.kill()
    assert reader.returncode == 0
    result = json.loads(out)
    assert result["ids"] == ids
    assert result["components"] == [["alpha"], ["alpha", "beta", "gamma"], ["gamma", "first"], None]
    assert result["words_nb"] == 1  # the identification read when it opened


INTERRUPTED = """
import os, sys
from tulm._native import TulmLexiconIndex
lex = TulmLexiconIndex(sys.argv[1], True, True, 10007, 8192)
words = ["w%d" % i for i in range(int(sys.argv[2]))]
print("go", flush=True)
lex.add_word(words)
os._exit(0)
"""


def test_interrupt_during_add_word_ends_after_the_last_component(tmp_path):
    # An interrupt that arrives during add_word is held: the process ends
    # with status 2 once every component is in both files. One that arrives
    # before the call ends it at once with nothing written; one that arrives
    # after it is too late (status 0). Both are retried with a longer list.
    for attempt, count in enumerate((2000, 4000, 8000, 16000, 32000)):
        base = str(tmp_path / f"lex{attempt}")
        status = interrupted_status(INTERRUPTED, base, count, 0.005)
        if status == 0:
            continue
        assert status == 2
        lex = TulmLexiconIndex(base, False, True)  # the retro lexicon must agree
        ident = lex.get_identification()
        if ident.lexicon_words_nb == 0:
            continue
        words = ["w%d" % i for i in range(count)]
        # Every component was written: n simple words and n - 1 compounds.
        assert ident.lexicon_words_nb == 2 * count - 1
        assert lex.get_word_id(words) == 2 * count - 1
        assert lex.get_components(2 * count - 2) == [words[-1]]
        assert lex.get_components(lex.get_word_id(words[:4])) == words[:4]
        retro = TulmRetrolexicon(base, False, ident)
        assert retro.get_components(2 * count - 2) == [words[-1]]
        return
    pytest.fail("the interrupt never arrived during add_word")
