"""Sharded index folders: built as Dask tasks on a LocalCluster of two worker
processes (or in this process without Dask), searched with the statistics of
the whole corpus, rebuilt shard by shard, described by `tulm inspect`.

The reference for every search is one ordinary index of the same corpus,
searched by ``tulm.Index``: the same hits, passages included.
"""

from __future__ import annotations

import json
import os
import random
import shutil
import signal
import sys
from pathlib import Path
from typing import Any, Iterator

import pytest

from tulm import Hit, Index, IndexFolderError, ShardedIndex, _native
from tulm.cli import main
from tulm.indexfolder import IndexFolder, open_index_set
from tulm.indexing import IndexOptions, build_index
from tulm.manifest import read_manifest, shard_of
from tulm import sharding
from tulm.sharding import build_sharded
from tulm.cli.render import query_result

PART_BYTES = 3000  # small, so that one file of the corpus is indexed as several documents
SYLLABLES = [c + v for c in "bdfgklmnprstvz" for v in "aeiou"]


def make_corpus(root: Path, files: int = 48, seed: int = 7) -> Path:
    """Texts over a Zipf-like vocabulary, some with a capitalised name, one in a subfolder, one
    binary file and one long file."""
    rng = random.Random(seed)
    vocabulary = sorted({"".join(rng.choice(SYLLABLES) for _ in range(3)) for _ in range(400)})
    weights = [1 / (rank + 1) for rank in range(len(vocabulary))]
    root.mkdir(parents=True)
    (root / "notes").mkdir()
    for number in range(files):
        words = rng.choices(vocabulary, weights, k=rng.randint(15, 300))
        if number % 5 == 0:
            words[len(words) // 2 : len(words) // 2] = ["Ada", "Lovelace"]
        folder = root / "notes" if number % 7 == 0 else root
        (folder / f"text{number:03d}.txt").write_text(" ".join(words) + "\n")
    (root / "long.txt").write_text(" ".join(rng.choices(vocabulary, weights, k=2500)) + "\n")
    (root / "picture.bin").write_bytes(b"\x89PNG\0\0\0" * 20)
    return root


def options() -> IndexOptions:
    return IndexOptions(part_bytes=PART_BYTES, threads=1, min_count=3)


def words_of(corpus: Path, rank: int) -> str:
    """The ``rank``-th most frequent word of the corpus (so that the queries hold words that exist)."""
    counts: dict[str, int] = {}
    for path in corpus.rglob("*.txt"):
        for word in path.read_text().split():
            counts[word.lower()] = counts.get(word.lower(), 0) + 1
    return sorted(counts, key=lambda w: (-counts[w], w))[rank]


def queries(corpus: Path) -> list[str]:
    w = [words_of(corpus, r) for r in (0, 1, 5, 20, 60, 150)]
    return [
        w[0],  # in most documents
        w[3],
        w[5],  # rare
        f"{w[0]} {w[2]}",
        f"{w[1]} {w[3]} {w[4]}",
        '"ada lovelace"',  # a phrase
        f'"{w[0]} {w[1]}" {w[2]}',  # a phrase of frequent words: some candidates are not hits
        f"Ada {w[0]}",
        f"{w[2]} zzqqxx",  # a word no shard holds
    ]


def one_index(folder: Path, query: str, limit: int = 10, k1: float = 1.2, b: float = 0.75) -> list[tuple[int, float]]:
    """The reference: tulm.Index over one index of the whole corpus."""
    with Index(folder) as index:
        return [(h.doc_id, h.score) for h in index.search(query, limit, k1=k1, b=b)]


def assert_same_hits(found: list[Hit], expected: list[Hit], query: str) -> None:
    """The same hits, passages included, and the same scores within 1e-9."""
    assert [h.doc_id for h in found] == [h.doc_id for h in expected], query
    for hit, reference in zip(found, expected):
        assert hit.score == pytest.approx(reference.score, abs=1e-9, rel=0)
        assert (hit.path, hit.frequencies, hit.passage) == (reference.path, reference.frequencies, reference.passage)


def assert_same_results(one: Path, sharded: ShardedIndex, corpus: Path) -> int:
    """Every query of the table, by two settings of BM25: the same results as one index; the
    number of queries with hits."""
    with_hits = 0
    with Index(one) as reference:
        for query in queries(corpus):
            for k1, b in ((1.2, 0.75), (2.0, 0.3)):
                expected = reference.query(query, 10, k1=k1, b=b)
                found = sharded.query(query, 10, k1=k1, b=b)
                assert_same_hits(found.hits, expected.hits, query)
                assert found.total == expected.total
                assert [(c.text, c.words, c.phrase, c.documents) for c in found.clauses] == \
                    [(c.text, c.words, c.phrase, c.documents) for c in expected.clauses]
                assert query_result(found) == query_result(expected)
                with_hits += bool(expected.hits)
    return with_hits


@pytest.fixture(scope="module")
def corpus(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return make_corpus(tmp_path_factory.mktemp("corpus") / "texts")


@pytest.fixture(scope="module")
def one(corpus: Path, tmp_path_factory: pytest.TempPathFactory) -> Path:
    out = tmp_path_factory.mktemp("one") / "index"
    build_index(corpus, out, options())
    return out


def local_cluster() -> Any:
    distributed = pytest.importorskip("distributed")
    return distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")


@pytest.fixture(scope="module")
def cluster() -> Iterator[Any]:
    made = local_cluster()
    yield made
    made.close()


def copy_corpus(corpus: Path, where: Path) -> Path:
    copy = where / "texts"
    shutil.copytree(corpus, copy)
    return copy


# ------------------------------------------------------------------ building and searching


def test_sharded_index_ranks_as_one_index(corpus: Path, one: Path, cluster: Any, tmp_path: Path,
                                          capsys: pytest.CaptureFixture[str]) -> None:
    out = tmp_path / "sharded"
    summary = build_sharded(corpus, out, 3, options(), scheduler=cluster.scheduler_address)
    assert summary.rebuilt == [0, 1, 2] and summary.runner.startswith("dask")

    # Global identifiers: those of the unsharded index, each file in the shard of its path.
    manifest = read_manifest(out)
    assert manifest is not None
    sidecar = IndexFolder(one).read_sidecar()
    assert sidecar is not None
    assert manifest.documents() == sidecar.documents
    assert len(sidecar.files["long.txt"].ids) > 1 and "picture.bin" in sidecar.binary
    for shard in manifest.shards:
        assert all(shard_of(rel, 3) == shard.number for rel in shard.files)
        assert shard.documents > 0
        open_index_set(out / shard.folder)  # an ordinary index folder of its own
    lengths = _native.DocumentLengths(str(IndexFolder(one).lengths_path))
    assert (manifest.document_count, manifest.total_length) == (lengths.document_count, lengths.total_words)

    with ShardedIndex(out) as threads:
        assert assert_same_results(one, threads, corpus) >= 15
        found = threads.query(words_of(corpus, 0), 3)
        assert found.documents == manifest.document_count == len(threads)
        assert (threads.document_count, threads.total_length) == (manifest.document_count, manifest.total_length)
    with ShardedIndex(out, scheduler=cluster.scheduler_address) as on_dask:
        assert_same_results(one, on_dask, corpus)

    # `tulm search` prints the same results, passages included, for both folders, and the
    # sharded folder searched on the cluster too.
    for terms in ([words_of(corpus, 1), words_of(corpus, 5)], [f"{words_of(corpus, 0)} {words_of(corpus, 1)}"]):
        outputs = []
        for args in ([str(one)], [str(out)], [str(out), "--scheduler", cluster.scheduler_address]):
            assert main(["search", *args, *terms, "--limit", "5"]) == 0
            outputs.append(capsys.readouterr().out)
        assert outputs[0] == outputs[1] == outputs[2] and "[" in outputs[0], terms


def test_without_dask_shards_are_built_in_this_process(corpus: Path, one: Path, tmp_path: Path,
                                                       monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(sharding, "dask_available", lambda: False)
    summary = build_sharded(corpus, tmp_path / "serial", 2, options())
    assert summary.runner == "this process" and summary.rebuilt == [0, 1]
    with ShardedIndex(tmp_path / "serial") as index:
        assert_same_results(one, index, corpus)
    with pytest.raises(ValueError, match="needs Dask"):
        build_sharded(corpus, tmp_path / "other", 2, options(), scheduler="tcp://127.0.0.1:1")

    # Another number of shards: every shard is built again, the identifiers stay.
    before = read_manifest(tmp_path / "serial")
    assert before is not None
    summary = build_sharded(corpus, tmp_path / "serial", 3, options())
    after = read_manifest(tmp_path / "serial")
    assert summary.rebuilt == [0, 1, 2] and after is not None and after.documents() == before.documents()
    assert sorted(p.name for p in (tmp_path / "serial").iterdir()) == sorted([s.folder for s in after.shards] + ["shards.json"])
    with ShardedIndex(tmp_path / "serial") as index:
        assert_same_results(one, index, corpus)


def test_more_shards_than_files(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(sharding, "dask_available", lambda: False)
    corpus = tmp_path / "two"
    corpus.mkdir()
    (corpus / "a.txt").write_text("the cat sat on the mat\n")
    (corpus / "b.txt").write_text("the dog sat\n")
    build_index(corpus, tmp_path / "one", options())
    build_sharded(corpus, tmp_path / "many", 6, options())
    manifest = read_manifest(tmp_path / "many")
    assert manifest is not None and sorted(s.documents for s in manifest.shards) == [0, 0, 0, 0, 1, 1]
    # A phrase whose word some shards lack: those shards have no candidate, but their
    # documents still count for the words they hold.
    with ShardedIndex(tmp_path / "many") as index, Index(tmp_path / "one") as reference:
        for query in ("sat", "the cat", "dog", '"the dog" sat', 'the "cat sat"', '"cat mat"', '"sat the"'):
            expected = reference.search(query)
            assert_same_hits(index.search(query), expected, query)
            assert bool(expected) == (query not in ('"cat mat"', '"sat the"')), query  # not adjacent: no hit
    index.close()  # again: nothing happens
    assert index.closed
    for call in (lambda: index.search("sat"), index.describe):
        with pytest.raises(ValueError, match="I/O operation on closed sharded index"):
            call()


def _empty_local_definition(folder: Path, document: int) -> None:
    """The document keeps its postings in the term index but loses its words and positions."""
    ident = _native.TulmLexiconIndex(IndexFolder(folder).base, False, True).get_identification()
    with _native.TulmLocalIndex(IndexFolder(folder).base, True, ident) as local:
        local.set_local_def(document, [], ident)


def test_a_best_candidate_that_is_not_a_hit(corpus: Path, one: Path, tmp_path: Path,
                                            monkeypatch: pytest.MonkeyPatch) -> None:
    """The shards are asked for more candidates when one of the best is not a hit."""
    monkeypatch.setattr(sharding, "dask_available", lambda: False)
    out = tmp_path / "sharded"
    build_sharded(corpus, out, 2, options())
    reference = tmp_path / "one"
    shutil.copytree(one, reference)
    word = words_of(corpus, 0)
    (best, _), *_ = one_index(reference, word, 1)
    manifest = read_manifest(out)
    assert manifest is not None
    holder = next(s for s in manifest.shards if any(best in f.ids for f in s.files.values()))
    for folder in (reference, out / holder.folder):
        _empty_local_definition(folder, best)
    with ShardedIndex(out) as index:
        for limit in (1, 3):
            expected = one_index(reference, word, limit)
            found = index.search(word, limit)
            assert best not in [d for d, _ in expected]
            assert [(h.doc_id, h.score) for h in found] == [(d, pytest.approx(s, abs=1e-9)) for d, s in expected]


# ------------------------------------------------------------------ re-runs and killed workers


def test_rerun_after_one_change_rebuilds_one_shard(corpus: Path, cluster: Any, tmp_path: Path) -> None:
    texts = copy_corpus(corpus, tmp_path)
    out = tmp_path / "sharded"
    build_sharded(texts, out, 4, options(), scheduler=cluster.scheduler_address)
    before = read_manifest(out)
    assert before is not None

    again = build_sharded(texts, out, 4, options(), scheduler=cluster.scheduler_address)
    assert again.rebuilt == [] and read_manifest(out) == before

    changed = "text011.txt"
    with open(texts / changed, "a") as handle:
        handle.write("zzqqxx appears once more here\n")
    summary = build_sharded(texts, out, 4, options(), scheduler=cluster.scheduler_address)
    number = shard_of(changed, 4)
    assert summary.rebuilt == [number] and summary.indexed_files == 1
    after = read_manifest(out)
    assert after is not None
    for old, new in zip(before.shards, after.shards):
        assert (new.folder == old.folder) == (new.number != number)
    assert sorted(p.name for p in out.iterdir()) == sorted([s.folder for s in after.shards] + ["shards.json"])
    assert after.documents() == before.documents()  # the file kept its identifier

    fresh = tmp_path / "one"
    build_index(texts, fresh, options())
    with ShardedIndex(out) as index:
        assert assert_same_results(fresh, index, texts) > 0
        assert [h.path for h in index.search("zzqqxx")] == [changed]


def _arm_kill(marker: str, folder: str) -> None:
    """Runs on every worker: the first shard task to reach its term index writes, in ``marker``,
    what the manifest names at that moment, then kills its worker process."""
    import tulm.indexing as indexing
    from tulm.indexfolder import IndexFolder as Folder
    from tulm.manifest import read_manifest as read

    original = indexing._write_terms_step

    def step(pipeline: Any, count: int) -> int:
        try:
            handle = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            return original(pipeline, count)
        manifest = read(Path(folder))
        named = {} if manifest is None else {
            s.folder: getattr(Folder(Path(folder) / s.folder).read_sidecar(), "state", None) for s in manifest.shards}
        os.write(handle, json.dumps(named).encode())
        os.close(handle)
        os.kill(os.getpid(), signal.SIGKILL)
        return 0

    indexing._write_terms_step = step


def test_a_worker_killed_during_the_build(corpus: Path, tmp_path: Path) -> None:
    """A worker is killed while writing a shard, in the first build and in a re-run: the task's
    retry builds the shard again (from nothing, then from the last complete folder), the
    manifest names only complete shards, and nothing half-written is left."""
    distributed = pytest.importorskip("distributed")
    # The hook below goes to the workers by value: they cannot import this module.
    pytest.importorskip("cloudpickle").register_pickle_by_value(sys.modules[__name__])
    texts = copy_corpus(corpus, tmp_path)
    out = tmp_path / "sharded"
    changed = ("text003.txt", "text004.txt", "text005.txt", "notes/text007.txt")
    with local_cluster() as cluster:
        with distributed.Client(cluster.scheduler_address) as client:
            client.run(_arm_kill, str(tmp_path / "killed-first"), str(out))
            first = build_sharded(texts, out, 3, options(), scheduler=cluster.scheduler_address)
            before = read_manifest(out)
            for rel in changed:
                with open(texts / rel, "a") as handle:
                    handle.write("lovelace again\n")
            client.run(_arm_kill, str(tmp_path / "killed-again"), str(out))
            again = build_sharded(texts, out, 3, options(), scheduler=cluster.scheduler_address)
    assert before is not None and first.rebuilt == [0, 1, 2]
    # When the workers were killed: no manifest yet, then the first run's, naming complete shards.
    assert json.loads((tmp_path / "killed-first").read_text()) == {}
    assert json.loads((tmp_path / "killed-again").read_text()) == {s.folder: "complete" for s in before.shards}
    assert again.rebuilt == sorted({shard_of(rel, 3) for rel in changed})
    after = read_manifest(out)
    assert after is not None and after.generation == before.generation + 1
    assert sorted(p.name for p in out.iterdir()) == sorted([s.folder for s in after.shards] + ["shards.json"])
    fresh = tmp_path / "one"
    build_index(texts, fresh, options())
    with ShardedIndex(out) as index:
        assert assert_same_results(fresh, index, texts) > 0


# ------------------------------------------------------------------ inspect and refusals


def test_inspect_describes_the_shards(corpus: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                      capsys: pytest.CaptureFixture[str]) -> None:
    monkeypatch.setattr(sharding, "dask_available", lambda: False)
    out = tmp_path / "sharded"
    assert main(["index", str(corpus), "--out", str(out), "--shards", "2", "--quiet"]) == 0
    assert "into 2 shards" in capsys.readouterr().out
    manifest = read_manifest(out)
    assert manifest is not None
    assert main(["inspect", str(out), "--json"]) == 0
    report = json.loads(capsys.readouterr().out)
    assert report["shard_count"] == 2 and report["documents"] == manifest.document_count
    assert [(s["documents"], s["belong_together"]) for s in report["shards"]] == [(s.documents, True) for s in manifest.shards]
    assert all(s["bytes"] > 0 for s in report["shards"])

    # One shard's term index swapped for the other's: its files no longer belong together.
    first, second = (out / s.folder for s in manifest.shards)
    shutil.copy(second / "tulm.tulmtermindex", first / "tulm.tulmtermindex")
    assert main(["inspect", str(out)]) == 0
    text = capsys.readouterr().out
    assert f"{manifest.shards[0].folder}" in text and "NO:" in text and text.count("  yes") == 1


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["index", "{corpus}", "--out", "{tmp}/x", "--shards", "0"], "--shards must be at least 1"),
        (["index", "{corpus}", "--out", "{one}", "--shards", "2"], "holds an index that is not sharded"),
        (["index", "{corpus}", "--out", "{tmp}/x", "--scheduler", "tcp://127.0.0.1:1"], "--scheduler needs --shards"),
        (["search", "{one}", "word", "--scheduler", "tcp://127.0.0.1:1"], "is not a sharded index folder"),
        (["search", "{broken}", "word"], "which is missing"),
        (["search", "{garbled}", "word"], "cannot read the shard manifest"),
        (["inspect", "{garbled}"], "cannot read the shard manifest"),
        (["index", "{corpus}", "--out", "{garbled}", "--shards", "2"], "cannot read the shard manifest"),
    ],
)
def test_refusals(args: list[str], message: str, corpus: Path, one: Path, tmp_path: Path,
                  monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]) -> None:
    monkeypatch.setattr(sharding, "dask_available", lambda: False)
    broken = tmp_path / "broken"
    if "{broken}" in args:
        build_sharded(corpus, broken, 2, options())
        manifest = read_manifest(broken)
        assert manifest is not None
        shutil.rmtree(broken / manifest.shards[1].folder)
    garbled = tmp_path / "garbled"
    garbled.mkdir()
    (garbled / "shards.json").write_text('{"tool": "tulm", "shards": [')
    one_before = sorted((p.name, p.stat().st_size) for p in one.iterdir())
    values = {"corpus": str(corpus), "tmp": str(tmp_path), "one": str(one), "broken": str(broken),
              "garbled": str(garbled)}
    assert main([a.format(**values) for a in args]) == 1
    assert message in capsys.readouterr().err
    assert sorted((p.name, p.stat().st_size) for p in one.iterdir()) == one_before
    assert [p.name for p in garbled.iterdir()] == ["shards.json"]
