"""One writer, many readers.

A writer process runs the random workload of workload.py and journals every
call; several reader processes, each holding its reader objects open for the
whole run, follow the journal and check the files as they go:

* every word or compound the writer reported has its identifier, in the
  lexicon index and in its retro lexicon (both found again when they were
  added after the reader opened: the lookup reads the definition again, the
  retro lexicon re-reads its block chain when an identifier lies beyond it);
* every term and document definition reads back complete and as the writer
  wrote it at some moment: its value when the reader looked at the journal,
  or that of a call started since (identifiers beyond the reader's blocks and
  documents added since it opened are found through the re-read of the block
  chain and the refresh of a missed lookup);
* the in-memory lexicon's reader finds every word reported more than its
  refresh interval (10 s) ago.

Each reader counts what it found that was written after it opened; the test
requires some of each kind. Bounded by TULM_READERS_SECONDS (default 25, at
least 12 so that the in-memory lexicon refreshes); TULM_READERS_SEED replays.
"""

from __future__ import annotations

import json
import os
import random
import time
from pathlib import Path
from typing import Any

import workload
from tulm import _native

SECONDS = max(12.0, float(os.environ.get("TULM_READERS_SECONDS", "25")))
READERS = int(os.environ.get("TULM_READERS", "3"))
SEED = int(os.environ.get("TULM_READERS_SEED", str(random.randrange(1 << 30))))
REFRESH = 10 + 1.5  # the in-memory lexicon's refresh interval, and a margin


class Reader:
    """One reader process: its objects, the journal it follows, its counts."""

    def __init__(self, base: str, journal: str, seed: int) -> None:
        self.rng = random.Random(seed)
        self.follower = workload.JournalFollower(journal)
        self.follower.update()
        self.opened_at = time.time()
        # What existed when the reader opened, to count what it finds later.
        self.known_calls = self.follower.completed
        self.lexicon = _native.TulmLexiconIndex(base, False, True)
        self.retro = _native.TulmRetrolexicon(base, False, _native.Identification())
        self.memory = open_lexicon_file(base + ".tulmlexicon")
        self.terms = _native.TulmTermIndex(base, False, _native.Identification(), workload.SPECIFICS)
        self.local = _native.TulmLocalIndex(base, False, _native.Identification())
        self.words_at_open = self.lexicon.get_identification().lexicon_words_nb
        self.term_entries_at_open = self.terms.analyse_index().max_ident
        self.documents_at_open = {ext for ext, seed in self.follower.model.documents.items() if seed >= 0}
        self.counts: dict[str, int] = {
            "checks": 0, "new words": 0, "new retro records": 0, "new term blocks": 0,
            "new documents": 0, "new lexicon file words": 0, "lexicon file retries": 0,
        }
        self.problems: list[str] = []

    def check_word(self) -> None:
        words = [c for c in self.follower.calls[: self.follower.completed] if c.kind == "W"]
        if not words:
            return
        call = self.rng.choice(words)
        sequence = list(workload.word_sequence(call.args[0]))
        ident = self.lexicon.get_word_id(sequence)
        if ident != call.result:
            self.problems.append(f"word {sequence!r}: id {ident}, reported {call.result}")
            return
        if len(sequence) <= 30:
            for name, found in (("lexicon", self.lexicon.get_components(ident)), ("retro", self.retro.get_components(ident))):
                if found != sequence:
                    self.problems.append(f"word {sequence!r} ({ident}): {name} components {found!r}")
                    return
            if ident > self.words_at_open:
                self.counts["new retro records"] += 1
        if ident > self.words_at_open:
            self.counts["new words"] += 1

    def check_memory_word(self) -> None:
        limit = time.time() - REFRESH
        calls = [c for c in self.follower.calls[: self.follower.completed] if c.kind == "M" and c.done_at < limit]
        if not calls:
            return
        call = self.rng.choice(calls)
        sequence = list(workload.word_sequence(call.args[0]))
        try:
            ident = self.memory.get_id(sequence)
        except _native.TulmError:
            # The writer overwrote the trailer while the reader re-read the
            # file: reported and retried at the next lookup.
            self.counts["lexicon file retries"] += 1
            return
        if ident != call.result:
            self.problems.append(f"lexicon file {sequence!r}: id {ident}, reported {call.result} at {call.done_at}")
        elif call.done_at > self.opened_at:
            self.counts["new lexicon file words"] += 1

    def check_definition(self, kind: str) -> None:
        table = self.follower.model.terms if kind == "T" else self.follower.model.documents
        if not table:
            return
        ident = self.rng.choice(sorted(table))
        completed = self.follower.completed
        seed = table[ident]
        try:
            if kind == "T":
                found = workload.from_term_cgs(self.terms.get_term_def(ident))
            else:
                found = workload.from_terms(self.local.get_local_def(ident))
        except _native.TulmError as error:
            self.problems.append(f"{kind} {ident}: {error}")
            return
        self.follower.update()
        build = workload.term_def if kind == "T" else workload.local_def
        seeds = [seed] + self.follower.started_since(completed, kind, ident)
        if found not in [build(ident, s) for s in seeds]:
            self.problems.append(f"{kind} {ident}: read back none of the seeds {seeds} ({len(found)} items)")
        elif found:
            if kind == "T" and ident >= self.term_entries_at_open:
                self.counts["new term blocks"] += 1
            if kind == "L" and ident not in self.documents_at_open:
                self.counts["new documents"] += 1

    def run(self, seconds: float) -> None:
        end = time.monotonic() + seconds
        while time.monotonic() < end and len(self.problems) < 20:
            self.follower.update()
            check = self.rng.choice([self.check_word, self.check_memory_word, lambda: self.check_definition("T"),
                                     lambda: self.check_definition("L")])
            check()
            self.counts["checks"] += 1


def open_lexicon_file(name: str) -> _native.TulmLexicon:
    """Opens a lexicon file as reader beside its writer. Opening can meet an
    append half written (the trailer overwritten by a new record), which is
    reported and must be retried."""
    for _ in range(50):
        try:
            return _native.TulmLexicon(name, False)
        except _native.TulmError:
            time.sleep(0.002)
    return _native.TulmLexicon(name, False)


def run_reader(base: str, journal: str, seed: int, seconds: float, result: str) -> None:
    reader = Reader(base, journal, seed)
    reader.run(seconds)
    Path(result).write_text(json.dumps({"counts": reader.counts, "problems": reader.problems}))


def fork(body: Any) -> int:
    pid = os.fork()
    if pid == 0:
        status = 3
        try:
            body()
            status = 0
        except BaseException as error:  # noqa: BLE001 - reported through the exit status
            os.write(2, f"process failed: {error!r}\n".encode())
        finally:
            os._exit(status)
    return pid


def test_readers_follow_one_writer(tmp_path: Path) -> None:
    rng = random.Random(SEED)
    base = str(tmp_path / "set")
    journal = str(tmp_path / "journal")
    workload.create_set(base)
    # Some data before the readers open, the rest while they read.
    seeds = [rng.randrange(1 << 30) for _ in range(READERS + 2)]
    first = fork(lambda: workload.run_writer(base, seeds[0], journal, seconds=1.0))
    assert os.waitpid(first, 0)[1] == 0
    writer = fork(lambda: workload.run_writer(base, seeds[1], journal, seconds=SECONDS, big_share=0.02))
    results = [str(tmp_path / f"reader-{i}.json") for i in range(READERS)]
    readers = [fork(lambda i=i: run_reader(base, journal, seeds[2 + i], SECONDS, results[i])) for i in range(READERS)]
    statuses = [os.waitpid(pid, 0)[1] for pid in readers]
    writer_status = os.waitpid(writer, 0)[1]
    assert writer_status == 0, f"seed {SEED}: writer status {writer_status}"
    assert statuses == [0] * READERS, f"seed {SEED}: reader statuses {statuses}"

    totals: dict[str, int] = {}
    for path in results:
        report = json.loads(Path(path).read_text())
        assert not report["problems"], f"seed {SEED}:\n" + "\n".join(report["problems"])
        for key, value in report["counts"].items():
            totals[key] = totals.get(key, 0) + value
    print(f"\nreaders: seed {SEED}: {READERS} readers x {SECONDS:.0f} s, {totals}")
    for kind in ("new words", "new retro records", "new term blocks", "new documents", "new lexicon file words"):
        assert totals[kind] > 0, f"seed {SEED}: the readers found no {kind} ({totals})"
