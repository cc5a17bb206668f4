"""Killed and interrupted writers.

A child process runs the random workload of workload.py on one index set and
journals every call; the parent kills it (SIGKILL) or interrupts it (SIGINT)
at a random moment, many times over, each time letting a new child carry on
with the same files. After every stop:

* every file opens as reader and as writer;
* every call the journal reports complete reads back exactly, and the call
  that was running reads back either as before it or as after it;
* analyse_index finds no overlap in the three definition indexes;
* a lexicon index that ran ahead of its retro lexicon (a kill between their
  writes) is brought back in step with TulmLexiconIndex.repair_retrolexicon,
  after which both files are checked like the others.

An interrupt must end the child with status 2 and never leave an update half
written, so the pair must open without any repair; the same holds for a child
whose threads write two index sets at once (the interrupt waits until every
running update has ended).

Random kills rarely land between two writes of one update, so a third test
kills the writer at each write of a few chosen updates in turn, through
strace's fault injection, and checks the files the same way after each. A
kill can also stop one long write part way (the kernel copies it page by
page); for the updates that append large records, the same test also cuts
the writes at each page boundary they cross and checks again. A
fourth kills the creation of an index set at each of its writes, syncs and
renames: every file must then be missing or whole.

Bounded by time: TULM_KILL_SECONDS (default 45) for the killed writers and
TULM_INTERRUPT_SECONDS (default 20) for the interrupted ones; TULM_KILL_SEED
replays a run. The counts are printed (pytest -s shows them).
"""

from __future__ import annotations

import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import pytest
import workload
from tulm import _native

KILL_SECONDS = float(os.environ.get("TULM_KILL_SECONDS", "45"))
INTERRUPT_SECONDS = float(os.environ.get("TULM_INTERRUPT_SECONDS", "20"))
SEED = int(os.environ.get("TULM_KILL_SEED", str(random.randrange(1 << 30))))


@dataclass
class Tally:
    stops: int = 0
    repairs: int = 0
    records_repaired: int = 0
    calls: int = 0


def start_writer(bases: list[str], seed: int, journals: list[Path]) -> int:
    """Forks a child that writes each set until stopped, in a thread per set
    when there are several."""
    pid = os.fork()
    if pid == 0:  # the child: work until stopped
        # A program of the native classes alone, whatever library objects
        # this test process made before (they hand SIGINT to Python).
        _native.set_host_handles_interrupts(False)
        if len(bases) == 1:
            run_writer(bases[0], seed, journals[0])
        threads = [
            threading.Thread(target=run_writer, args=(base, seed + n, journal))
            for n, (base, journal) in enumerate(zip(bases, journals))
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        os._exit(3)
    return pid


def run_writer(base: str, seed: int, journal: Path) -> None:
    try:
        workload.run_writer(base, seed, str(journal))
    except BaseException as error:  # noqa: BLE001 - reported through the exit status
        os.write(2, f"writer failed: {error!r}\n".encode())
    os._exit(3)


def wait_ready(journal: Path, pid: int) -> None:
    """Waits until the child has opened its files (its first journal line)."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if journal.exists() and journal.read_bytes().startswith(b"R\n"):
            return
        done, status = os.waitpid(pid, os.WNOHANG)
        assert done == 0, f"writer ended before it was ready (status {status})"
        time.sleep(0.001)
    raise AssertionError("writer not ready after 30 s")


def open_lexicon_pair(base: str, tally: Tally, may_repair: bool) -> list[str]:
    """Opens the lexicon index with its retro lexicon, repairing the pair when allowed."""
    try:
        _native.TulmLexiconIndex(base, False, True)
        return []
    except _native.TulmError as error:
        if not may_repair or "Incompatible file" not in str(error):
            return [f"lexicon pair does not open: {error}"]
    tally.repairs += 1
    tally.records_repaired += _native.TulmLexiconIndex.repair_retrolexicon(base, workload.RETRO_BLOCK)
    _native.TulmLexiconIndex(base, False, True)
    return []


def stop_and_check(tmp_path: Path, sig: int, seconds: float, seed: int, sets: int = 1) -> Tally:
    rng = random.Random(seed)
    bases = [str(tmp_path / "set")] if sets == 1 else [str(tmp_path / f"set{n}") for n in range(sets)]
    models = [workload.Model() for _ in bases]
    for base in bases:
        workload.create_set(base)
    tally = Tally()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        journals = [tmp_path / f"journal-{tally.stops}-{n}" for n in range(sets)]
        pid = start_writer(bases, rng.randrange(1 << 30), journals)
        for journal in journals:
            wait_ready(journal, pid)
        time.sleep(rng.choice([0.0, 0.001, 0.01]) + rng.random() * 0.25)
        os.kill(pid, sig)
        _, status = os.waitpid(pid, 0)
        if sig == signal.SIGKILL:
            assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, f"writer status {status}"
        else:
            assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 2, f"interrupted writer status {status}"
        tally.stops += 1
        for base, model, journal in zip(bases, models, journals):
            calls = workload.parse_journal(journal.read_text())
            tally.calls += sum(1 for c in calls if c.result is not None)
            running = model.replay(calls)
            context = f"seed {seed}, stop {tally.stops}, {base}, running {running}"
            problems = open_lexicon_pair(base, tally, may_repair=sig == signal.SIGKILL)
            problems += workload.open_every_file(base)
            if not problems:
                problems = workload.check_files(base, model, running)
            assert not problems, f"{context}:\n" + "\n".join(problems[:20])
            workload.settle(base, model, running)
    return tally


def test_killed_writers_leave_readable_files(tmp_path: Path) -> None:
    tally = stop_and_check(tmp_path, signal.SIGKILL, KILL_SECONDS, SEED)
    print(
        f"\nkilled writers: seed {SEED}: {tally.stops} kills survived, {tally.calls} calls checked, "
        f"{tally.repairs} repairs ({tally.records_repaired} retro records)"
    )
    assert tally.stops > 0


def test_interrupted_writers_finish_their_update(tmp_path: Path) -> None:
    tally = stop_and_check(tmp_path, signal.SIGINT, INTERRUPT_SECONDS, SEED)
    print(f"\ninterrupted writers: seed {SEED}: {tally.stops} interrupts survived, {tally.calls} calls checked")
    assert tally.repairs == 0
    assert tally.stops > 0


def test_interrupted_threads_finish_every_running_update(tmp_path: Path) -> None:
    tally = stop_and_check(tmp_path, signal.SIGINT, INTERRUPT_SECONDS / 2, SEED, sets=2)
    print(f"\ninterrupted threads: seed {SEED}: {tally.stops} interrupts survived, {tally.calls} calls checked")
    assert tally.repairs == 0
    assert tally.stops > 0


# ---------------------------------------------------------------- a kill at every write

STRACE = shutil.which("strace")
CHILD = """
import sys
sys.path.insert(0, {tests!r})
import workload
writers = workload.open_writers({base!r})
{before}
workload.perform(writers, {kind!r}, {args!r})
"""
# A write that reaches past the file size limit stores the bytes up to the
# limit, and the write of the rest ends the process with SIGXFSZ (its default
# action, which Python turns off): exactly a writer killed part way through a
# long write, after the pages below the limit.
CUT_AT = """
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
"""
PAGE = 4096


def prepared_set(folder: Path) -> tuple[str, workload.Model]:
    """An index set whose next word, term and document each need a new block."""
    folder.mkdir()
    base = str(folder / "set")
    workload.create_set(base)
    model = workload.Model()
    writers = workload.open_writers(base)
    calls = [workload.Call("T", (0, 1)), workload.Call("L", (1, 1))]
    calls += [workload.Call("W", (seed,)) for seed in range(40)]
    calls += [workload.Call("T", (ident, ident + 7)) for ident in range(3, 2 * workload.TERM_BLOCK)]
    calls += [workload.Call("L", (ext, ext + 7)) for ext in range(3, 3 + 2 * workload.LOCAL_BLOCK + 2)]
    calls += [workload.Call("L", (5, -1))]
    for call in calls:
        call.result = workload.perform(writers, call.kind, call.args)
        model.apply(call)
    # Words until the next identifiers start a new retro lexicon block.
    seed = 1000
    while writers.lexicon.get_identification().lexicon_words_nb % workload.RETRO_BLOCK != workload.RETRO_BLOCK - 2:
        call = workload.Call("W", (seed,))
        call.result = workload.perform(writers, "W", (seed,))
        model.apply(call)
        seed += 1
    return base, model


def fresh_words_seed() -> int:
    """A seed whose sequence has three words, all new."""
    seed = 10**6
    while len(set(workload.word_sequence(seed)) - set(workload.VOCABULARY)) < 1 or len(workload.word_sequence(seed)) < 3:
        seed += 1
    return seed


OPERATIONS = {
    "new words and compounds, new retro block": lambda: ("W", (fresh_words_seed(),)),
    "term in a new block": lambda: ("T", (2 * workload.TERM_BLOCK, 99)),
    "big term rewritten in place": lambda: ("T", (0, 1)),
    "big term moved": lambda: ("T", (0, 5)),
    "big term appended": lambda: ("T", (1, 3)),
    "document in a new block": lambda: ("L", (3 + 2 * workload.LOCAL_BLOCK + 2, 99)),
    "document erased": lambda: ("L", (4, -1)),
}


def child(base: str, kind: str, args: tuple[int, ...], before: str = "") -> list[str]:
    """The command of a child that opens the writers of `base` and performs one call."""
    code = CHILD.format(tests=str(Path(__file__).parent), base=base, kind=kind, args=args, before=before)
    return [sys.executable, "-c", code]


def check_copy(copy: str, model: workload.Model, running: workload.Call, tally: Tally) -> list[str]:
    problems = open_lexicon_pair(copy, tally, may_repair=True) + workload.open_every_file(copy)
    return problems or workload.check_files(copy, model, running)


def page_cuts(prepared: str, completed: str) -> list[int]:
    """The page boundaries that the update's writes to a growing file cross: from
    the page of the old trailer to the new end of the largest growth."""
    growth = [
        (os.path.getsize(new) - os.path.getsize(old), os.path.getsize(old), os.path.getsize(new))
        for old, new in zip(workload.file_names(prepared).values(), workload.file_names(completed).values())
    ]
    grown, old, new = max(growth)
    if grown <= PAGE:
        return []
    return list(range((old - 64) // PAGE * PAGE + PAGE, new, PAGE))


def kill_at_each_write(tmp_path: Path, base: str, label: str, child_args: Callable[[str], list[str]],
                       check: Callable[[str], list[str]], most: int) -> tuple[str, int]:
    """Runs a copy of the prepared set's child killed at its 1st, 2nd, ...
    write to the set's files (strace's fault injection) until it completes,
    checking each copy left behind. Returns the completed copy and the number
    of kills."""
    assert STRACE is not None
    names = workload.file_names(base)
    env = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}
    for write in range(1, most):
        folder = tmp_path / f"kill-{write}"
        shutil.copytree(tmp_path / "prepared", folder)
        copy = str(folder / "set")
        paths = [p.replace(base, copy) for p in names.values()]
        proc = subprocess.run(
            [STRACE, "-qq", "-o", os.devnull, *[a for p in paths for a in ("-P", p)],
             "-e", "trace=write,pwrite64,pwritev", "-e", f"inject=write,pwrite64,pwritev:signal=KILL:when={write}",
             *child_args(copy)],
            capture_output=True, text=True, timeout=60, env=env,
        )
        problems = check(copy)
        assert not problems, f"{label}: killed at write {write}:\n" + "\n".join(problems[:20])
        if proc.returncode == 0:
            return copy, write - 1  # the update completed before that write
        assert proc.returncode == -signal.SIGKILL or proc.returncode == 128 + signal.SIGKILL, proc.stderr
        shutil.rmtree(folder)
    raise AssertionError(f"{label}: the update never completed")


@pytest.mark.skipif(STRACE is None, reason="strace is needed to kill at a chosen write")
@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_kill_at_every_write_of_an_update_leaves_readable_files(tmp_path: Path, operation: str) -> None:
    """Kills the writer at its 1st, 2nd, ... write to the index files (strace's
    fault injection), until the update completes, and checks after each kill
    as the random kills do. When the update grows a file by more than a page,
    its writes are then cut at each page boundary they cross, and the files
    checked again: the file must still end in a trailer."""
    assert STRACE is not None
    base, model = prepared_set(tmp_path / "prepared")
    kind, args = OPERATIONS[operation]()
    running = workload.Call(kind, args)
    env = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}
    tally = Tally()
    completed, kills = kill_at_each_write(tmp_path, base, operation, lambda copy: child(copy, kind, args),
                                          lambda copy: check_copy(copy, model, running, tally), 200)
    cuts = page_cuts(base, completed)
    for limit in cuts:
        folder = tmp_path / f"cut-{limit}"
        shutil.copytree(tmp_path / "prepared", folder)
        copy = str(folder / "set")
        proc = subprocess.run(
            child(copy, kind, args, CUT_AT.format(limit=limit)), capture_output=True, text=True, timeout=60, env=env
        )
        assert proc.returncode == -signal.SIGXFSZ, f"{operation}: not cut at {limit}: {proc.returncode} {proc.stderr}"
        problems = check_copy(copy, model, running, tally)
        assert not problems, f"{operation}: cut at byte {limit}:\n" + "\n".join(problems[:20])
    print(f"\n{operation}: killed at each of its {kills} writes, cut at {len(cuts)} pages, {tally.repairs} repairs")
    assert kills > 0


# ---------------------------------------------------------------- a kill during a batch

BATCH_WORDS = 40
# The terms a batch rewrites: in the first block and the second, past the
# end of the entries (a new block), and term 0, whose large definition moves.
BATCH_TERMS = [0, *range(3, 2 * workload.TERM_BLOCK + 4)]

BATCH_CHILD = """
import sys
sys.path.insert(0, {tests!r})
import workload
from test_kill import batch_call
writers = workload.open_writers({base!r})
{before}
batch_call(writers, {kind!r})
"""


def batch_seeds() -> list[int]:
    """Word sequences of the batch: the first with new words, then others."""
    first = fresh_words_seed()
    return [first, *range(first + 1, first + BATCH_WORDS)]


def batch_call(writers: workload.Writers, kind: str) -> None:
    if kind == "words":
        writers.lexicon.add_words([list(workload.word_sequence(seed)) for seed in batch_seeds()])
    else:
        identification = writers.lexicon.get_identification()
        specifics = writers.terms.get_specific_words()
        definitions = [(ident, workload.to_term_cgs(workload.term_def(ident, 500 + ident))) for ident in BATCH_TERMS]
        writers.terms.set_term_defs(definitions, identification, specifics)


def check_batch_copy(copy: str, model: workload.Model, kind: str, tally: Tally) -> list[str]:
    """Everything before the batch as it was; of the batch, each word and term either
    written whole or not at all."""
    problems = open_lexicon_pair(copy, tally, may_repair=True) + workload.open_every_file(copy)
    if problems:
        return problems
    before = workload.Model()
    before.words, before.memory_words, before.documents = model.words, model.memory_words, model.documents
    before.specifics = model.specifics
    before.terms = {i: s for i, s in model.terms.items() if kind != "terms" or i not in BATCH_TERMS}
    problems = workload.check_files(copy, before, None)
    if kind == "words":
        lexicon = _native.TulmLexiconIndex(copy, False, True)
        found = [lexicon.get_word_id(list(workload.word_sequence(seed))) for seed in batch_seeds()]
        for seed, ident in zip(batch_seeds(), found):
            sequence = list(workload.word_sequence(seed))
            if ident and lexicon.get_components(ident) != sequence:
                problems.append(f"batch word {sequence!r} ({ident}): components {lexicon.get_components(ident)!r}")
    else:
        terms = _native.TulmTermIndex(copy, False, _native.Identification(), workload.SPECIFICS)
        for ident in BATCH_TERMS:
            found = workload.from_term_cgs(terms.get_term_def(ident))
            allowed = [workload.term_def(ident, model.terms.get(ident, -1)), workload.term_def(ident, 500 + ident)]
            if found not in allowed:
                problems.append(f"batch term {ident}: neither its old nor its new definition")
    return problems


@pytest.mark.skipif(STRACE is None, reason="strace is needed to kill at a chosen write")
@pytest.mark.parametrize("kind", ["words", "terms"])
def test_a_kill_at_every_write_of_a_batch_leaves_readable_files(tmp_path: Path, kind: str) -> None:
    """A batch of additions to the lexicon (new words, new blocks) or of term
    definitions (rewritten, moved, in a new block), killed at each of its
    writes and cut at each page boundary its growth crosses: the files open
    (the lexicon pair after a repair at most), hold everything from before the
    batch, and hold each word and term of the batch whole or not at all."""
    assert STRACE is not None
    base, model = prepared_set(tmp_path / "prepared")
    env = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}
    tally = Tally()

    def child_args(copy: str, before: str = "") -> list[str]:
        code = BATCH_CHILD.format(tests=str(Path(__file__).parent), base=copy, kind=kind, before=before)
        return [sys.executable, "-c", code]

    completed, kills = kill_at_each_write(tmp_path, base, kind, child_args,
                                          lambda copy: check_batch_copy(copy, model, kind, tally), 400)
    for limit in page_cuts(base, completed):
        folder = tmp_path / f"cut-{limit}"
        shutil.copytree(tmp_path / "prepared", folder)
        cut = str(folder / "set")
        proc = subprocess.run(child_args(cut, CUT_AT.format(limit=limit)), capture_output=True, text=True, timeout=60,
                              env=env)
        assert proc.returncode == -signal.SIGXFSZ, f"{kind}: not cut at {limit}: {proc.returncode} {proc.stderr}"
        problems = check_batch_copy(cut, model, kind, tally)
        assert not problems, f"{kind}: cut at byte {limit}:\n" + "\n".join(problems[:20])
        shutil.rmtree(folder)
    print(f"\n{kind} batch: killed at each of its {kills} writes, {tally.repairs} repairs")
    assert kills > 0


# ---------------------------------------------------------------- a kill during a creation

CREATOR = """
import sys
sys.path.insert(0, {tests!r})
import workload
workload.create_set({base!r})
"""

# Each file alone, as reader and as writer.
SINGLE_OPENERS = {
    "lexicon index": lambda base, w: _native.TulmLexiconIndex(base, w, False),
    "retro lexicon": lambda base, w: _native.TulmRetrolexicon(base, w, _native.Identification()),
    "term index": lambda base, w: _native.TulmTermIndex(base, w, _native.Identification(), workload.SPECIFICS),
    "local index": lambda base, w: _native.TulmLocalIndex(base, w, _native.Identification()),
    "lexicon file": lambda base, w: _native.TulmLexicon(base + ".tulmlexicon", w),
}


@pytest.mark.skipif(STRACE is None, reason="strace is needed to kill at a chosen call")
@pytest.mark.parametrize("calls", ["write,pwrite64,pwritev", "fsync", "rename,renameat,renameat2,link"])
def test_a_kill_at_every_step_of_a_creation_leaves_no_unreadable_file(tmp_path: Path, calls: str) -> None:
    """Kills the process creating an index set at its 1st, 2nd, ... call of
    `calls` until the creation completes. After each kill every file of the
    set is missing or opens alone as reader and as writer, and creating the
    set again completes it (a killed creator leaves at most a temporary file,
    NAME.<pid>-<n>.tmp, beside it, and the local index's companion)."""
    assert STRACE is not None
    for call in range(1, 200):
        folder = tmp_path / f"kill-{call}"
        folder.mkdir()
        base = str(folder / "set")
        proc = subprocess.run(
            [STRACE, "-qq", "-o", os.devnull, "-e", f"trace={calls}", "-e", f"inject={calls}:signal=KILL:when={call}",
             sys.executable, "-c", CREATOR.format(tests=str(Path(__file__).parent), base=base)],
            capture_output=True, text=True, timeout=60, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
        )
        problems = []
        for name, path in workload.file_names(base).items():
            if not os.path.exists(path):
                continue
            for writer in (False, True):
                try:
                    SINGLE_OPENERS[name](base, writer)
                except _native.TulmError as error:
                    problems.append(f"{name} does not open as {'writer' if writer else 'reader'}: {error}")
        assert not problems, f"killed at {calls} call {call}:\n" + "\n".join(problems)
        workload.create_set(base)
        assert workload.open_every_file(base) == [], f"killed at {calls} call {call}"
        # The local index's companion is the one file beside the set; it is
        # never needed to open the set (a torn or missing one is rebuilt).
        names = set(workload.file_names(base).values()) | {base + ".tulmlocalmap", base + ".tulmlocalmap.new"}
        assert all(str(p) in names or p.suffix == ".tmp" for p in folder.iterdir()), sorted(folder.iterdir())
        if proc.returncode == 0:
            break  # the creation completed before that call
        assert proc.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL), proc.stderr
    else:
        raise AssertionError(f"the creation never completed ({calls})")
    print(f"\ncreation: killed at each of its {call - 1} calls of {calls}")
    assert call > 1


# ---------------------------------------------------------------- a kill during a pipeline call

PIPELINE_CHILD = """
import sys
sys.path.insert(0, {tests!r})
from test_kill import pipeline_call
{before}
pipeline_call({base!r})
"""
PIPELINE_DOCUMENTS = 600


def pipeline_options(base: str, full: bool) -> _native.IndexingOptions:
    native = _native.IndexingOptions()
    native.base = base
    native.threads = 2
    native.full = full
    native.local_block = 256
    return native


def pipeline_text(i: int, longer: bool = False) -> str:
    more = " ".join(f"extra{i}x{k}" for k in range(60)) if longer else ""
    return f"document {i} about cats and dogs number {i % 97} word{i % 1013} {more}"


def pipeline_call(base: str) -> None:
    """One call of an incremental run, then its end: new documents (past a
    block of the local index), documents rewritten longer, and a document
    given more identifiers than it needs."""
    with _native.IndexingPipeline(pipeline_options(base, False)) as pipeline:
        tasks = [_native.IndexTask.text(pipeline_text(i), [i], True) for i in range(PIPELINE_DOCUMENTS + 1, 1000)]
        tasks += [_native.IndexTask.text(pipeline_text(i, longer=True), [i], True) for i in range(1, 40, 3)]
        tasks.append(_native.IndexTask.text("one part", [2000, 5], True))
        pipeline.index(tasks)
        pipeline.finish()


def local_documents(base: str, idents: range) -> dict[int, object]:
    """Every document of `idents` as a reader (through the companion when it
    matches) reads it."""
    local = _native.TulmLocalIndex(base, False, _native.Identification())
    found = {}
    for ident in idents:
        terms = local.get_local_def(ident)
        found[ident] = None if terms is None else [
            (t.term, t.cg, [(p.position, p.length) for p in t.localisation]) for t in terms]
    return found


@pytest.mark.skipif(STRACE is None, reason="strace is needed to kill at a chosen write")
def test_a_kill_at_every_write_of_a_pipeline_call_leaves_readable_documents(tmp_path: Path) -> None:
    """The local index's writes of a pipeline call go out in batches: killed at
    each write to the local index and its companion, and cut at each page
    boundary the index's growth crosses, the index opens as reader and as
    writer, and every document reads either as before the call or as after
    it, whether the companion is taken up or not."""
    assert STRACE is not None
    (tmp_path / "prepared").mkdir()
    base = str(tmp_path / "prepared" / "set")
    with _native.IndexingPipeline(pipeline_options(base, True)) as pipeline:
        pipeline.index([_native.IndexTask.text(pipeline_text(i), [i], True) for i in range(1, PIPELINE_DOCUMENTS + 1)])
        pipeline.finish()
    idents = range(1, 2001)
    before = local_documents(base, idents)
    env = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}

    def run(name: str, command: list[str]) -> tuple[str, subprocess.CompletedProcess[str]]:
        folder = tmp_path / name
        shutil.copytree(tmp_path / "prepared", folder)
        copy = str(folder / "set")
        code = PIPELINE_CHILD.format(tests=str(Path(__file__).parent), base=copy, before="")
        if name.startswith("cut-"):
            code = PIPELINE_CHILD.format(tests=str(Path(__file__).parent), base=copy,
                                         before=CUT_AT.format(limit=int(name[4:])))
        command = [arg.replace("{copy}", copy) for arg in command]
        return copy, subprocess.run([*command, sys.executable, "-c", code], capture_output=True, text=True,
                                    timeout=120, env=env)

    completed, proc = run("completed", [])
    assert proc.returncode == 0, proc.stderr
    after = local_documents(completed, idents)
    assert after != before

    def problems(copy: str) -> list[str]:
        found = []
        for writer in (False, True):
            try:
                _native.TulmLocalIndex(copy, writer, _native.Identification())
            except _native.TulmError as error:
                found.append(f"local index does not open as {'writer' if writer else 'reader'}: {error}")
        if found:
            return found
        documents = local_documents(copy, idents)
        found += [f"document {i}: neither as before nor as after" for i in idents
                  if documents[i] != before[i] and documents[i] != after[i]]
        os.remove(copy + ".tulmlocalmap")  # the same documents from the heads alone
        if local_documents(copy, idents) != documents:
            found.append("the companion and the heads disagree")
        return found

    paths = [a for extension in (".tulmlocalindex", ".tulmlocalmap") for a in ("-P", "{copy}" + extension)]
    kills = 0
    for write in range(1, 200):
        copy, proc = run(f"kill-{write}", [STRACE, "-qq", "-o", os.devnull, *paths, "-e", "trace=write,pwrite64,pwritev",
                                           "-e", f"inject=write,pwrite64,pwritev:signal=KILL:when={write}"])
        found = problems(copy)
        assert not found, f"killed at write {write}:\n" + "\n".join(found[:20])
        if proc.returncode == 0:
            break
        assert proc.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL), proc.stderr
        kills += 1
        shutil.rmtree(Path(copy).parent)
    else:
        raise AssertionError("the call never completed")
    old, new = os.path.getsize(base + ".tulmlocalindex"), os.path.getsize(completed + ".tulmlocalindex")
    cuts = range((old - 64) // PAGE * PAGE + PAGE, new, PAGE)
    for limit in cuts:
        copy, proc = run(f"cut-{limit}", [])
        assert proc.returncode == -signal.SIGXFSZ, f"not cut at {limit}: {proc.returncode} {proc.stderr}"
        found = problems(copy)
        assert not found, f"cut at byte {limit}:\n" + "\n".join(found[:20])
        shutil.rmtree(Path(copy).parent)
    print(f"\npipeline call: killed at each of its {kills} writes, cut at {len(cuts)} pages")
    assert kills > 0 and len(cuts) > 0
