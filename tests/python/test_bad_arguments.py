"""Bad arguments from Python leave every file byte for byte as it was.

Every call below is refused: with TypeError when the binding layer cannot
convert an argument (a negative or oversize integer for an unsigned field, a
float or a str where an int is expected, None where a record, list or str is
expected, a list element of the wrong type), with TulmError when the library
refuses a value it was given (a word over 254 bytes, a wrong number of
specific words, more than 255 localisations, a length over 255), and with
UnicodeDecodeError where a file name that is not UTF-8 has to become the
text of an error. After each refusal, all five files of an index set are
compared with their bytes before it. A word given as bytes that are not UTF-8
is no bad argument: it is stored as given and read back as those bytes.

Booleans follow the binding layer's standard conversion: anything with a
truth value converts (None and 0 are false), so they have no bad value.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Callable

import pytest

from tulm import _native

I = _native.Identification
BIG = 1 << 32


class IndexSet:
    def __init__(self, folder: Path) -> None:
        self.base = str(folder / "set")
        self.lexicon = _native.TulmLexiconIndex(self.base, True, True, 16, 4)
        self.lexicon.add_word(["alpha", "beta"])
        self.memory = _native.TulmLexicon(self.base + ".lexicon", True)
        self.memory.add_word(["alpha", "beta"])
        self.terms = _native.TulmTermIndex(self.base, True, I(3, 7), 2, 4)
        group = _native.TermCG(1, 2)
        group.documents = [_native.Document(5, 1)]
        self.terms.set_term_def(1, [group], I(3, 7), [1, 2])
        self.local = _native.TulmLocalIndex(self.base, True, I(3, 7), 4)
        term = _native.Term(1, 1)
        term.localisation = [_native.Localisation(0, 5)]
        self.local.set_local_def(10, [term], I(3, 7))
        self.retro_name = str(folder / "other")
        self.retro = _native.TulmRetrolexicon(self.retro_name, True, I(), 4)
        self.retro.add_retro_words([_native.RetroWord(1, "alpha")], I(1, 1))
        self.folder = folder

    def snapshot(self) -> dict[str, bytes]:
        return {p.name: p.read_bytes() for p in sorted(self.folder.iterdir())}


def term_with(count: int, length: int) -> _native.Term:
    term = _native.Term(1, 1)
    term.localisation = [_native.Localisation(i, length) for i in range(count)]
    return term


# (what, call, expected exception, text the message must contain)
Case = tuple[str, Callable[[IndexSet], Any], type[BaseException], str]

CASES: list[Case] = [
    # lexicon index
    ("add_word None", lambda s: s.lexicon.add_word(None), TypeError, ""),
    ("add_word str", lambda s: s.lexicon.add_word("alpha"), TypeError, ""),
    ("add_word int element", lambda s: s.lexicon.add_word(["alpha", 1]), TypeError, ""),
    ("add_word None element", lambda s: s.lexicon.add_word([None]), TypeError, ""),
    ("add_word 255 bytes", lambda s: s.lexicon.add_word(["x" * 255]), _native.TulmError, "String length"),
    ("add_word 255 bytes utf-8", lambda s: s.lexicon.add_word(["é" * 128]), _native.TulmError, "String length"),
    ("get_word_id None", lambda s: s.lexicon.get_word_id(None), TypeError, ""),
    ("get_components -1", lambda s: s.lexicon.get_components(-1), TypeError, ""),
    ("get_components 2^32", lambda s: s.lexicon.get_components(BIG), TypeError, ""),
    ("get_components float", lambda s: s.lexicon.get_components(1.0), TypeError, ""),
    ("get_components str", lambda s: s.lexicon.get_components("1"), TypeError, ""),
    ("lexicon open None", lambda s: _native.TulmLexiconIndex(None, True), TypeError, ""),
    ("lexicon open -1", lambda s: _native.TulmLexiconIndex(s.base, True, True, -1), TypeError, ""),
    ("lexicon open 2^32", lambda s: _native.TulmLexiconIndex(s.base, True, True, 16, BIG), TypeError, ""),
    ("lexicon reader add", lambda s: _native.TulmLexiconIndex(s.base, False).add_word(["new"]), _native.TulmError,
     "not writable"),
    ("repair -1", lambda s: _native.TulmLexiconIndex.repair_retrolexicon(s.base, -1), TypeError, ""),
    # retro lexicon
    ("add_retro_words None", lambda s: s.retro.add_retro_words(None, I()), TypeError, ""),
    ("add_retro_words int", lambda s: s.retro.add_retro_words([1], I()), TypeError, ""),
    ("add_retro_words ident None", lambda s: s.retro.add_retro_words([], None), TypeError, ""),
    ("add_retro_words 256 bytes", lambda s: s.retro.add_retro_words([_native.RetroWord(2, "x" * 256)], I(2, 2)),
     _native.TulmError, "String length"),
    ("RetroWord -1", lambda s: _native.RetroWord(-1, "x"), TypeError, ""),
    ("RetroWord 2^32", lambda s: _native.RetroWord(1, BIG, 1), TypeError, ""),
    ("retro get_components -1", lambda s: s.retro.get_components(-1), TypeError, ""),
    # in-memory lexicon
    ("lexicon file add None", lambda s: s.memory.add_word(None), TypeError, ""),
    ("lexicon file add 255 bytes", lambda s: s.memory.add_word(["x" * 255]), _native.TulmError, "Tulm Lexicon error"),
    ("lexicon file get_id int", lambda s: s.memory.get_id([3]), TypeError, ""),
    ("lexicon file open None", lambda s: _native.TulmLexicon(None, True), TypeError, ""),
    # term index
    ("set_term_def -1", lambda s: s.terms.set_term_def(-1, [], I(), [0, 0]), TypeError, ""),
    ("set_term_def 2^32", lambda s: s.terms.set_term_def(BIG, [], I(), [0, 0]), TypeError, ""),
    ("set_term_def None group", lambda s: s.terms.set_term_def(1, [None], I(), [0, 0]), TypeError, ""),
    ("set_term_def None ident", lambda s: s.terms.set_term_def(1, [], None, [0, 0]), TypeError, ""),
    ("set_term_def negative specific", lambda s: s.terms.set_term_def(1, [], I(), [-1, 0]), TypeError, ""),
    ("set_term_def three specifics", lambda s: s.terms.set_term_def(1, [], I(), [0, 0, 0]), _native.TulmError,
     "TulmTermIndex::writeSpecificsAndIdentification"),
    ("set_term_def new block, one specific", lambda s: s.terms.set_term_def(5, [_native.TermCG(1, 1)], I(), [0]),
     _native.TulmError, "TulmTermIndex::writeSpecificsAndIdentification"),
    ("TermCG cg 256", lambda s: _native.TermCG(256, 0), TypeError, ""),
    ("Document -1", lambda s: _native.Document(-1, 0), TypeError, ""),
    ("Document float", lambda s: _native.Document(1.5, 0), TypeError, ""),
    ("get_term_def 2^32", lambda s: s.terms.get_term_def(BIG), TypeError, ""),
    ("term open None ident", lambda s: _native.TulmTermIndex(s.base, True, None, 2), TypeError, ""),
    ("term open -1 specifics", lambda s: _native.TulmTermIndex(s.base, True, I(), -1), TypeError, ""),
    ("term open wrong specifics", lambda s: _native.TulmTermIndex(s.base, True, I(), 3), _native.TulmError,
     "bad specifics size"),
    # local index
    ("set_local_def -1", lambda s: s.local.set_local_def(-1, [], I()), TypeError, ""),
    ("set_local_def None", lambda s: s.local.set_local_def(10, None, I()), TypeError, ""),
    ("set_local_def str element", lambda s: s.local.set_local_def(10, ["t"], I()), TypeError, ""),
    ("set_local_def 256 places", lambda s: s.local.set_local_def(10, [term_with(256, 1)], I()), _native.TulmError,
     "more than 255 localisations"),
    ("set_local_def new, length 256", lambda s: s.local.set_local_def(11, [term_with(1, 256)], I()),
     _native.TulmError, "length above 255"),
    ("Term cg 256", lambda s: _native.Term(1, 256), TypeError, ""),
    ("Localisation -1", lambda s: _native.Localisation(-1, 0), TypeError, ""),
    ("get_local_def None", lambda s: s.local.get_local_def(None), TypeError, ""),
    ("get_local_length 2^32", lambda s: s.local.get_local_length(BIG), TypeError, ""),
    ("local open wrong ident", lambda s: _native.TulmLocalIndex(s.base, False, I(9, 9)), _native.TulmError,
     "Incompatible file"),
    # records
    ("Identification -1", lambda s: I(-1, 0), TypeError, ""),
    ("Identification 2^32", lambda s: I(0, BIG), TypeError, ""),
    ("Identification None", lambda s: I(None, 0), TypeError, ""),
    ("attribute -1", lambda s: setattr(s.lexicon.get_identification(), "lexicon_time", -1), TypeError, ""),
    ("attribute str", lambda s: setattr(_native.Document(1, 1), "ident", "2"), TypeError, ""),
    # names that are not UTF-8: the file is not there, and the error text
    # naming it cannot become a str
    ("term open non-UTF-8 name", lambda s: _native.TulmTermIndex(os.fsencode(s.base) + b"\xff", False, I(), 2),
     UnicodeDecodeError, ""),
    ("lexicon open non-UTF-8 name", lambda s: _native.TulmLexiconIndex(os.fsencode(s.base) + b"\xfe", False),
     UnicodeDecodeError, ""),
]


@pytest.fixture
def index_set(tmp_path: Path) -> IndexSet:
    return IndexSet(tmp_path)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_bad_argument_is_refused_and_no_file_changes(index_set: IndexSet, case: Case) -> None:
    _, call, expected, text = case
    before = index_set.snapshot()
    with pytest.raises(expected) as error:
        call(index_set)
    assert text in str(error.value)
    assert index_set.snapshot() == before
    # The objects still work after the refusal.
    assert index_set.lexicon.get_word_id(["alpha", "beta"]) == 3
    assert index_set.memory.get_id(["alpha", "beta"]) == 3
    assert index_set.terms.get_specific_words() == [1, 2]
    assert [t.term for t in index_set.local.get_local_def(10)] == [1]


def test_record_attributes_keep_their_value_after_a_refused_assignment() -> None:
    ident = I(3, 7)
    for value in (-1, BIG, "1", None, 2.5):
        with pytest.raises(TypeError):
            ident.lexicon_words_nb = value  # type: ignore[assignment]
    assert ident == I(3, 7)
    group = _native.TermCG(4, 5)
    with pytest.raises(TypeError):
        group.documents = [_native.Document(1, 1), None]  # type: ignore[list-item]
    with pytest.raises(TypeError):
        group.cg = 256
    assert (group.cg, group.frequency, group.documents) == (4, 5, [])


# A word given as bytes is stored as given; reading it back gives a str when
# the bytes are valid UTF-8 and the bytes themselves otherwise: (given, read).
WORDS: list[tuple[Any, Any]] = [
    ("café", "café"),
    (b"caf\xc3\xa9", "café"),
    (b"caf\xe9", b"caf\xe9"),  # Latin-1
    (b"\xff\xfe", b"\xff\xfe"),
    (b"\xed\xa0\x80", b"\xed\xa0\x80"),  # an encoded surrogate is not UTF-8 either
    ("", ""),
]


def lexicon_index_words(folder: Path, words: list[Any]) -> list[Any]:
    base = str(folder / "lex")
    writer = _native.TulmLexiconIndex(base, True, True, 16, 4)
    compound = writer.add_word(words)
    reader = _native.TulmLexiconIndex(base, False, True)
    singles = [reader.get_components(writer.get_word_id([word]))[0] for word in words]  # type: ignore[index]
    assert reader.get_components(compound) == singles
    return singles


def retro_lexicon_words(folder: Path, words: list[Any]) -> list[Any]:
    base, count = str(folder / "retro"), len(words)
    records = [_native.RetroWord(i + 1, word) for i, word in enumerate(words)]
    # the compound of all the words: (1, 2), then (previous compound, next word)
    records += [_native.RetroWord(count + 1, 1, 2)]
    records += [_native.RetroWord(count + k, count + k - 1, k + 1) for k in range(2, count)]
    _native.TulmRetrolexicon(base, True, I(), 16).add_retro_words(records, I(2 * count - 1, 1))
    reader = _native.TulmRetrolexicon(base, False, I())
    singles = [reader.get_components(i + 1)[0] for i in range(count)]  # type: ignore[index]
    assert reader.get_components(2 * count - 1) == singles
    return singles


def retro_word_words(folder: Path, words: list[Any]) -> list[Any]:
    read = []
    for word in words:
        record = _native.RetroWord()
        record.mot_simple = word
        assert _native.RetroWord(1, word).mot_simple == record.mot_simple
        read.append(record.mot_simple)
    return read


def memory_lexicon_dumps(folder: Path, words: list[Any]) -> list[Any]:
    dumps = []
    for i, word in enumerate(words):  # one lexicon per word: the dump is one text
        path = str(folder / f"words{i}")
        _native.TulmLexicon(path, True).add_word([word])
        dumps.append(_native.TulmLexicon(path, False).dump())
    return dumps


def dump_of(word: Any) -> Any:
    return word + (":1\n\n" if isinstance(word, str) else b":1\n\n")


LEXICON_KINDS: list[tuple[str, Callable[[Path, list[Any]], list[Any]], Callable[[Any], Any]]] = [
    ("lexicon index get_components", lexicon_index_words, lambda word: word),
    ("retro lexicon get_components", retro_lexicon_words, lambda word: word),
    ("RetroWord.mot_simple", retro_word_words, lambda word: word),
    ("in-memory lexicon dump", memory_lexicon_dumps, dump_of),
]


@pytest.mark.parametrize("kind", LEXICON_KINDS, ids=[k[0] for k in LEXICON_KINDS])
def test_every_word_accepted_reads_back_as_str_or_as_its_bytes(tmp_path: Path, kind: Any) -> None:
    _, read_back, shaped = kind
    got = read_back(tmp_path, [given for given, _ in WORDS])
    assert got == [shaped(read) for _, read in WORDS]
    assert [type(g) for g in got] == [type(shaped(read)) for _, read in WORDS]
