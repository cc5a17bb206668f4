"""The Python faces of the indexing classes: the pipeline's life cycle and
refusals, the collocation learner's scores, the document lengths reader.

`tulm index` end to end is in test_cli.py; the pipeline's own behaviour
(spill and merge, incremental runs, parts) is in the C++ tests.
"""

from __future__ import annotations

import math
from pathlib import Path

import pytest

from tulm import _native


def options(base: Path, **changes: object) -> _native.IndexingOptions:
    found = _native.IndexingOptions()
    found.base = str(base)
    found.threads = 2
    for name, value in changes.items():
        setattr(found, name, value)
    return found


def snapshot(folder: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


def test_pipeline_life_cycle_and_closed_calls(tmp_path: Path) -> None:
    (tmp_path / "a.txt").write_text("Ada Lovelace wrote the first program\n")
    with _native.IndexingPipeline(options(tmp_path / "idx")) as pipeline:
        tasks = [
            _native.IndexTask.file(str(tmp_path / "a.txt"), [1], False, None),
            _native.IndexTask.text("a text given whole", [2], False),
        ]
        outcomes = pipeline.index(tasks)
        assert [o.status for o in outcomes] == ["indexed", "indexed"]
        assert [o.words for o in outcomes] == [6, 4]
        assert outcomes[0].occurrences == 7  # and "ada lovelace"
        summary = pipeline.finish()
        assert pipeline.closed
    assert (summary.documents, summary.words, summary.occurrences) == (2, 10, 11)
    assert summary.identification.lexicon_words_nb == summary.new_terms
    for call in (lambda: pipeline.index([]), lambda: pipeline.remove([1]), pipeline.start_terms, pipeline.finish):
        with pytest.raises(ValueError, match="I/O operation on closed pipeline"):
            call()
    pipeline.close()  # idempotent

    lengths = _native.DocumentLengths(str(tmp_path / "idx.doclengths"))
    assert [lengths.length(i) for i in range(4)] == [None, 6, 4, None]
    assert (lengths.document_count, lengths.total_words, lengths.total_occurrences) == (2, 10, 11)
    assert lengths.average_length == 5.0 and lengths.ident_count == 3


def test_refusals_leave_the_files_as_they_were(tmp_path: Path) -> None:
    folder = tmp_path / "set"
    folder.mkdir()
    with _native.IndexingPipeline(options(folder / "idx")) as pipeline:
        pipeline.index([_native.IndexTask.text("one two", [1], False)])
        pipeline.finish()
    before = snapshot(folder)
    for bad in ({"part_bytes": 0}, {"part_bytes": 9 << 20}):
        with pytest.raises(_native.TulmError, match="part size"):
            _native.IndexingPipeline(options(folder / "idx", **bad))
    with pytest.raises(_native.TulmError, match="DocumentLengths"):
        _native.IndexingPipeline(options(folder / "other", full=False))  # an incremental run needs the lengths
    pipeline = _native.IndexingPipeline(options(folder / "idx", full=False))
    with pytest.raises(_native.TulmError, match="without an identifier"):
        pipeline.index([_native.IndexTask.text("three", [], False)])
    pipeline.close()  # an unfinished run: nothing was written
    assert snapshot(folder) == before
    with pytest.raises(TypeError):
        _native.IndexTask.file("x", [-1], False, None)


def npmi(pair: int, first: int, second: int, n: int) -> float:
    return math.log(pair / n / (first / n * second / n)) / -math.log(pair / n)


def test_collocation_scores(tmp_path: Path) -> None:
    learner = _native.CollocationLearner(1 << 20)
    for i in range(10):
        learner.add_text(f"new york x{i} y{i}. the city z{i}; the end; stop. go\n")
    learner.add_text("new ideas; york pudding\n")
    n = learner.word_count
    assert n == 10 * 11 + 4
    # new and york: 11 times each, 10 together; the: 20 times, 10 before city
    # and 10 before end; end, stop and go: 10 times, never adjacent (punctuation).
    assert npmi(10, 11, 11, n) > 0.8 > npmi(10, 20, 10, n) > 0.5
    assert learner.select(10, 0.8) == [["new", "york"]]
    assert learner.select(10, 0.5) == [["new", "york"], ["the", "city"], ["the", "end"]]
    assert learner.select(11, -1.0) == []
    (tmp_path / "t.txt").write_text("new york\n" * 5)
    (tmp_path / "b.bin").write_bytes(b"new\0york")
    assert learner.add_files([str(tmp_path / "t.txt"), str(tmp_path / "b.bin"), str(tmp_path / "none")], 2, 1 << 20) == 1
    assert learner.word_count == n + 10
    assert learner.select(15, 0.8) == [["new", "york"]]
    # The binary file is named; the missing one is not binary, only unreadable.
    assert learner.binary_files == [str(tmp_path / "b.bin")]


class Stop(Exception):
    pass


def test_progress_callbacks_count_the_work_and_their_exceptions_come_back(tmp_path: Path) -> None:
    paths = []
    for i in range(20):
        paths.append(tmp_path / f"{i}.txt")
        paths[-1].write_text(f"new york {i}\n")
    paths.append(tmp_path / "missing.txt")
    heard: list[int] = []
    learner = _native.CollocationLearner(1 << 20)
    assert learner.add_files([str(p) for p in paths], 2, 1 << 20, heard.append) == 20
    assert sum(heard) == 21 and all(n > 0 for n in heard)  # every file looked at, read or not

    def refuse(done: int) -> None:
        raise Stop(done)

    with pytest.raises(Stop):
        learner.add_files([str(p) for p in paths[:3]], 2, 1 << 20, refuse)
    assert learner.word_count == 20 * 3 + 3 * 3  # what was counted before the refusal stays

    tasks = [_native.IndexTask.file(str(p), [i + 1], False, None) for i, p in enumerate(paths[:20])]
    with _native.IndexingPipeline(options(tmp_path / "idx")) as pipeline:
        heard.clear()
        assert [o.status for o in pipeline.index(tasks[:10], heard.append)] == ["indexed"] * 10
        assert sum(heard) == 10
        # Raised from the last report, after every document was written: the
        # pipeline goes on.
        with pytest.raises(Stop):
            pipeline.index(tasks[10:], refuse)
        summary = pipeline.finish()
    assert summary.documents == 20


def test_collocations_do_not_depend_on_how_the_files_are_shared_out(tmp_path: Path) -> None:
    phrases = ["new york", "ada lovelace", "hash table", "free area", "term index"]
    paths = []
    for i in range(60):
        text = " ".join(f"{phrases[(i * k) % 5]} w{(i + k) % 17}" for k in range(1, 9))
        paths.append(str(tmp_path / f"{i}.txt"))
        Path(paths[-1]).write_text(text + "\n")
    found = []
    for threads in (1, 2, 3):
        learner = _native.CollocationLearner(1 << 24)
        assert learner.add_files(paths[:25], threads, 1 << 20) == 25
        assert learner.add_files(paths[25:], threads, 1 << 20) == 35
        found.append((learner.word_count, learner.select(3, 0.3)))
    one_by_one = _native.CollocationLearner(1 << 24)
    for path in paths:
        one_by_one.add_text(Path(path).read_text())
    found.append((one_by_one.word_count, one_by_one.select(3, 0.3)))
    assert found[0][1] and all(f == found[0] for f in found)


# ---------------------------------------------------------------- the bytes a run writes

PIN_WORDS = ["cats", "dogs", "birds", "fish", "mice", "owls", "frogs", "bees", "ants", "bats", "eels"]


def pin_text(i: int, extra: int = 0) -> str:
    words = " ".join(PIN_WORDS[(i * k) % len(PIN_WORDS)] for k in range(1, 2 + extra))
    return f"note {i} on {words} item{i % 313} and New York"


def masked(path: Path) -> bytes:
    """The file's bytes with the lexicon's clock (the time of its last
    addition, which every file carries) zeroed."""
    data = bytearray(path.read_bytes())
    if path.suffix == ".doclengths":
        data[6:10] = bytes(4)
    elif path.suffix == ".tulmlocalmap":
        header, pair, change, time_at = 26, 8, 29, 12  # the stamp's lexicon_time
        data[5 + time_at:5 + time_at + 4] = bytes(4)
        pairs = int.from_bytes(data[1:5], "little")
        for at in range(header + pairs * pair, len(data) - change + 1, change):
            data[at + 8 + time_at:at + 8 + time_at + 4] = bytes(4)
    else:
        data[-4:] = bytes(4)
    return bytes(data)


def write_pinned_runs(folder: Path) -> None:
    """A new index of 6,000 short texts given in calls of 1,000 (the companion
    of the local index is rewritten on the way), then an incremental run that
    erases, rewrites shorter (in place) and longer (moved), adds, and gives a
    document more identifiers than it needs."""
    base = folder / "idx"
    with _native.IndexingPipeline(options(base, local_block=256)) as pipeline:
        for start in range(0, 6000, 1000):
            tasks = [_native.IndexTask.text(pin_text(i), [i + 1], True) for i in range(start, start + 1000)]
            assert {o.status for o in pipeline.index(tasks)} == {"indexed"}
        pipeline.finish()
    with _native.IndexingPipeline(options(base, full=False, local_block=256)) as pipeline:
        assert pipeline.remove(list(range(10, 400, 7))) == 56
        tasks = [_native.IndexTask.text(pin_text(i, extra=i % 3 * 4), [i + 1], True) for i in range(0, 900, 5)]
        tasks += [_native.IndexTask.text(f"short {i}", [i + 1], True) for i in range(1001, 1500, 11)]
        tasks += [_native.IndexTask.text(pin_text(i), [i + 1], True) for i in range(6000, 6300)]
        tasks.append(_native.IndexTask.text("one part, three identifiers", [7001, 7002, 3], True))
        assert {o.status for o in pipeline.index(tasks)} == {"indexed"}
        pipeline.finish()


# SHA-256 of each file (masked) as the pipeline wrote them before its writes
# were gathered into batches.
PINNED_DIGESTS = {
    "idx.doclengths": "0eb010d63587471224390cf6538e047cb4ec56b7fee4de23ad4389c033893016",
    "idx.tulmlexiconindex": "c37efbb9eaa3e98cb6d6f3c6e71f2713defdee2170aa247d678fc85e20c64b70",
    "idx.tulmlocalindex": "4762d9ab467344dcbfbfda0dc70b475bdc001011604534af2288239b8bedaabe",
    "idx.tulmlocalmap": "1beba979e2e023c07eacfa89b519408e43995e2aeaba1b7bc5a3dba9c9004c46",
    "idx.tulmretrolexicon": "ba2c6c511f342aeb2e7d33cecc4afd9e2d6c29e6b9b57104a0d4a10e801e93a0",
    "idx.tulmtermindex": "b82afdbc29d507256bc16c264fea0ecdb1a84518d48770bb455d7e7164581b6f",
}


def test_the_files_a_run_writes_keep_their_bytes(tmp_path: Path) -> None:
    import hashlib

    write_pinned_runs(tmp_path)
    found = {p.name: hashlib.sha256(masked(p)).hexdigest() for p in sorted(tmp_path.iterdir())}
    assert found == PINNED_DIGESTS
