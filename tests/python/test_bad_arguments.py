"""Bad arguments from Python leave every file byte for byte as it was.

Every call below is refused: with TypeError when the binding layer cannot
convert an argument (a negative or oversize integer for an unsigned field, a
float or a str where an int is expected, None where a record, list or str is
expected, a list element of the wrong type), with TulmError when the library
refuses a value it was given (a word over 254 bytes, a wrong number of
specific words, more than 255 localisations, a length over 255), and with
UnicodeDecodeError where bytes that are not UTF-8 have to become a str. After
each refusal, all five files of an index set are compared with their bytes
before it.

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


def test_bytes_that_are_not_utf8_are_stored_as_given_and_fail_only_as_text(tmp_path: Path) -> None:
    base = str(tmp_path / "lex")
    lexicon = _native.TulmLexiconIndex(base, True, True, 16, 4)
    word = b"caf\xe9"  # Latin-1, not UTF-8
    ident = lexicon.add_word([word])  # type: ignore[list-item]
    assert lexicon.get_word_id([word]) == ident  # type: ignore[list-item]
    assert lexicon.get_word_id(["café"]) == 0
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    with pytest.raises(UnicodeDecodeError):
        lexicon.get_components(ident)
    retro = _native.TulmRetrolexicon(base, False, _native.Identification())
    with pytest.raises(UnicodeDecodeError):
        retro.get_components(ident)
    memory = _native.TulmLexicon(str(tmp_path / "words"), True)
    memory_ident = memory.add_word([word])  # type: ignore[list-item]
    assert memory.get_id([word]) == memory_ident  # type: ignore[list-item]
    with pytest.raises(UnicodeDecodeError):
        memory.dump()
    after = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.name in before}
    assert after == before
