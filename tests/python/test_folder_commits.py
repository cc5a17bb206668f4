"""The index folder as a database: what a commit acknowledged survives any
kill, a full disk and an interrupt; readers, in this process and in others,
see the last commit and nothing else, and are never refused while a writer
works; folders of the previous layout keep working."""

from __future__ import annotations

import json
import os
import random
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from tulm import Index

KILLS = int(os.environ.get("TULM_COMMIT_KILLS", "40"))


def marker(doc_id: int, version: int = 0) -> str:
    """A word only this version of this document holds."""
    return f"mark{doc_id}v{version}"


def text(doc_id: int, version: int = 0) -> str:
    return f"document {doc_id} about cats and dogs {marker(doc_id, version)} see also item{doc_id % 7}"


def found(index: Index, word: str) -> list[int]:
    return sorted(h.doc_id for h in index.search(word, limit=1000))


def run_child(code: str, *args: str, **kwargs: object) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, **kwargs)  # type: ignore[call-overload]


# ---------------------------------------------------------------- killed writers

KILLED_BETWEEN_COMMITS = r"""
import sys, tulm
w = tulm.Index(sys.argv[1], "w")
w.add(1, "committed words")
w.commit()
w.add_many([(2, "never committed")])
w.remove(1)
print("ready", flush=True)
sys.stdin.readline()
"""


def test_a_writer_killed_between_commits_keeps_the_last_commit(tmp_path: Path) -> None:
    path = tmp_path / "idx"
    proc = subprocess.Popen([sys.executable, "-c", KILLED_BETWEEN_COMMITS, str(path)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout is not None and proc.stdout.readline() == "ready\n"
    proc.kill()
    proc.wait()
    with Index(path) as reader:  # never refused
        assert found(reader, "committed") == [1] and found(reader, "never") == []
        assert len(reader) == 1
    # What killed writers may leave besides: files created under a temporary
    # name, a sidecar being written, a run folder of the pipeline.
    leftovers = [path / "tulm.tulmtermindex.4242-0.tmp", path / "docs.json.tmp", path / ".tulm-runs-x"]
    leftovers[0].write_bytes(b"x")
    leftovers[1].write_text("{")
    leftovers[2].mkdir()
    with Index(path, "w") as writer:  # the changes nobody committed are gone
        assert not (path / "tulm.pending").exists()
        writer.add(3, "written after the kill")
    assert not any(p.exists() for p in leftovers)
    with Index(path) as reader:
        assert found(reader, "committed") == [1] and found(reader, "after") == [3]
    assert Index.check(path) == []


RANDOM_WRITER = r"""
import sys, tulm
path, acknowledged, start = sys.argv[1], sys.argv[2], int(sys.argv[3])
def text(d, v):
    return f"document {d} about cats and dogs mark{d}v{v} see also item{d % 7}"
with open(acknowledged, "a") as log:
    i = start
    while True:
        w = tulm.Index(path, "w", memory_budget=8 << 20)
        for _ in range(3):
            batch = [(d, text(d, i)) for d in range(i % 50 + 1, i % 50 + 400)]
            w.add_many(batch)
            if i % 3 == 0:
                w.remove(i % 50 + 1)
            w.commit()
            log.write(f"{i}\n")
            log.flush()
            i += 1
        w.close()
"""


def expected_after(commits: list[int]) -> dict[int, int]:
    """Document -> version, after these commits of RANDOM_WRITER."""
    docs: dict[int, int] = {}
    for i in commits:
        for d in range(i % 50 + 1, i % 50 + 400):
            docs[d] = i
        if i % 3 == 0:
            docs.pop(i % 50 + 1, None)
    return docs


def test_a_writer_killed_at_random_keeps_every_acknowledged_commit(tmp_path: Path) -> None:
    """Killed between commits and inside them, again and again on one folder:
    after each kill a reader opens the folder (finishing a commit cut short)
    and finds exactly the last acknowledged commit, or the one being written
    when the kill came (a commit decided but not yet acknowledged)."""
    path, log = tmp_path / "idx", tmp_path / "acknowledged"
    rng = random.Random(7)
    log.write_text("")
    finished = 0
    for kill in range(KILLS):
        acknowledged = [int(x) for x in log.read_text().split()]
        start = acknowledged[-1] + 1 if acknowledged else 0
        proc = run_child(RANDOM_WRITER, str(path), str(log), str(start))
        time.sleep(rng.uniform(0.3, 1.2))
        proc.kill()
        proc.wait()
        acknowledged = [int(x) for x in log.read_text().split()]
        if not acknowledged:
            continue
        last = acknowledged[-1]
        with Index(path) as reader:
            documents = set(reader.documents)
            matched = None
            # The last acknowledged commit, or the next one if the kill came
            # once it was decided (the reader has just finished it).
            for commits in (acknowledged, acknowledged + [last + 1]):
                expected = expected_after(commits)
                sample = sorted({min(expected), max(expected), (last + 1) % 50 + 2} & set(expected))
                if documents == set(expected) and \
                        all(found(reader, marker(d, expected[d])) == [d] for d in sample):
                    matched = commits
                    break
            assert matched is not None, (kill, last, sorted(documents)[:5])
            if len(matched) > len(acknowledged):
                finished += 1
                with open(log, "a") as handle:
                    handle.write(f"{last + 1}\n")
        assert Index.check(path) == []
    assert len(log.read_text().split()) > KILLS  # the writer got on between the kills


DISK_FULL_WRITER = r"""
import resource, signal, sys, tulm
path = sys.argv[1]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
w = tulm.Index(path, "w")
texts = [(d, f"document {d} grows the files " + " ".join(f"w{d}x{k}" for k in range(200))) for d in range(10, 3000)]
w.add_many(texts)
# Room for the pending changes, not for the lexicon of 600,000 new words.
limit = sum(len(t) for _, t in texts) + (1 << 18)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    w.commit()
except (tulm.IndexFolderError, OSError) as error:
    print("refused", type(error).__name__, flush=True)
"""


def test_a_full_disk_during_a_commit_keeps_the_last_commit(tmp_path: Path) -> None:
    path = tmp_path / "idx"
    with Index(path, "w") as writer:
        writer.add_many((d, text(d)) for d in range(1, 10))
    proc = run_child(DISK_FULL_WRITER, str(path))
    out, err = proc.communicate(timeout=300)
    assert "refused" in out, err
    with Index(path) as reader:
        assert found(reader, "cats") == list(range(1, 10))
    with Index(path, "w") as writer:  # the next writer finishes what the full disk stopped
        writer.add(5000, "after the disk was freed")
    with Index(path) as reader:
        assert found(reader, "freed") == [5000]
        assert len(reader) in (10, 10 + 2990)  # the commit cut short is dropped or finished, never half
    assert Index.check(path) == []


def recorded_terms(path: Path) -> int:
    """The terms the folder's state counts (its last commit)."""
    from tulm.indexfolder import IndexFolder

    sidecar = IndexFolder(path).read_sidecar()
    assert sidecar is not None
    return sidecar.terms


def defined_terms(path: Path) -> int:
    """The terms the term index holds a definition of."""
    from tulm import _native

    with _native.TulmTermIndex(str(path / "tulm"), False, _native.Identification(), 2) as terms:
        return int(terms.analyse_index().used_count)


def test_a_commit_killed_at_each_sync_and_rename_is_finished_by_the_next_reader(tmp_path: Path) -> None:
    """strace kills the committing writer at its n-th fdatasync (the pending
    file, the commit file, the index files, the commit log's two lines),
    fsync (the folder) or rename (the new document lengths); a reader opened afterwards,
    with no writer left, sees the commit before it or, once it was decided,
    all of it (the reader finishes it)."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    code = ("import sys, tulm\nw = tulm.Index(sys.argv[1], 'w')\n"
            "w.add_many((d, f'document {d} new{d} cats') for d in range(5, 60))\nw.remove(2)\nw.commit()\n")
    killed = 0
    calls = ([("fdatasync", n) for n in range(1, 13)] + [("fsync", n) for n in range(1, 4)]
             + [("rename,renameat,renameat2", 1)])
    for number, (call, n) in enumerate(calls):
        path = tmp_path / f"idx{number}"
        with Index(path, "w") as writer:
            writer.add_many((d, text(d)) for d in range(1, 5))
        proc = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", f"trace={call}",
                               "-e", f"inject={call}:signal=KILL:when={n}",
                               sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=300)
        killed += proc.returncode != 0
        with Index(path) as reader:
            docs = set(reader.documents)
            assert docs in ({1, 2, 3, 4}, {1, 3, 4, *range(5, 60)}), (call, n)
            if 5 in docs:
                assert found(reader, "new5") == [5] and found(reader, marker(2)) == [], (call, n)
            else:
                assert proc.returncode != 0 and found(reader, marker(2)) == [2], (call, n)
        Index(path, "w").close()  # a writer drops what nobody committed, and what a made commit left
        assert not (path / "tulm.pending").exists() and not (path / "tulm.commit").exists()
        assert Index.check(path) == []
        assert recorded_terms(path) == defined_terms(path), (call, n)
    assert killed >= 10


def test_a_first_commit_killed_at_each_sync_and_rename_leaves_nothing_or_all_of_it(tmp_path: Path) -> None:
    """A new folder's first commit (its empty sidecar written first, then the
    commit) killed at each of its syncs and renames: a reader afterwards finds
    no index, or every document (it finishes the commit); a writer then
    opens it and commits, and the folder checks clean."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    from tulm import IndexFolderError

    code = ("import sys, tulm\nw = tulm.Index(sys.argv[1], 'w')\n"
            "w.add_many((d, f'document {d} new{d} cats') for d in range(1, 40))\nw.commit()\n")
    outcomes = set()
    calls = ([("fdatasync", n) for n in range(1, 13)] + [("fsync", n) for n in range(1, 4)]
             + [("rename,renameat,renameat2", n) for n in (1, 2)])
    for number, (call, n) in enumerate(calls):
        path = tmp_path / f"idx{number}"
        proc = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", f"trace={call}",
                               "-e", f"inject={call}:signal=KILL:when={n}",
                               sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=300)
        try:
            with Index(path) as reader:
                assert set(reader.documents) == set(range(1, 40)), (call, n)
                assert found(reader, "new7") == [7], (call, n)
                outcomes.add("all")
        except IndexFolderError as error:
            assert proc.returncode != 0 and "not a tulm index folder" in str(error), (call, n, str(error))
            outcomes.add("none")
        with Index(path, "w") as writer:
            writer.add(100, "after the kill")
        with Index(path) as reader:
            assert found(reader, "kill") == [100], (call, n)
        assert Index.check(path) == [], (call, n)
    assert outcomes == {"all", "none"}


# ---------------------------------------------------------------- readers

def test_an_open_reader_never_sees_uncommitted_adds_or_removes(tmp_path: Path) -> None:
    path = tmp_path / "idx"
    writer = Index(path, "w")
    writer.add_many([(1, "alpha markerone"), (2, "gamma markertwo")])
    writer.commit()
    reader = Index(path)
    assert found(reader, "markerone") == [1]
    writer.add_many([(1, "beta markerthree")])
    writer.remove(2)
    other = subprocess.run([sys.executable, "-c",
                            "import sys, tulm\nr = tulm.Index(sys.argv[1])\n"
                            "print([sorted(h.doc_id for h in r.search(w)) for w in sys.argv[2:]], len(r))",
                            str(path), "markerone", "markertwo", "markerthree"],
                           capture_output=True, text=True, timeout=120)
    assert other.stdout.split("\n")[0] == "[[1], [2], []] 2", other.stderr
    for opened in (reader, Index(path)):
        assert [found(opened, w) for w in ("markerone", "markertwo", "markerthree")] == [[1], [2], []]
        assert opened.documents == {1: None, 2: None}
        assert [t.words for t in opened.document_terms(1)] == [("alpha",), ("markerone",)]
    writer.commit()
    # The reader that stayed open picks the commit up at its next search.
    assert [found(reader, w) for w in ("markerone", "markertwo", "markerthree")] == [[], [], [1]]
    assert len(reader) == 1
    writer.close()
    reader.close()


INDEX_RUN_READER = r"""
import sys, time, tulm
path, old, new = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
seen = set()
deadline = time.time() + 60
while time.time() < deadline:
    with tulm.Index(path) as r:
        result = r.query("common", limit=10000)  # one commit: every document holds the word
        assert len(result.hits) == result.total == result.documents, (len(result.hits), result.total)
        seen.add(result.documents)
    if new in seen:
        break
print(sorted(seen), flush=True)
"""


def test_readers_during_a_tulm_index_run_see_the_commit_before_or_after(tmp_path: Path) -> None:
    corpus, path = tmp_path / "corpus", tmp_path / "idx"
    corpus.mkdir()
    for i in range(300):
        (corpus / f"f{i}.txt").write_text(f"common words of file {i} " * 50)
    subprocess.run([sys.executable, "-m", "tulm", "index", str(corpus), "--out", str(path), "--quiet"],
                   check=True, capture_output=True)
    for i in range(300, 3000):
        (corpus / f"f{i}.txt").write_text(f"common words of file {i} " * 50)
    readers = [run_child(INDEX_RUN_READER, str(path), "300", "3000") for _ in range(2)]
    time.sleep(0.3)
    run = subprocess.run([sys.executable, "-m", "tulm", "index", str(corpus), "--out", str(path), "--quiet"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    for proc in readers:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
        assert set(json.loads(out)) <= {300, 3000} and 3000 in json.loads(out), out


# ---------------------------------------------------------------- interrupts

INTERRUPTED_COMMIT = r"""
import os, signal, sys, threading, tulm
path = sys.argv[1]
w = tulm.Index(path, "w")
w.add_many((d, f"document {d} about interrupts " + "filler " * 300) for d in range(1, 20001))
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    w.commit()
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt after the commit", flush=True)
finally:
    print("finally ran", flush=True)
w.close()
r = tulm.Index(path)
print(len(r), tulm.Index.check(path), flush=True)
try:
    signal.raise_signal(signal.SIGINT)
except KeyboardInterrupt:
    print("outside an update: at once", flush=True)
"""


def test_ctrl_c_in_the_library_raises_keyboard_interrupt_after_the_update(tmp_path: Path) -> None:
    proc = run_child(INTERRUPTED_COMMIT, str(tmp_path / "idx"))
    out, err = proc.communicate(timeout=600)
    assert proc.returncode == 0, err
    lines = out.splitlines()
    assert lines[:2] == ["KeyboardInterrupt after the commit", "finally ran"], out
    assert lines[2] == "20000 []" and lines[3] == "outside an update: at once", out


# ---------------------------------------------------------------- earlier folders and durability

def test_commits_sync_what_they_make_visible(tmp_path: Path) -> None:
    """A durable commit syncs the pending file, the commit file, every index
    file and the folder; with durable=False a commit syncs nothing."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    code = "import sys, tulm\nw = tulm.Index(sys.argv[1], 'w', durable=sys.argv[2] == '1')\nw.add(60, 'one more')\nw.commit()\n"
    counts = []
    for durable in ("1", "0"):
        path = tmp_path / f"idx{durable}"
        with Index(path, "w") as writer:
            writer.add_many((d, text(d)) for d in range(1, 50))
        trace = tmp_path / f"trace{durable}"
        proc = subprocess.run(["strace", "-f", "-o", str(trace), "-e", "trace=fsync,fdatasync", sys.executable, "-c",
                               code, str(path), durable], capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        counts.append(sum(1 for line in trace.read_text().splitlines() if "sync(" in line))
    # pending file, commit file, folder, six index files, folder, the commit log's two lines
    assert counts[0] >= 10 and counts[1] == 0, counts
    # `tulm index`, an incremental run: synced, or with --no-sync not at all.
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    (corpus / "a.txt").write_text("first file\n")
    runs = []
    for flag in ((), ("--no-sync",)):
        out = tmp_path / f"cli{len(flag)}"
        subprocess.run([sys.executable, "-m", "tulm", "index", str(corpus), "--out", str(out), "--quiet"], check=True)
        (corpus / "b.txt").write_text(f"second file {len(flag)}\n")
        trace = tmp_path / f"cli-trace{len(flag)}"
        subprocess.run(["strace", "-f", "-o", str(trace), "-e", "trace=fsync,fdatasync", sys.executable, "-m", "tulm",
                        "index", str(corpus), "--out", str(out), "--quiet", *flag], check=True, timeout=300)
        runs.append(sum(1 for line in trace.read_text().splitlines() if "sync(" in line))
    assert runs[0] >= 7 and runs[1] == 0, runs


def test_every_kill_of_a_fresh_tulm_index_run_is_finished_by_the_next_run(tmp_path: Path) -> None:
    """strace kills a first `tulm index` run at its n-th call of a kind (the
    files' creation syncs and renames, the locks, the final syncs); the next
    run always finishes the folder, even when the kill came before the retro
    lexicon existed, and searches find every file."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    for i in range(30):
        (corpus / f"f{i}.txt").write_text(f"some words of file {i} and more words see also\n")
    calls = [("fsync", n) for n in range(1, 7)] + [("renameat2", n) for n in range(1, 5)] + \
        [("flock", n) for n in range(1, 6)] + [("fdatasync", n) for n in range(1, 9)]
    killed = 0
    for number, (call, n) in enumerate(calls):
        out = tmp_path / f"idx{number}"
        first = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", f"trace={call}",
                                "-e", f"inject={call}:signal=KILL:when={n}",
                                sys.executable, "-m", "tulm", "index", str(corpus), "--out", str(out), "--quiet"],
                               capture_output=True, text=True, timeout=300)
        killed += first.returncode != 0
        again = subprocess.run([sys.executable, "-m", "tulm", "index", str(corpus), "--out", str(out), "--quiet"],
                               capture_output=True, text=True, timeout=300)
        assert again.returncode == 0, (call, n, again.stderr)
        with Index(out) as reader:
            assert len(reader.search("words", limit=100)) == 30, (call, n)
        assert Index.check(out) == [], (call, n)
    assert killed >= 15


def test_a_folder_the_previous_version_wrote_opens_searches_and_updates(tmp_path: Path) -> None:
    """fixtures/previous-folder.tar.xz: `tulm index` of two files, then one
    document added through the library, by the version before the commit
    log (its docs.json has no generation and no counts)."""
    import tarfile

    with tarfile.open(Path(__file__).parent / "fixtures" / "previous-folder.tar.xz") as archive:
        archive.extractall(tmp_path, filter="data")
    path, corpus = tmp_path / "oldidx", tmp_path / "oldcorpus"
    with Index(path) as reader:
        assert reader.documents == {1: "a.txt", 2: "b.txt", 10: None}
        assert found(reader, "cat") == [1, 2, 10] and len(reader) == 3
    with Index(path, "w") as writer:
        writer.add(11, "a second cat of the library")
        writer.remove(10)
    with Index(path) as reader:
        assert found(reader, "cat") == [1, 2, 11] and found(reader, "library") == [11]
    proc = subprocess.run([sys.executable, "-m", "tulm", "index", str(corpus), "--out", str(path), "--quiet"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    with Index(path) as reader:  # back to its corpus
        assert reader.documents == {1: "a.txt", 2: "b.txt"} and found(reader, "cat") == [1, 2]
    assert Index.check(path) == []


def test_damaged_bookkeeping_and_special_files_are_clear_errors(tmp_path: Path) -> None:
    """Identifiers out of range in the sidecar or the commit log, nesting
    deeper than a parser goes, and a FIFO in place of any file of the folder:
    an IndexFolderError naming the file, never a hang or a traceback of
    another kind."""
    from tulm import IndexFolderError

    source = tmp_path / "source"
    with Index(source, "w") as writer:
        writer.add_many((d, text(d)) for d in range(1, 4))
    with Index(source, "w") as writer:
        writer.add(9, text(9), "/nine.txt")  # a commit in the log, with a path

    def sidecar_with(documents: str) -> None:
        data = (path / "docs.json").read_text()
        head, tail = data.split('"documents":', 1)
        (path / "docs.json").write_text(head + '"documents":' + documents + tail[tail.index("}") + 1:])

    # (what, damage, the file named, whether a writer, which reads the state
    # and not the table, is refused at opening)
    cases = [
        ("a sidecar identifier too large", lambda: sidecar_with('{"4294967296":""}'), "docs.json", False),
        ("a negative sidecar identifier", lambda: sidecar_with('{"-3":""}'), "docs.json", False),
        ("nesting no parser goes down", lambda: (path / "docs.json").write_text("[" * 100000 + "]" * 100000),
         "docs.json", True),
        ("a log identifier too large", lambda: (path / "docs.log").write_text(
            (path / "docs.log").read_text().replace('"9":', '"4294967296":')), "docs.log", False),
        ("a log range past the identifiers", lambda: (path / "docs.log").write_text(
            (path / "docs.log").read_text().replace('"spans":[[1,3]]', '"spans":[[1,4294967296]]')), "docs.log", False),
        ("a log range of more documents than counted", lambda: (path / "docs.log").write_text(
            (path / "docs.log").read_text().replace('"spans":[[1,3]]', '"spans":[[1,300000000]]')), "docs.log", False),
    ] + [(f"a FIFO as {name}", lambda name=name: ((path / name).unlink(), os.mkfifo(path / name)), name, True)
         for name in ("docs.json", "docs.log", "tulm.tulmtermindex", "tulm.doclengths", "tulm.tulmlocalmap")]
    for what, damage, name, writer_refused in cases:
        path = tmp_path / what.replace(" ", "-")
        shutil.copytree(source, path)
        damage()

        def use() -> None:
            with Index(path) as reader:
                reader.documents
                reader.search("cats")

        with pytest.raises(IndexFolderError, match=name.replace(".", r"\.")):
            use()
        if writer_refused:
            with pytest.raises(IndexFolderError, match=name.replace(".", r"\.")):
                Index(path, "w")
        assert any(name in problem for problem in Index.check(path)), what


def test_check_reports_what_the_bookkeeping_and_the_files_disagree_on(tmp_path: Path) -> None:
    source = tmp_path / "source"
    with Index(source, "w") as writer:
        writer.add_many((d, text(d)) for d in range(1, 6))
    assert Index.check(source) == []

    def drop_document() -> None:
        log = (path / "docs.log").read_text()
        assert '"spans":[[1,5]]' in log
        (path / "docs.log").write_text(log.replace('"spans":[[1,5]]', '"spans":[[1,2],[4,5]]'))

    def cut_commit() -> None:
        # A commit decided and cut short: its commit file, of the folder's generation.
        shutil.copy(path / "tulm.doclengths", path / "tulm.commit.doclengths")
        (path / "tulm.pending").write_bytes(b"TULMPEND\x01\x00\x00\x00")
        from tulm import pending

        pending.write_commit(path / "tulm.commit", pending.Commit(1, (), 0), durable=False)

    def flip_companion() -> None:
        data = bytearray((path / "tulm.tulmlocalmap").read_bytes())
        for at in range(40, len(data)):  # the pairs after the header
            data[at] ^= 0x10
        (path / "tulm.tulmlocalmap").write_bytes(bytes(data))

    cases = [
        ("a document missing from the table", drop_document, "holds 5 documents, the document table 4"),
        ("a commit cut short", cut_commit, "a commit was cut short"),
        ("a damaged companion", flip_companion, "tulm.tulmlocalmap"),
    ]
    for what, damage, expected in cases:
        path = tmp_path / what.replace(" ", "-")
        shutil.copytree(source, path)
        damage()
        problems = Index.check(path)
        assert any(expected in problem for problem in problems), (what, problems)


def test_running_out_of_descriptors_is_said_so_not_called_damage(tmp_path: Path) -> None:
    path = tmp_path / "idx"
    with Index(path, "w") as writer:
        writer.add(1, text(1))
    # The child takes every descriptor but three, then opens the folder.
    code = ("import os, resource, sys, tulm\nresource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))\nheld = []\n"
            "try:\n    while True:\n        held.append(os.open(os.devnull, os.O_RDONLY))\nexcept OSError:\n"
            "    pass\nfor fd in held[-3:]:\n    os.close(fd)\n"
            "try:\n    tulm.Index(sys.argv[1]).search('cats')\nexcept tulm.IndexFolderError as error:\n"
            "    print(error)\n")
    proc = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=60)
    assert "too many open files" in proc.stdout and "damaged" not in proc.stdout, (proc.stdout, proc.stderr)
    with Index(path) as reader:  # with descriptors to spare, the same folder opens
        assert found(reader, "cats") == [1]
