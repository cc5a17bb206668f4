"""Native objects used from several threads.

Calls release the interpreter lock and each object serialises its own calls,
so threads may share objects or use objects of their own on the same files.
Every value read is checked against what the writer wrote: complete, from
one write, and never older than a write that had returned before the read.
"""

from __future__ import annotations

import os
import subprocess
import sys
import threading
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import pytest
from tulm import _native
from tulm._native import Document, Identification, TermCG

ANY = Identification()
TERMS = 24
ROUNDS = 120
READERS = 4


def term_def(ident: int, round_: int) -> list[TermCG]:
    """The definition the writer gives `ident` in `round_`: its sizes vary, so definitions move."""
    first = TermCG(1, round_, [Document(d, round_) for d in range(1 + (round_ * 7 + ident) % 60)])
    return [first, TermCG(2, ident, [Document(ident, round_)])]


def shape(groups: list[TermCG] | None) -> list[tuple[int, int, list[tuple[int, int]]]] | None:
    if groups is None:
        return None
    return [(g.cg, g.frequency, [(d.ident, d.frequency) for d in g.documents]) for g in groups]


def run_threads(*bodies: Callable[[], object]) -> None:
    """Runs each body in a thread of its own and raises the first failure."""
    with ThreadPoolExecutor(len(bodies)) as pool:
        for future in [pool.submit(body) for body in bodies]:
            future.result()


def test_readers_follow_one_writer_of_the_term_index(tmp_path: Path) -> None:
    base = str(tmp_path / "set")
    writer = _native.TulmTermIndex(base, True, ANY, 1, 8)
    done = [-1] * (TERMS + 1)  # the last round of each term whose write returned
    finished = threading.Event()
    checked = [0] * (READERS + 1)

    def write() -> None:
        try:
            for round_ in range(ROUNDS):
                for ident in range(1, TERMS + 1):
                    writer.set_term_def(ident, term_def(ident, round_), ANY, [round_])
                    done[ident] = round_
        finally:
            finished.set()

    def read(number: int, index: Any) -> None:
        ident = 0
        while not finished.is_set() or checked[number] == 0:
            ident = ident % TERMS + 1
            floor = done[ident]
            got = shape(index.get_term_def(ident))
            if got is None:
                assert floor == -1, f"term {ident} vanished after round {floor}"
                continue
            round_ = got[0][1]
            assert floor <= round_ < ROUNDS, f"term {ident}: round {round_} read after round {floor} was written"
            assert got == shape(term_def(ident, round_)), f"term {ident}: torn definition of round {round_}"
            checked[number] += 1

    readers = [_native.TulmTermIndex(base, False, ANY, 1) for _ in range(READERS)]
    # The last reader shares the writer's own object.
    run_threads(write, *(lambda n=n, r=r: read(n, r) for n, r in enumerate([*readers, writer])))
    assert all(checked), checked
    for reader in [*readers, writer]:
        assert [shape(reader.get_term_def(i)) for i in range(1, TERMS + 1)] == [
            shape(term_def(i, ROUNDS - 1)) for i in range(1, TERMS + 1)
        ]
        assert reader.get_specific_words() == [ROUNDS - 1]
        reader.close()


def test_threads_adding_words_through_one_lexicon_index(tmp_path: Path) -> None:
    base = str(tmp_path / "set")
    lexicon = _native.TulmLexiconIndex(base, True, True, 256, 64)
    reader = _native.TulmLexiconIndex(base, False, True)
    words_per_thread = 150
    ids: dict[tuple[str, ...], int] = {}

    def add(thread: int) -> None:
        for n in range(words_per_thread):
            words = (f"w{thread}-{n}", "shared", f"x{n % 7}")
            ids[words] = lexicon.add_word(list(words))
            # A reader object on the same files finds what was just added.
            assert reader.get_components(ids[words]) == list(words)

    run_threads(*(lambda t=t: add(t) for t in range(4)))
    # Every compound and its prefix got identifiers of its own, handed out
    # without a gap or a repeat.
    assert len(set(ids.values())) == len(ids) == 4 * words_per_thread
    total = lexicon.get_identification().lexicon_words_nb
    seen = {tuple(lexicon.get_components(i) or ()) for i in range(1, total + 1)}
    assert len(seen) == total and set(ids) <= seen
    for words, ident in ids.items():
        assert lexicon.get_word_id(list(words)) == ident == reader.get_word_id(list(words))
    lexicon.close()
    reader.close()


def test_closing_an_object_other_threads_are_using(tmp_path: Path) -> None:
    base = str(tmp_path / "set")
    with _native.TulmTermIndex(base, True, ANY, 1, 8) as writer:
        for ident in range(1, TERMS + 1):
            writer.set_term_def(ident, term_def(ident, ident), ANY, [0])
    shared = _native.TulmTermIndex(base, False, ANY, 1)
    started = threading.Barrier(READERS + 1)
    stops: list[str] = []

    def read() -> None:
        ident = 0
        started.wait()
        while True:
            ident = ident % TERMS + 1
            try:
                got = shape(shared.get_term_def(ident))
            except ValueError as error:
                stops.append(str(error))
                return
            assert got == shape(term_def(ident, ident))

    def close() -> None:
        started.wait()
        shared.close()

    run_threads(*(read for _ in range(READERS)), close)
    assert stops == ["I/O operation on closed TulmTermIndex"] * READERS


OPEN_ON_A_FIFO = """
import os, sys, threading
from tulm import _native
fifo = sys.argv[1]
def open_reader():
    try:
        _native.TulmLexicon(fifo, False)
    except _native.TulmError:
        pass  # a pipe is no lexicon file; what matters is that the opening ran
threading.Thread(target=open_reader).start()
# Opening the pipe for writing needs its reader, which waits for a writer
# inside the native constructor: this thread only gets here when that
# constructor released the interpreter lock.
os.close(os.open(fifo, os.O_WRONLY))
print("opened")
"""


def test_opening_a_file_releases_the_interpreter_lock(tmp_path: Path) -> None:
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    try:
        proc = subprocess.run(
            [sys.executable, "-c", OPEN_ON_A_FIFO, str(fifo)], capture_output=True, text=True, timeout=60, env=env
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the native constructor held the interpreter lock while it waited")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "opened\n"


LEARNER_SHARED_BY_THREADS = r"""
import sys, threading
from tulm import _native

learner = _native.CollocationLearner(1 << 30)
texts = [" ".join(f"t{t}w{n % 997} t{t}v{n % 13}" for n in range(20000)) for t in range(4)]
failures = []

def add(text):
    try:
        for _ in range(3):
            learner.add_text(text)
            learner.word_count
    except BaseException as error:  # reported by the parent
        failures.append(repr(error))

def select():
    try:
        for _ in range(20):
            learner.select(2, 0.0)
    except BaseException as error:
        failures.append(repr(error))

threads = [threading.Thread(target=add, args=(text,)) for text in texts] + [threading.Thread(target=select)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(failures, learner.word_count)
"""


def test_threads_sharing_one_collocation_learner(tmp_path: Path) -> None:
    # The learner's calls run without the interpreter lock: threads sharing
    # one must find them serialised, every word counted once and nothing
    # torn (run in a child, so that a torn learner fails this test alone).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", LEARNER_SHARED_BY_THREADS], capture_output=True, text=True,
                          timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout == f"[] {4 * 3 * 2 * 20000}\n"
