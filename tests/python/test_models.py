"""Model-based tests: random sequences of operations on each index type,
reopened at random points, against a plain-Python model of the same data.

Each state machine drives one writer object (and, after a reopening, a new
one on the same files, with another block size where that is allowed) and a
model made of dicts; every read is compared with the model, and an invariant
checks the file's structure (analyse_index finds no overlap, the counts agree)
after every step. Small block and hash-table sizes make definitions share
keys, move, leave holes and need new blocks within a few steps.
"""

from __future__ import annotations

import shutil
import tempfile
from pathlib import Path

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

from tulm import _native

SETTINGS = settings(
    max_examples=25, stateful_step_count=40, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
I = _native.Identification

words = st.sampled_from(["", "a", "b", "é", "Ωmega", "long" * 60, "x y", "data", "index", "word", "z" * 254])
sequences = st.lists(words, min_size=1, max_size=4)
u32 = st.integers(0, 2**32 - 1)


class FolderMachine(RuleBasedStateMachine):
    def __init__(self) -> None:
        super().__init__()
        self.folder = Path(tempfile.mkdtemp(prefix="tulm-model-"))
        self.base = str(self.folder / "set")

    def teardown(self) -> None:
        shutil.rmtree(self.folder, ignore_errors=True)


class LexiconModel:
    """Identifiers as both lexicons hand them out: for each word of a sequence,
    a new simple word first, then a new compound (prefix, word)."""

    def __init__(self) -> None:
        self.count = 0
        self.simple: dict[str, int] = {}
        self.compounds: dict[tuple[int, str], int] = {}
        self.words_of: dict[int, list[str]] = {}

    def add(self, sequence: list[str]) -> int:
        prefix = 0
        for word in sequence:
            if word not in self.simple:
                self.count += 1
                self.simple[word] = self.count
                self.words_of[self.count] = [word]
            if prefix == 0:
                ident = self.simple[word]
            elif (prefix, word) in self.compounds:
                ident = self.compounds[(prefix, word)]
            else:
                self.count += 1
                ident = self.compounds[(prefix, word)] = self.count
                self.words_of[ident] = self.words_of[prefix] + [word]
            prefix = ident
        return prefix

    def find(self, sequence: list[str]) -> int:
        prefix = 0
        for word in sequence:
            if word not in self.simple:
                return 0
            prefix = self.simple[word] if prefix == 0 else self.compounds.get((prefix, word), 0)
            if prefix == 0:
                return 0
        return prefix


class LexiconIndexMachine(FolderMachine):
    """Lexicon index with its retro lexicon; identifiers rebuilt by the model."""

    def __init__(self) -> None:
        super().__init__()
        self.lexicon = _native.TulmLexiconIndex(self.base, True, True, 8, 4)
        self.model = LexiconModel()

    @rule(sequence=sequences)
    def add_word(self, sequence: list[str]) -> None:
        assert self.lexicon.add_word(sequence) == self.model.add(sequence)

    @rule(sequence=sequences)
    def get_word_id(self, sequence: list[str]) -> None:
        assert self.lexicon.get_word_id(sequence) == self.model.find(sequence)

    @rule(ident=st.integers(0, 80))
    def get_components(self, ident: int) -> None:
        assert self.lexicon.get_components(ident) == self.model.words_of.get(ident)

    @rule(keys=st.sampled_from([0, 3, 64]), retro_block=st.sampled_from([1, 4, 16]), reader=st.booleans())
    def reopen(self, keys: int, retro_block: int, reader: bool) -> None:
        del self.lexicon
        if reader:  # a reader sees everything, then the writer comes back
            lexicon = _native.TulmLexiconIndex(self.base, False, True)
            for ident, words_ in self.model.words_of.items():
                assert lexicon.get_word_id(words_) == ident
            del lexicon
        # The key count comes from the file whatever is asked.
        self.lexicon = _native.TulmLexiconIndex(self.base, True, True, keys, retro_block)
        assert self.lexicon.get_identification().lexicon_words_nb == self.model.count

    @invariant()
    def structure(self) -> None:
        stats = self.lexicon.analyse_index()
        assert stats.max_ident == 8
        assert self.lexicon.get_identification().lexicon_words_nb == self.model.count


class TermIndexMachine(FolderMachine):
    def __init__(self) -> None:
        super().__init__()
        self.block = 3
        self.terms = _native.TulmTermIndex(self.base, True, I(), 2, self.block)
        self.model: dict[int, list[tuple[int, int, list[tuple[int, int]]]]] = {}
        self.specifics = [0, 0]

    @staticmethod
    def build(groups: list[tuple[int, int, list[tuple[int, int]]]]) -> list[_native.TermCG]:
        return [_native.TermCG(cg, frequency, [_native.Document(d, f) for d, f in docs])
                for cg, frequency, docs in groups]

    groups = st.lists(
        st.tuples(st.integers(0, 255), u32, st.lists(st.tuples(u32, u32), max_size=30)), max_size=4
    )

    @rule(data=st.data(), groups=groups, specifics=st.lists(u32, min_size=2, max_size=2))
    def set_term_def(self, data: st.DataObject, groups: list, specifics: list[int]) -> None:
        # At most one block beyond the entries: the writer appends one.
        reach = self.terms.analyse_index().max_ident + self.block
        ident = data.draw(st.integers(0, reach - 1), label="ident")
        self.terms.set_term_def(ident, self.build(groups), I(1, 2), specifics)
        self.model[ident] = groups
        self.specifics = specifics

    @rule(ident=st.integers(0, 30))
    def get_term_def(self, ident: int) -> None:
        found = self.terms.get_term_def(ident)
        expected = self.model.get(ident) or None
        got = None if found is None else [(g.cg, g.frequency, [(d.ident, d.frequency) for d in g.documents]) for g in found]
        assert got == expected

    @rule(block=st.sampled_from([1, 3, 5]))
    def reopen(self, block: int) -> None:
        del self.terms
        self.block = block
        self.terms = _native.TulmTermIndex(self.base, True, I(), 2, block)
        assert self.terms.get_specific_words() == self.specifics

    @invariant()
    def structure(self) -> None:
        stats = self.terms.analyse_index()
        assert stats.used_count == sum(1 for g in self.model.values() if g)
        assert self.terms.get_specific_words() == self.specifics


class LocalIndexMachine(FolderMachine):
    def __init__(self) -> None:
        super().__init__()
        self.local = _native.TulmLocalIndex(self.base, True, I(), 2)
        self.model: dict[int, list[tuple[int, int, list[tuple[int, int]]]]] = {}

    terms = st.lists(
        st.tuples(u32, st.integers(0, 255), st.lists(st.tuples(u32, st.integers(0, 255)), max_size=20)), max_size=5
    )

    @rule(ext=st.integers(0, 12) | u32, terms=terms)
    def set_local_def(self, ext: int, terms: list) -> None:
        local_def = [_native.Term(term_id, cg, [_native.Localisation(p, n) for p, n in places])
                     for term_id, cg, places in terms]
        self.local.set_local_def(ext, local_def, I(4, 5))
        if terms:
            self.model[ext] = terms
        else:
            self.model.pop(ext, None)

    @rule(data=st.data())
    def read(self, data: st.DataObject) -> None:
        ext = data.draw(st.sampled_from(sorted(self.model) + [0, 7, 2**32 - 1]), label="ext")
        expected = self.model.get(ext)
        found = self.local.get_local_def(ext)
        got = None if found is None else [(t.term, t.cg, [(p.position, p.length) for p in t.localisation]) for t in found]
        assert got == expected
        assert self.local.get_local_length(ext) == (None if expected is None else len(expected))
        assert self.local.get_term_idents(ext) == (None if expected is None else {t[0] for t in expected})

    @rule(block=st.sampled_from([1, 2, 7]), reader=st.booleans())
    def reopen(self, block: int, reader: bool) -> None:
        del self.local
        if reader:
            local = _native.TulmLocalIndex(self.base, False, I())
            for ext in self.model:
                assert local.get_local_length(ext) == len(self.model[ext])
            del local
        self.local = _native.TulmLocalIndex(self.base, True, I(), block)

    @invariant()
    def structure(self) -> None:
        assert self.local.get_doc_count() == len(self.model)
        assert self.local.analyse_index().used_count == len(self.model)


class LexiconFileMachine(FolderMachine):
    def __init__(self) -> None:
        super().__init__()
        self.path = self.base + ".lexicon"
        self.lexicon = _native.TulmLexicon(self.path, True)
        self.model = LexiconModel()

    @rule(sequence=sequences)
    def add_word(self, sequence: list[str]) -> None:
        assert self.lexicon.add_word(sequence) == self.model.add(sequence)

    @rule(sequence=sequences)
    def get_id(self, sequence: list[str]) -> None:
        assert self.lexicon.get_id(sequence) == self.model.find(sequence)

    @precondition(lambda self: self.model.count > 0)
    @rule(writer=st.booleans())
    def reopen(self, writer: bool) -> None:
        del self.lexicon
        self.lexicon = _native.TulmLexicon(self.path, writer)
        assert self.lexicon.get_identification()[0] == self.model.count
        if not writer:
            for ident, words_ in self.model.words_of.items():
                assert self.lexicon.get_id(words_) == ident
            self.lexicon = _native.TulmLexicon(self.path, True)

    @invariant()
    def counts(self) -> None:
        counts = self.lexicon.integrity_and_counts()
        assert counts.is_ok
        assert (counts.sw_nb + counts.cw_nb, counts.words_nb) == (self.model.count, self.model.count)


TestLexiconIndex = LexiconIndexMachine.TestCase
TestLexiconIndex.settings = SETTINGS
TestTermIndex = TermIndexMachine.TestCase
TestTermIndex.settings = SETTINGS
TestLocalIndex = LocalIndexMachine.TestCase
TestLocalIndex.settings = SETTINGS
TestLexiconFile = LexiconFileMachine.TestCase
TestLexiconFile.settings = SETTINGS
