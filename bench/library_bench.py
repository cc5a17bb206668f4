"""tulm.Index beside SQLite FTS5 on many short documents, in one run.

    python3 bench/library_bench.py [--sizes 100000,1000000] [--rounds 3] [--out bench/library.json]

(with tulm importable: installed, or PYTHONPATH=build-NAME/pkg). For each size
N, short documents as a new user writes them
(f"document {i} about cats and dogs number {i % 97} word{i % 1013} see also item{i % 10007}"):

  add_many     tulm: Index(path, "w"), add_many of the N documents, close()
               (one commit); FTS5: one transaction of N inserts into a
               contentless-free fts5(body) table, commit. Durable rows: tulm's
               default, FTS5's default synchronous setting (FULL, rollback
               journal); bulk rows: durable=False, synchronous=OFF.
  commit one   into the index of N documents, in a fresh process: open a
               writer, add one document, commit, close (FTS5: connect, insert,
               commit), durable.
  open+search  in a fresh process: open the index, run one search of two
               words, read the hits (FTS5: connect, MATCH ... ORDER BY rank
               LIMIT 10).

Every step runs in a subprocess of its own; its peak memory is that
process's ru_maxrss. A row's time is the median of --rounds runs (the
add_many rows build a new index each round). Both sides must find the same
number of documents for the search.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

TEXT = 'f"document {i} about cats and dogs number {i % 97} word{i % 1013} see also item{i % 10007}"'
QUERY = ("word17", "item42")

TULM_BUILD = r"""
import resource, sys, time, tulm
path, n, durable = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
start = time.perf_counter()
with tulm.Index(path, "w", durable=durable) as index:
    index.add_many((i, TEXT) for i in range(1, n + 1))
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
""".replace("TEXT", TEXT)

FTS_BUILD = r"""
import resource, sqlite3, sys, time
path, n, durable = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
start = time.perf_counter()
db = sqlite3.connect(path)
if not durable:
    db.execute("PRAGMA synchronous=OFF")
db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
with db:
    db.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)", ((i, TEXT) for i in range(1, n + 1)))
db.close()
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
""".replace("TEXT", TEXT)

TULM_ONE = r"""
import resource, sys, time, tulm
path, i = sys.argv[1], int(sys.argv[2])
start = time.perf_counter()
with tulm.Index(path, "w") as index:
    index.add(i, TEXT)
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
""".replace("TEXT", TEXT)

FTS_ONE = r"""
import resource, sqlite3, sys, time
path, i = sys.argv[1], int(sys.argv[2])
start = time.perf_counter()
db = sqlite3.connect(path)
with db:
    db.execute("INSERT INTO docs(rowid, body) VALUES (?, ?)", (i, TEXT))
db.close()
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
""".replace("TEXT", TEXT)

TULM_SEARCH = r"""
import resource, sys, time
start = time.perf_counter()
import tulm
index = tulm.Index(sys.argv[1], word_order=False)
hits = index.search(sys.argv[2] + " " + sys.argv[3], limit=10)
found = len(hits)
elapsed = time.perf_counter() - start
print(elapsed, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, found)
"""

FTS_SEARCH = r"""
import resource, sys, time
start = time.perf_counter()
import sqlite3
db = sqlite3.connect(sys.argv[1])
rows = db.execute("SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 10",
                  (sys.argv[2] + " " + sys.argv[3],)).fetchall()
elapsed = time.perf_counter() - start
print(elapsed, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, len(rows))
"""


def run(code: str, *args: object) -> list[float]:
    proc = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"benchmark step failed:\n{proc.stderr}")
    return [float(x) for x in proc.stdout.split()]


def median_of(rounds: int, step) -> tuple[float, float, list[float]]:
    results = [step() for _ in range(rounds)]
    return (statistics.median(r[0] for r in results), max(r[1] for r in results) / 1024, results[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", type=Path, default=None, help="also write the figures as JSON")
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="tulm-library-bench-"))
    rows = []
    try:
        for n in (int(x) for x in args.sizes.split(",")):
            for durable in (True, False):
                tulm_dir, fts_path = work / f"tulm-{n}-{durable}", work / f"fts-{n}-{durable}.db"

                def build_tulm() -> list[float]:
                    shutil.rmtree(tulm_dir, ignore_errors=True)
                    return run(TULM_BUILD, tulm_dir, n, int(durable))

                def build_fts() -> list[float]:
                    fts_path.unlink(missing_ok=True)
                    return run(FTS_BUILD, fts_path, n, int(durable))

                t, t_mem, _ = median_of(args.rounds, build_tulm)
                f, f_mem, _ = median_of(args.rounds, build_fts)
                rows.append({"size": n, "row": f"add_many ({'durable' if durable else 'bulk'})", "tulm_s": t,
                             "fts5_s": f, "ratio": f / t, "tulm_peak_mib": t_mem, "fts5_peak_mib": f_mem,
                             "tulm_us_per_doc": t / n * 1e6})
                print(json.dumps(rows[-1]), flush=True)
                if not durable:
                    continue
                extra = iter(range(n + 1, n + 1000))
                t, t_mem, _ = median_of(args.rounds, lambda: run(TULM_ONE, tulm_dir, next(extra)))
                f, f_mem, _ = median_of(args.rounds, lambda: run(FTS_ONE, fts_path, next(extra)))
                rows.append({"size": n, "row": "commit one document", "tulm_s": t, "fts5_s": f, "ratio": f / t,
                             "tulm_peak_mib": t_mem, "fts5_peak_mib": f_mem})
                print(json.dumps(rows[-1]), flush=True)
                t, t_mem, t_last = median_of(args.rounds, lambda: run(TULM_SEARCH, tulm_dir, *QUERY))
                f, f_mem, f_last = median_of(args.rounds, lambda: run(FTS_SEARCH, fts_path, *QUERY))
                if t_last[2] != f_last[2]:
                    raise SystemExit(f"the two sides found {t_last[2]} and {f_last[2]} documents")
                rows.append({"size": n, "row": "open + first search", "tulm_s": t, "fts5_s": f, "ratio": f / t,
                             "tulm_peak_mib": t_mem, "fts5_peak_mib": f_mem})
                print(json.dumps(rows[-1]), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if args.out:
        args.out.write_text(json.dumps(rows, indent=1) + "\n")
    print()
    print("| documents | row | tulm | FTS5 | FTS5/tulm | tulm peak MiB | FTS5 peak MiB |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r['size']:,} | {r['row']} | {r['tulm_s'] * 1000:,.1f} ms | {r['fts5_s'] * 1000:,.1f} ms | "
              f"{r['ratio']:.2f} | {r['tulm_peak_mib']:.0f} | {r['fts5_peak_mib']:.0f} |")


if __name__ == "__main__":
    os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "")
    main()
