"""A random writing workload on one index set, its journal and its model.

Shared by the reliability tests (killed and interrupted writers, one writer
with many readers). The writer process opens the five files of an index set:
a lexicon index with its retro lexicon, an in-memory lexicon file, a term index
and a local index, and makes random calls on them: words and compounds,
term definitions, document definitions (a few of each larger than 64 KiB, so
that one record is far larger than any stream buffer) and erasures.

Every call is journalled in a plain file, one line before it starts and one
once it has returned, each line written with a single ``os.write``:

    S W <seed>                 add_word on the lexicon index
    S M <seed>                 add_word on the in-memory lexicon
    S T <ident> <seed>         set_term_def (seed -1: erase)
    S L <ext> <seed>           set_local_def (seed -1: erase)
    D <result> <time>          the call above returned <result> at <time>

Everything a call writes is derived from its arguments and seed, so that the
reader of the journal can rebuild what the files must hold: `Model` replays
a journal and `check_files` compares the files with it.
"""

from __future__ import annotations

import os
import random
import time
from dataclasses import dataclass, field
from typing import Any

from tulm import _native

LEX_KEYS = 64  # a small hash table: definitions are shared, grow and move
RETRO_BLOCK = 32
TERM_BLOCK = 8
LOCAL_BLOCK = 4
SPECIFICS = 2
TERM_IDENTS = 600
LOCAL_EXTS = 120
BIG_IDENTS = 3  # term identifiers and document identifiers below this are large

_rng = random.Random(1234)
VOCABULARY = (
    ["", "a", "é", "Ωmega", "x" * 254, "αβγ", "data", "index"]
    + ["".join(_rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(_rng.randint(2, 12))) for _ in range(220)]
)

Sequence = tuple[str, ...]
TermDef = list[tuple[int, int, list[tuple[int, int]]]]
LocalDef = list[tuple[int, int, list[tuple[int, int]]]]


def file_names(base: str) -> dict[str, str]:
    return {
        "lexicon index": base + ".tulmlexiconindex",
        "retro lexicon": base + ".tulmretrolexicon",
        "term index": base + ".tulmtermindex",
        "local index": base + ".tulmlocalindex",
        "lexicon file": base + ".tulmlexicon",
    }


# ---------------------------------------------------------------- what a call writes


def word_sequence(seed: int) -> Sequence:
    rng = random.Random(seed)
    n = rng.choice([1, 1, 1, 2, 2, 3, 4])
    words = [rng.choice(VOCABULARY) for _ in range(n)]
    if rng.random() < 0.15:
        words[rng.randrange(n)] = f"new{seed % 100000}"
    return tuple(words)


def term_def(ident: int, seed: int) -> TermDef:
    if seed < 0:
        return []
    rng = random.Random(seed * 7919 + ident)
    if ident < BIG_IDENTS:
        # About 80 KiB: far more than a stream buffer; sizes vary a little, so
        # that a rewrite sometimes stays in place and sometimes moves.
        count = 17000 + rng.randrange(2000)
        docs, doc = [], 0
        for _ in range(count):
            doc += rng.randrange(1, 1 << 17)
            docs.append((doc, rng.randrange(1, 300)))
        return [(1, count, docs)]
    groups = []
    for _ in range(rng.randint(1, 3)):
        idents = sorted({rng.randrange(1, 5000) for _ in range(rng.randint(0, 12))})
        groups.append((rng.randrange(256), rng.randrange(1000), [(d, rng.randrange(1, 50)) for d in idents]))
    return groups


def term_specifics(ident: int, seed: int) -> list[int]:
    return [seed & 0xFFFFFFFF, ident]


def local_def(ext: int, seed: int) -> LocalDef:
    if seed < 0:
        return []
    rng = random.Random(seed * 104729 + ext)
    big = ext < BIG_IDENTS
    terms, position = [], 0
    for _ in range(rng.randint(350, 380) if big else rng.randint(1, 15)):
        places = []
        for _ in range(rng.randint(60, 70) if big else rng.randint(0, 5)):
            position += rng.randrange(-50, 400)
            position &= 0xFFFFFFFF
            places.append((position, rng.randrange(256)))
        terms.append((rng.randrange(1, 1 << 24), rng.randrange(256), places))
    return terms


def to_term_cgs(groups: TermDef) -> list[_native.TermCG]:
    out = []
    for cg, frequency, docs in groups:
        group = _native.TermCG(cg, frequency)
        group.documents = [_native.Document(d, f) for d, f in docs]
        out.append(group)
    return out


def to_terms(terms: LocalDef) -> list[_native.Term]:
    out = []
    for term_id, cg, places in terms:
        term = _native.Term(term_id, cg)
        term.localisation = [_native.Localisation(p, n) for p, n in places]
        out.append(term)
    return out


def from_term_cgs(groups: list[_native.TermCG] | None) -> TermDef:
    if groups is None:
        return []
    return [(g.cg, g.frequency, [(d.ident, d.frequency) for d in g.documents]) for g in groups]


def from_terms(terms: list[_native.Term] | None) -> LocalDef:
    if terms is None:
        return []
    return [(t.term, t.cg, [(p.position, p.length) for p in t.localisation]) for t in terms]


# ---------------------------------------------------------------- the writer


def create_set(base: str) -> None:
    """Creates the files, so that the workload never starts on a half-created file."""
    _native.TulmLexiconIndex(base, True, True, LEX_KEYS, RETRO_BLOCK)
    _native.TulmLexicon(base + ".tulmlexicon", True)
    _native.TulmTermIndex(base, True, _native.Identification(), SPECIFICS, TERM_BLOCK)
    _native.TulmLocalIndex(base, True, _native.Identification(), LOCAL_BLOCK)


@dataclass
class Writers:
    lexicon: Any
    memory: Any
    terms: Any
    local: Any


def open_writers(base: str) -> Writers:
    return Writers(
        _native.TulmLexiconIndex(base, True, True, LEX_KEYS, RETRO_BLOCK),
        _native.TulmLexicon(base + ".tulmlexicon", True),
        _native.TulmTermIndex(base, True, _native.Identification(), SPECIFICS, TERM_BLOCK),
        _native.TulmLocalIndex(base, True, _native.Identification(), LOCAL_BLOCK),
    )


def perform(writers: Writers, kind: str, args: tuple[int, ...]) -> int:
    """Makes one call; returns what the journal reports for it."""
    if kind == "W":
        return int(writers.lexicon.add_word(list(word_sequence(args[0]))))
    if kind == "M":
        return int(writers.memory.add_word(list(word_sequence(args[0]))))
    identification = writers.lexicon.get_identification()
    if kind == "T":
        ident, seed = args
        writers.terms.set_term_def(ident, to_term_cgs(term_def(ident, seed)), identification, term_specifics(ident, seed))
    else:
        ext, seed = args
        writers.local.set_local_def(ext, to_terms(local_def(ext, seed)), identification)
    return 0


def run_writer(base: str, seed: int, journal: str, seconds: float = 1e9, big_share: float = 0.04) -> None:
    """Makes random calls until `seconds` have passed, journalling each."""
    rng = random.Random(seed)
    out = os.open(journal, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def note(line: str) -> None:
        os.write(out, (line + "\n").encode())

    writers = open_writers(base)
    # A term identifier may lie at most one block beyond the existing entries.
    term_reach = writers.terms.analyse_index().max_ident + TERM_BLOCK
    note("R")
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        args: tuple[int, ...]
        op_seed = rng.randrange(1 << 30)
        roll = rng.random()
        big = rng.random() < big_share
        if roll < 0.33:
            kind, args = "W", (op_seed,)
        elif roll < 0.43:
            kind, args = "M", (op_seed,)
        elif roll < 0.71:
            ident = rng.randrange(BIG_IDENTS) if big else rng.randrange(BIG_IDENTS, min(TERM_IDENTS, term_reach))
            kind, args = "T", (ident, -1 if rng.random() < 0.12 else op_seed)
            term_reach = max(term_reach, (ident // TERM_BLOCK + 2) * TERM_BLOCK)
        else:
            ext = rng.randrange(BIG_IDENTS) if big else rng.randrange(BIG_IDENTS, LOCAL_EXTS)
            kind, args = "L", (ext, -1 if rng.random() < 0.15 else op_seed)
        note("S " + " ".join([kind, *map(str, args)]))
        result = perform(writers, kind, args)
        note(f"D {result} {time.time():.6f}")


# ---------------------------------------------------------------- the model


@dataclass
class Call:
    kind: str
    args: tuple[int, ...]
    result: int | None = None  # None while the call has not returned
    done_at: float = 0.0


def parse_journal(text: str) -> list[Call]:
    """The calls of a journal, the last one possibly still running; a torn last line is ignored."""
    calls: list[Call] = []
    for line in text.split("\n")[:-1]:
        parts = line.split()
        if parts[0] == "S":
            calls.append(Call(parts[1], tuple(int(p) for p in parts[2:])))
        elif parts[0] == "D":
            calls[-1].result = int(parts[1])
            calls[-1].done_at = float(parts[2])
    return calls


@dataclass
class Model:
    """What the files must hold after the calls that returned."""

    words: dict[Sequence, int] = field(default_factory=dict)
    memory_words: dict[Sequence, int] = field(default_factory=dict)
    terms: dict[int, int] = field(default_factory=dict)  # ident -> seed (-1: erased)
    documents: dict[int, int] = field(default_factory=dict)  # ext -> seed (-1: erased)
    specifics: list[int] | None = None  # of the last set_term_def
    problems: list[str] = field(default_factory=list)

    def apply(self, call: Call) -> None:
        if call.kind in ("W", "M"):
            sequence = word_sequence(call.args[0])
            table = self.words if call.kind == "W" else self.memory_words
            assert call.result is not None
            known = table.setdefault(sequence, call.result)
            if known != call.result:
                self.problems.append(f"{call.kind} {sequence!r} got {call.result}, earlier {known}")
        elif call.kind == "T":
            ident, seed = call.args
            self.terms[ident] = seed
            self.specifics = term_specifics(ident, seed)
        elif call.kind == "L":
            ext, seed = call.args
            self.documents[ext] = seed

    def replay(self, calls: list[Call]) -> Call | None:
        """Applies the calls that returned; returns the one still running, if any."""
        for call in calls:
            if call.result is None:
                return call
            self.apply(call)
        return None


# ---------------------------------------------------------------- checking the files


def open_every_file(base: str) -> list[str]:
    """Opens every file as reader and as writer; the failures, as texts."""
    openers: dict[str, Any] = {
        "lexicon index + retro lexicon": lambda w: _native.TulmLexiconIndex(base, w, True),
        "retro lexicon": lambda w: _native.TulmRetrolexicon(base, w, _native.Identification()),
        "term index": lambda w: _native.TulmTermIndex(base, w, _native.Identification(), SPECIFICS),
        "local index": lambda w: _native.TulmLocalIndex(base, w, _native.Identification()),
        "lexicon file": lambda w: _native.TulmLexicon(base + ".tulmlexicon", w),
    }
    problems = []
    for name, opener in openers.items():
        for writer in (False, True):
            try:
                opener(writer)
            except _native.TulmError as error:
                problems.append(f"{name} does not open as {'writer' if writer else 'reader'}: {error}")
    return problems


def check_files(base: str, model: Model, running: Call | None) -> list[str]:
    """Compares the files with the model; `running` is a call that may or may not have taken effect."""
    problems = list(model.problems)
    lexicon = _native.TulmLexiconIndex(base, False, True)
    for sequence, ident in model.words.items():
        if lexicon.get_word_id(list(sequence)) != ident:
            problems.append(f"word {sequence!r}: id {lexicon.get_word_id(list(sequence))}, reported {ident}")
        elif len(sequence) <= 30 and lexicon.get_components(ident) != list(sequence):
            problems.append(f"word {sequence!r} ({ident}): components {lexicon.get_components(ident)!r}")
    if running is not None and running.kind == "W":
        sequence = word_sequence(running.args[0])
        ident = lexicon.get_word_id(list(sequence))
        if ident and lexicon.get_components(ident) != list(sequence):
            problems.append(f"running word {sequence!r} ({ident}): components {lexicon.get_components(ident)!r}")
    ids = [i for i in model.words.values()]
    if len(set(ids)) != len(ids):
        problems.append("two word sequences share an identifier")
    for name, index in (("lexicon", lexicon),):
        _analyse(name, index, problems)
    del lexicon

    memory = _native.TulmLexicon(base + ".tulmlexicon", False)
    for sequence, ident in model.memory_words.items():
        if memory.get_id(list(sequence)) != ident:
            problems.append(f"lexicon file {sequence!r}: id {memory.get_id(list(sequence))}, reported {ident}")
    if not memory.integrity_and_counts().is_ok:
        problems.append("lexicon file fails its integrity check")
    del memory

    terms = _native.TulmTermIndex(base, False, _native.Identification(), SPECIFICS)
    for ident in _targets(model.terms, running, "T"):
        allowed = _allowed(model.terms, running, "T", ident, term_def)
        found = _read(lambda: from_term_cgs(terms.get_term_def(ident)), problems, f"term {ident}")
        if found is not None and found not in allowed:
            problems.append(f"term {ident}: read back differs from seed {model.terms.get(ident)} ({len(found)} groups)")
    allowed_specifics = [model.specifics or [0] * SPECIFICS]
    if running is not None and running.kind == "T":
        allowed_specifics.append(term_specifics(*running.args))
    specifics = terms.get_specific_words()
    if specifics not in allowed_specifics:
        problems.append(f"term index specific words {specifics}, expected one of {allowed_specifics}")
    _analyse("term index", terms, problems)
    del terms

    local = _native.TulmLocalIndex(base, False, _native.Identification())
    for ext in _targets(model.documents, running, "L"):
        allowed = _allowed(model.documents, running, "L", ext, local_def)
        found = _read(lambda: from_terms(local.get_local_def(ext)), problems, f"document {ext}")
        if found is not None and found not in allowed:
            problems.append(f"document {ext}: read back differs from seed {model.documents.get(ext)} ({len(found)} terms)")
    count = sum(1 for seed in model.documents.values() if seed >= 0)
    counts = {count}
    if running is not None and running.kind == "L":
        before = model.documents.get(running.args[0], -1) >= 0
        after = running.args[1] >= 0
        counts.add(count - before + after)
    if local.get_doc_count() not in counts:
        problems.append(f"local index document count {local.get_doc_count()}, expected one of {sorted(counts)}")
    _analyse("local index", local, problems)
    return problems


def _targets(table: dict[int, int], running: Call | None, kind: str) -> list[int]:
    """The identifiers to check: those of the model and the running call's."""
    targets = set(table)
    if running is not None and running.kind == kind:
        targets.add(running.args[0])
    return sorted(targets)


def _allowed(table: dict[int, int], running: Call | None, kind: str, ident: int, build: Any) -> list[Any]:
    """What `ident` may hold: its value in the model, or the running call's."""
    allowed = [build(ident, table.get(ident, -1))]
    if running is not None and running.kind == kind and running.args[0] == ident:
        allowed.append(build(ident, running.args[1]))
    return allowed


def settle(base: str, model: Model, running: Call | None) -> None:
    """Takes into the model the effect of a call that was running, as the files show it.

    The files hold either the state before the call or the state after it
    (check_files has made sure of that); later checks expect whichever it was.
    Words need nothing: a sequence enters the model once a call reports it.
    """
    if running is None:
        return
    if running.kind == "T":
        ident, seed = running.args
        terms = _native.TulmTermIndex(base, False, _native.Identification(), SPECIFICS)
        if from_term_cgs(terms.get_term_def(ident)) == term_def(ident, seed):
            model.terms[ident] = seed
        if terms.get_specific_words() == term_specifics(ident, seed):
            model.specifics = term_specifics(ident, seed)
    elif running.kind == "L":
        ext, seed = running.args
        local = _native.TulmLocalIndex(base, False, _native.Identification())
        if from_terms(local.get_local_def(ext)) == local_def(ext, seed):
            model.documents[ext] = seed


def _read(fn: Any, problems: list[str], what: str) -> Any:
    try:
        return fn()
    except _native.TulmError as error:
        problems.append(f"{what}: {error}")
        return None


def _analyse(name: str, index: Any, problems: list[str]) -> None:
    try:
        index.analyse_index()
    except _native.TulmError as error:
        problems.append(f"{name}: analyse_index: {error}")


class JournalFollower:
    """Follows a journal that a running writer appends to, keeping its model up to date."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.offset = 0
        self.pending = b""
        self.calls: list[Call] = []
        self.completed = 0  # calls[:completed] have returned and are in the model
        self.model = Model()

    def update(self) -> None:
        try:
            with open(self.path, "rb") as journal:
                journal.seek(self.offset)
                data = journal.read()
        except FileNotFoundError:
            return
        self.offset += len(data)
        lines = (self.pending + data).split(b"\n")
        self.pending = lines.pop()
        for line in lines:
            parts = line.decode().split()
            if parts[0] == "S":
                self.calls.append(Call(parts[1], tuple(int(p) for p in parts[2:])))
            elif parts[0] == "D":
                self.calls[-1].result = int(parts[1])
                self.calls[-1].done_at = float(parts[2])
        while self.completed < len(self.calls) and self.calls[self.completed].result is not None:
            self.model.apply(self.calls[self.completed])
            self.completed += 1

    def started_since(self, completed: int, kind: str, ident: int) -> list[int]:
        """Seeds of the calls on `ident` that had not returned when `completed` calls had."""
        return [c.args[1] for c in self.calls[completed:] if c.kind == kind and c.args[0] == ident]
