"""Sharded indexes: build time for 1, 2 and 4 shards and query latency of 1
vs 4 shards, beside an unsharded `tulm index` and SQLite FTS5 in the same run.

    python3 bench/shard_bench.py --corpus /work/mancorpus [--work /tmp/shard-bench] [--queries 200]

(with `tulm` importable: installed, or `PYTHONPATH=build-NAME/pkg`; Dask
installed for the sharded builds to run on a LocalCluster).

Builds: each one a child process of its own from an empty folder, its wall
time (interpreter start and, for the sharded ones, the LocalCluster's start
included) and the size of what it wrote:

* FTS5: one row per file, all rows in one transaction (bench/index_bench.py);
* tulm: `python3 -m tulm index CORPUS --out INDEX --quiet`;
* tulm sharded: the same with `--shards N` (a LocalCluster of min(N,
  processors) worker processes; one shard builds in the calling process),
  and with Dask hidden, the shards one after the other in the calling process.

Queries: one word and two words (AND) drawn from the corpus, each run once to
warm, then timed; the median and 95th percentile per query, with the ten best
documents by BM25 (FTS5: its bm25 `rank`). tulm unsharded is
`tulm.Index.search` on the unsharded folder; sharded is `ShardedIndex.search`,
which runs three rounds over the shards (statistics, best candidates, hits),
on a thread per processor or, with threads=1, asking the shards in turn; both
give their hits with passages. The
1-shard and 4-shard results are checked to be the same documents as the
unsharded ones.
"""

from __future__ import annotations

import argparse
import os
import random
import re
import shutil
import sqlite3
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from index_bench import corpus_size, fts5_build, measure, size_of  # noqa: E402

from tulm import Index, ShardedIndex  # noqa: E402

WORD = re.compile(r"[a-z]{3,}")


# `tulm index` with Dask hidden: the shards one after the other in the calling process.
WITHOUT_DASK = "import sys, tulm.sharding as s; s.dask_available = lambda: False; from tulm.cli import main; sys.exit(main(sys.argv[1:]))"


def tulm_build(corpus: Path, out: Path, shards: int | None, dask: bool = True) -> float:
    shutil.rmtree(out, ignore_errors=True)
    args = [sys.executable, "-m", "tulm"] if dask else [sys.executable, "-c", WITHOUT_DASK]
    args += ["index", str(corpus), "--out", str(out), "--quiet"]
    if shards is not None:
        args += ["--shards", str(shards)]
    return measure(args)[0]


def draw_queries(corpus: Path, count: int, seed: int) -> dict[str, list[list[str]]]:
    rng = random.Random(seed)
    files = sorted(p for p in corpus.rglob("*") if p.is_file())
    docs = []
    for path in rng.sample(files, min(len(files), 400)):
        words = sorted({w for w in re.findall(r"\w+", path.read_text(errors="replace").lower()) if WORD.fullmatch(w)})
        if len(words) >= 2:
            docs.append(words)
    return {"one word": [[rng.choice(rng.choice(docs))] for _ in range(count)],
            "two words (AND)": [rng.sample(rng.choice(docs), 2) for _ in range(count)]}


def timed(run, queries: list[list[str]]) -> list[float]:  # type: ignore[no-untyped-def]
    for words in queries:
        run(words)
    out = []
    for words in queries:
        start = time.perf_counter()
        run(words)
        out.append(time.perf_counter() - start)
    return out


def ms(values: list[float], q: float) -> str:
    ordered = sorted(values)
    return f"{ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1000:.2f}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, required=True)
    parser.add_argument("--work", type=Path, default=Path("/tmp/shard-bench"))
    parser.add_argument("--queries", type=int, default=200)
    args = parser.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    files, size = corpus_size(args.corpus)
    print(f"corpus {args.corpus}: {files} files, {size / 1e6:.1f} MB; {os.cpu_count()} processors")

    print("\n| build | wall time | index size |\n|---|---|---|")
    fts_db = args.work / "fts.db"
    wall, _ = fts5_build(args.corpus, fts_db)
    print(f"| SQLite FTS5 | {wall:.2f} s | {size_of(fts_db) / 1e6:.1f} MB |")
    one = args.work / "one"
    wall = tulm_build(args.corpus, one, None)
    print(f"| tulm index | {wall:.2f} s | {size_of(one) / 1e6:.1f} MB |")
    for shards in (1, 2, 4):
        out = args.work / f"shards{shards}"
        wall = tulm_build(args.corpus, out, shards)
        print(f"| tulm index --shards {shards} | {wall:.2f} s | {size_of(out) / 1e6:.1f} MB |")
    for shards in (2, 4):
        out = args.work / f"serial{shards}"
        wall = tulm_build(args.corpus, out, shards, dask=False)
        print(f"| tulm index --shards {shards}, without Dask (one after the other) | {wall:.2f} s | {size_of(out) / 1e6:.1f} MB |")
        shutil.rmtree(out)

    unsharded_index = Index(one)
    sharded = {n: ShardedIndex(args.work / f"shards{n}") for n in (1, 4)}
    in_turn = ShardedIndex(args.work / "shards4", threads=1)
    fts = sqlite3.connect(fts_db)
    sql = "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 10"

    def unsharded(words: list[str]) -> list[int]:
        return [h.doc_id for h in unsharded_index.search(" ".join(words), 10)]

    def on_shards(n: int):  # type: ignore[no-untyped-def]
        return lambda words: [h.doc_id for h in sharded[n].search(" ".join(words), 10)]

    def fts_search(words: list[str]) -> list[int]:
        return [r[0] for r in fts.execute(sql, (" AND ".join(f'"{w}"' for w in words),))]

    print("\n| queries | SQLite FTS5 median / p95 | tulm unsharded | tulm 1 shard | tulm 4 shards (threads) "
          "| tulm 4 shards (in turn) |\n|---|---|---|---|---|---|")
    for kind, queries in draw_queries(args.corpus, args.queries, 5).items():
        for words in queries:
            expected = unsharded(words)
            assert on_shards(1)(words) == expected and on_shards(4)(words) == expected, words
        cells = [timed(fts_search, queries), timed(unsharded, queries), timed(on_shards(1), queries),
                 timed(on_shards(4), queries),
                 timed(lambda words: [h.doc_id for h in in_turn.search(" ".join(words), 10)], queries)]
        print(f"| {kind} ({len(queries)}) | " + " | ".join(f"{ms(c, 0.5)} / {ms(c, 0.95)} ms" for c in cells) + " |")
    for index in [*sharded.values(), in_turn]:
        index.close()
    unsharded_index.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
