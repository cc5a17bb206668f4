"""The in-memory lexicon from Python: TulmLexicon and its record LexiconChar."""

import struct

import pytest

from tulm import _native
from tulm._native import LexiconChar, TulmError, TulmLexicon


def trailer(count, time):
    return bytes([53]) + count.to_bytes(3, "little") + struct.pack("<I", time)


def simple_record(ident, word):
    return bytes([13]) + ident.to_bytes(3, "little") + bytes([len(word)]) + word


def compound_record(ident, prefix, word):
    return bytes([29]) + b"".join(v.to_bytes(3, "little") for v in (ident, prefix, word))


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "words.lex")


def diagnostic(detail, name_literal):
    return f"EXCEPTION :{detail} {name_literal}: {detail}\n"


# ---------------------------------------------------------------- LexiconChar


def test_lexicon_char_defaults_and_attributes():
    record = LexiconChar()
    assert (record.is_ok, record.sw_nb, record.cw_nb, record.words_nb, record.identification) == (False, 0, 0, 0, 0)
    record.is_ok = True
    record.sw_nb, record.cw_nb, record.words_nb, record.identification = 1, 2, 2**32 - 1, 4
    assert (record.is_ok, record.sw_nb, record.cw_nb, record.words_nb, record.identification) == (
        True, 1, 2, 2**32 - 1, 4)


@pytest.mark.parametrize("field", ["sw_nb", "cw_nb", "words_nb", "identification"])
@pytest.mark.parametrize("value", [-1, 2**32, "3", None])
def test_lexicon_char_refuses_values_that_do_not_fit(field, value):
    record = LexiconChar()
    setattr(record, field, 7)
    with pytest.raises(TypeError):
        setattr(record, field, value)
    assert getattr(record, field) == 7


def test_lexicon_char_takes_no_arguments():
    with pytest.raises(TypeError):
        LexiconChar(1)


# ---------------------------------------------------------------- TulmLexicon


def test_registration_order_and_declared_results():
    names = list(vars(_native))
    assert names.index("LexiconChar") < names.index("TulmLexicon")
    assert "-> tuple[int, int]" in TulmLexicon.get_identification.__doc__
    assert "-> tulm._native.LexiconChar" in TulmLexicon.integrity_and_counts.__doc__
    for missing in ("get_file_name", "analyse_pad_file", "analyse_index"):
        assert not hasattr(TulmLexicon, missing)


def test_new_lexicon_file_bytes_and_identifiers(path):
    lexicon = TulmLexicon(file_name=path, is_writer=True)
    count, created = lexicon.get_identification()
    assert count == 0
    with open(path, "rb") as f:
        assert f.read() == trailer(0, created)

    assert lexicon.add_word(components=["a"]) == 1
    assert lexicon.add_word(["a", "b"]) == 3
    identification = lexicon.get_identification()
    assert type(identification) is tuple and len(identification) == 2
    assert identification[0] == 3 and identification[1] >= created
    with open(path, "rb") as f:
        assert f.read() == (simple_record(1, b"a") + simple_record(2, b"b") + compound_record(3, 1, 2)
                            + trailer(*identification))
    assert [lexicon.get_id(c) for c in (["a"], ["b"], ["a", "b"], ["b", "a"], ["x"], [])] == [1, 2, 3, 0, 0, 0]
    assert lexicon.add_word([]) == 0


def test_a_reader_agrees_with_the_writer(path):
    lists = [["été"], ["été", "b"], ["b", "été", "b"], [b"\xff\x00"], [""]]
    writer = TulmLexicon(path, True)
    ids = [writer.add_word(words) for words in lists]
    reader = TulmLexicon(path, False)
    assert reader.get_identification() == writer.get_identification()
    assert [reader.get_id(words) for words in lists] == ids
    assert [writer.add_word(words) for words in lists] == ids  # nothing new
    assert reader.get_identification() == writer.get_identification()


def test_dump_lines(path):
    lexicon = TulmLexicon(path, True)
    assert lexicon.dump() == "\n\n"
    lexicon.add_word(["a"])
    lexicon.add_word(["a", "b"])
    assert lexicon.dump() in ("a:1, b:2\n(1, 2):3\n", "b:2, a:1\n(1, 2):3\n")
    lexicon.add_word([b"\xff"])
    dumped = lexicon.dump()  # a word that is not UTF-8: the text comes back as bytes
    simple, compound, rest = dumped.split(b"\n")
    assert sorted(simple.split(b", ")) == [b"a:1", b"b:2", b"\xff:4"]
    assert (compound, rest) == (b"(1, 2):3", b"")


def test_integrity_and_counts(path, tmp_path):
    lexicon = TulmLexicon(path, True)
    for words in (["a", "b", "c"], ["c", "b"], ["d"]):
        lexicon.add_word(words)
    check = lexicon.integrity_and_counts()
    assert isinstance(check, LexiconChar)
    assert check.is_ok is True
    assert (check.sw_nb, check.cw_nb, check.words_nb) == (4, 3, 7)
    assert check.identification == lexicon.get_identification()[1]

    # The word a gets a second identifier after the compound (a, b) was built
    # on its first: the compound no longer leads back to itself.
    crafted = str(tmp_path / "crafted.lex")
    with open(crafted, "wb") as f:
        f.write(simple_record(1, b"a") + simple_record(2, b"b") + compound_record(3, 1, 2)
                + simple_record(4, b"a") + trailer(4, 9))
    check = TulmLexicon(crafted, False).integrity_and_counts()
    assert (check.is_ok, check.sw_nb, check.cw_nb, check.words_nb, check.identification) == (False, 2, 1, 4, 9)


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize("content, is_writer, inner", [
    (None, False, "{name} OpenFileException"),
    (b"", False, "{name} EofException"),
    (b"", True, "{name} EofException"),
    (b"XY", False, "RW {name} InvalidFileException"),
    (b"XY", True, "RW {name} InvalidFileException"),
])
def test_files_that_cannot_be_opened(path, capfd, content, is_writer, inner):
    if content is not None:
        with open(path, "wb") as f:
            f.write(content)
    with pytest.raises(TulmError) as caught:
        TulmLexicon(path, is_writer)
    assert str(caught.value) == "Tulm Lexicon error: " + path
    detail, literal = inner.format(name=path).rsplit(" ", 1)
    assert capfd.readouterr().err == diagnostic(detail, literal)
    if content is not None:
        with open(path, "rb") as f:
            assert f.read() == content


def test_add_word_on_a_reader(path, capfd):
    TulmLexicon(path, True).add_word(["a"])
    reader = TulmLexicon(path, False)
    for words in ([], ["a"]):
        with pytest.raises(TulmError) as caught:
            reader.add_word(words)
        assert str(caught.value) == "Tulm Lexicon error: " + path
        assert capfd.readouterr().err == diagnostic("lexicon is not writable", "BadUseException")


def test_word_too_long_is_refused_and_leaves_no_identifier(path, capfd):
    lexicon = TulmLexicon(path, True)
    with pytest.raises(TulmError) as caught:
        lexicon.add_word(["c", "w" * 255])
    assert str(caught.value) == "Tulm Lexicon error: " + path
    assert capfd.readouterr().err == diagnostic("String length " + path, "OutWriteBufferException")
    assert lexicon.get_identification()[0] == 1  # c stays
    assert lexicon.add_word(["w" * 254]) == 2
    assert TulmLexicon(path, False).get_id(["w" * 254]) == 2


def word_lists():
    """Every kind of list of words the binding layer's list conversion takes
    (words as ASCII str, other str, bytes, bytearray), fresh for each call
    since the iterators among them are used up."""
    return [["a"], ["a", "b"], [], ("b", "a", "c"), ["été", "b"], [b"\xff\x00"], [bytearray(b"a")], [""],
            (w for w in ["g", "e", "n"]), {"s"}, {"k": 1}.keys(), map(str.upper, ["m"])]


def test_word_lists_of_every_kind_and_batch_forms(path):
    lexicon = TulmLexicon(path, True)
    ids = [lexicon.add_word(words) for words in word_lists()]
    assert ids[2] == 0 and ids[6] == ids[0]  # bytearray b"a" is the word "a"
    assert lexicon.get_id(["g", "e", "n"]) == ids[8] and lexicon.get_id(["M"]) == ids[11] != 0
    assert lexicon.add_words(word_lists()) == ids  # nothing new
    assert lexicon.get_ids(word_lists() + [["a", "x"]]) == ids + [0]
    assert lexicon.get_ids(tuple(word_lists())) == ids
    assert lexicon.get_ids(words for words in word_lists()) == ids
    assert lexicon.get_ids([]) == [] and lexicon.add_words(()) == []
    count = lexicon.get_identification()[0]
    assert lexicon.add_words([["n1"], ["a", "n2"], ["n1", "n2"]]) == [count + 1, count + 3, count + 4]
    reader = TulmLexicon(path, False)
    assert reader.get_ids(word_lists()) == ids
    assert reader.get_ids([["n1", "n2"], ["a", "n2"]]) == [count + 4, count + 3]


def test_batch_addition_stops_at_a_refused_list(path, capfd):
    lexicon = TulmLexicon(path, True)
    with pytest.raises(TulmError) as caught:
        lexicon.add_words([["before"], ["w" * 255], ["after"]])
    assert str(caught.value) == "Tulm Lexicon error: " + path
    assert capfd.readouterr().err == diagnostic("String length " + path, "OutWriteBufferException")
    assert lexicon.get_ids([["before"], ["after"]]) == [1, 0]
    reader = TulmLexicon(path, False)
    assert reader.get_ids([["before"]]) == [1]
    with pytest.raises(TulmError):
        reader.add_words([["x"]])


@pytest.mark.parametrize("call", [
    lambda lexicon: lexicon.add_word("ab"),
    lambda lexicon: lexicon.add_word(b"ab"),
    lambda lexicon: lexicon.add_word([1]),
    lambda lexicon: lexicon.add_word(["a", "\ud800"]),  # a str with no UTF-8 form
    lambda lexicon: lexicon.add_word(5),
    lambda lexicon: lexicon.get_id(None),
    lambda lexicon: lexicon.get_id(["a", 2]),
    lambda lexicon: lexicon.add_words(["ab"]),
    lambda lexicon: lexicon.add_words([["a"], ["b", None]]),  # refused before the first is added
    lambda lexicon: lexicon.add_words("ab"),
    lambda lexicon: lexicon.get_ids([["a"], 3]),
    lambda lexicon: lexicon.get_ids(None),
])
def test_arguments_that_cannot_be_converted(path, call):
    lexicon = TulmLexicon(path, True)
    with open(path, "rb") as f:
        before = f.read()
    with pytest.raises(TypeError):
        call(lexicon)
    with open(path, "rb") as f:
        assert f.read() == before


def test_constructor_arguments_are_checked(path):
    with pytest.raises(TypeError):
        TulmLexicon(42, True)
    with pytest.raises(TypeError):
        TulmLexicon(path)


# ---------------------------------------------------------------- the file check of inspection

@pytest.mark.parametrize("content, looks", [
    (trailer(0, 7), True),
    (simple_record(1, b"cat") + trailer(1, 7), True),
    (compound_record(3, 1, 2) + trailer(3, 7), True),
    (simple_record(1, b"cat") + trailer(1, 7)[:-1], False),  # the trailer cut short
    (b"\x12" + trailer(0, 7)[1:], False),  # no record first
    (simple_record(1, b"cat"), False),  # no trailer at its end
    (trailer(0, 7)[:-1], False),  # shorter than a trailer
    (b"", False),
])
def test_looks_like_lexicon_file(path, content, looks):
    with open(path, "wb") as f:
        f.write(content)
    assert TulmLexicon.looks_like_lexicon_file(path) is looks


def test_looks_like_lexicon_file_of_a_missing_file(path):
    with pytest.raises(TulmError):
        TulmLexicon.looks_like_lexicon_file(path)
