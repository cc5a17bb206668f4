"""End to end: `tulm index` beside SQLite FTS5 on a real corpus, in one run.

    python3 bench/make_man_corpus.py --out /tmp/mancorpus          # the corpus (not committed)
    python3 bench/index_bench.py --corpus /tmp/mancorpus [--work /tmp/bench] [--scale 10] [--big-mb 50]
    python3 bench/index_bench.py --corpus /tmp/mancorpus --rounds 8 [--also build-OLD/pkg]

(with `tulm` importable: installed, or `PYTHONPATH=build-NAME/pkg`).

Every measurement runs in a child process of its own: wall time of the whole
child (interpreter start included, the same for both sides), its peak
resident memory (ru_maxrss from wait4) and the size of what it wrote. Each
tulm package folder measured has its bytecode compiled first, as installing
it does: where PYTHONDONTWRITEBYTECODE is set, a package run from a build
folder would otherwise compile its modules again in every child.

* tulm: `python3 -m tulm index CORPUS --out INDEX --quiet` (default options:
  learned collocations, 256 MiB budget, one tokenising thread per processor).
* FTS5: Python's sqlite3, `CREATE VIRTUAL TABLE docs USING fts5(path
  UNINDEXED, body, tokenize='unicode61', detail=full)`, one row per file
  (UTF-8, bad bytes replaced), all rows in one transaction; the database size
  after closing. Its update after one changed file deletes and inserts that
  file's row in one transaction (what an application that knows which file
  changed does; tulm finds out by itself).

Rows: the corpus; the corpus ten times (files repeated under new names);
re-runs with nothing changed and with one changed file; one large file.

With --rounds N, the corpus alone, N rounds of tulm then FTS5 (then tulm
from each --also package folder, through PYTHONPATH), one line per round and
the medians: where the machine's speed moves from minute to minute, the
spread of the ratio says more than one pair of children.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

FTS5_BUILD = r"""
import os, sqlite3, sys
corpus, db = sys.argv[1], sys.argv[2]
con = sqlite3.connect(db)
con.execute("CREATE VIRTUAL TABLE docs USING fts5(path UNINDEXED, body, tokenize='unicode61', detail=full)")
con.execute("BEGIN")
for folder, dirs, files in os.walk(corpus):
    dirs.sort()
    for name in sorted(files):
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            body = f.read().decode("utf-8", errors="replace")
        con.execute("INSERT INTO docs(path, body) VALUES (?, ?)", (os.path.relpath(path, corpus), body))
con.execute("COMMIT")
con.close()
"""

FTS5_UPDATE = r"""
import sqlite3, sys
db, rel, path = sys.argv[1], sys.argv[2], sys.argv[3]
con = sqlite3.connect(db)
con.execute("BEGIN")
con.execute("DELETE FROM docs WHERE path = ?", (rel,))
with open(path, "rb") as f:
    con.execute("INSERT INTO docs(path, body) VALUES (?, ?)", (rel, f.read().decode("utf-8", errors="replace")))
con.execute("COMMIT")
con.close()
"""


def measure(args: list[str], env: dict[str, str] | None = None) -> tuple[float, int]:
    """Runs a child process; (wall seconds, peak resident memory in bytes)."""
    start = time.perf_counter()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode() if proc.stderr else ""
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"failed: {' '.join(args)}\n{err}")
    return wall, usage.ru_maxrss * 1024


def compile_package(pkg: Path | None) -> None:
    """Compiles the bytecode of the tulm package in the folder `pkg` (None:
    the one this interpreter imports) where it may write; what is up to date
    stays (an installed package has its bytecode already)."""
    env = dict(os.environ)
    if pkg is not None:
        env["PYTHONPATH"] = str(pkg)
    folder = subprocess.run([sys.executable, "-c", "import os, tulm; print(os.path.dirname(tulm.__file__))"],
                            env=env, check=True, capture_output=True, text=True).stdout.strip()
    subprocess.run([sys.executable, "-m", "compileall", "-q", folder], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def size_of(path: Path) -> int:
    if path.is_file():
        return path.stat().st_size
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file())


def corpus_size(path: Path) -> tuple[int, int]:
    files = [p for p in path.rglob("*") if p.is_file()]
    return len(files), sum(p.stat().st_size for p in files)


def tulm_args(corpus: Path, out: Path) -> list[str]:
    return [sys.executable, "-m", "tulm", "index", str(corpus), "--out", str(out), "--quiet"]


def tulm_index(corpus: Path, out: Path) -> tuple[float, int]:
    return measure(tulm_args(corpus, out))


def fts5_build(corpus: Path, db: Path) -> tuple[float, int]:
    db.unlink(missing_ok=True)
    return measure([sys.executable, "-c", FTS5_BUILD, str(corpus), str(db)])


def row(name: str, tulm: tuple[float, int, int], fts: tuple[float, int, int] | None) -> str:
    tw, tm, ts = tulm
    mib = 1 << 20
    if fts is None:
        return f"| {name} | {tw:.2f} s | — | — | {tm / mib:.0f} MiB | — | {ts / 1e6:.1f} MB | — | — |"
    fw, fm, fs = fts
    return (
        f"| {name} | {tw:.2f} s | {fw:.2f} s | **{fw / tw:.2f}** | {tm / mib:.0f} MiB | {fm / mib:.0f} MiB "
        f"| {ts / 1e6:.1f} MB | {fs / 1e6:.1f} MB | {ts / fs:.2f} |"
    )


def scaled_corpus(corpus: Path, work: Path, scale: int) -> Path:
    target = work / f"corpus-x{scale}"
    if target.exists():
        return target
    for copy in range(scale):
        shutil.copytree(corpus, target / f"copy{copy:02}")
    return target


def big_file(work: Path, corpus: Path, megabytes: int) -> Path:
    target = work / "big"
    path = target / "big.txt"
    if path.exists() and path.stat().st_size >= megabytes * 10**6:
        return target
    target.mkdir(parents=True, exist_ok=True)
    with path.open("wb") as out:
        written = 0
        while written < megabytes * 10**6:
            for source in sorted(corpus.rglob("*.txt")):
                data = source.read_bytes()
                out.write(data)
                written += len(data)
                if written >= megabytes * 10**6:
                    break
    return target


def rounds(corpus: Path, work: Path, count: int, also: list[Path]) -> None:
    """The corpus row alone, `count` times: tulm, FTS5, then each other tulm."""
    for path in also:
        compile_package(path)
    names = ["tulm", "FTS5"] + [f"tulm ({path})" for path in also]
    times: dict[str, list[float]] = {name: [] for name in names}
    index, db = work / "tulm-rounds", work / "fts5-rounds.db"
    for number in range(1, count + 1):
        shutil.rmtree(index, ignore_errors=True)
        times["tulm"].append(tulm_index(corpus, index)[0])
        times["FTS5"].append(fts5_build(corpus, db)[0])
        for path in also:
            shutil.rmtree(index, ignore_errors=True)
            env = dict(os.environ, PYTHONPATH=str(path))
            times[f"tulm ({path})"].append(measure(tulm_args(corpus, index), env)[0])
        fts5 = times["FTS5"][-1]
        print(f"round {number}: " + ", ".join(f"{name} {times[name][-1]:.2f} s" for name in names)
              + "; FTS5 / tulm " + ", ".join(f"{fts5 / times[name][-1]:.2f}" for name in names if name != "FTS5"), flush=True)
    for name in names:
        print(f"{name}: median {statistics.median(times[name]):.2f} s, least {min(times[name]):.2f} s")
    for name in names:
        if name != "FTS5":
            ratios = [f / t for f, t in zip(times["FTS5"], times[name])]
            print(f"FTS5 / {name}: median {statistics.median(ratios):.2f}, from {min(ratios):.2f} to {max(ratios):.2f}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, required=True)
    parser.add_argument("--work", type=Path, default=Path("/tmp/tulm-index-bench"))
    parser.add_argument("--scale", type=int, default=10)
    parser.add_argument("--big-mb", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=0, help="the corpus alone, this many rounds")
    parser.add_argument("--also", type=Path, action="append", default=[],
                        help="with --rounds: the tulm package folder of another build, run in each round too")
    args = parser.parse_args()
    work: Path = args.work
    work.mkdir(parents=True, exist_ok=True)
    compile_package(None)
    if args.rounds > 0:
        rounds(args.corpus, work, args.rounds, args.also)
        return 0
    import sqlite3

    import tulm

    print(f"python {sys.version.split()[0]}, sqlite {sqlite3.sqlite_version}, tulm from {Path(tulm.__file__).parent}")
    print()
    print("| workload | tulm | FTS5 | FTS5 time / tulm time | tulm peak | FTS5 peak | tulm index | FTS5 index | size ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")

    def both(name: str, corpus: Path, key: str) -> tuple[Path, Path]:
        index, db = work / f"tulm-{key}", work / f"fts5-{key}.db"
        shutil.rmtree(index, ignore_errors=True)
        t = tulm_index(corpus, index)
        f = fts5_build(corpus, db)
        files, size = corpus_size(corpus)
        print(row(f"{name}: {files} files, {size / 1e6:.1f} MB", (*t, size_of(index)), (*f, size_of(db))), flush=True)
        return index, db

    index, db = both("corpus", args.corpus, "x1")

    # Re-runs: nothing changed, then one file changed (appended a line).
    t = tulm_index(args.corpus, index)
    print(row("re-run, nothing changed (FTS5: nothing to do)", (*t, size_of(index)), None))
    victim = sorted(args.corpus.rglob("*.txt"))[len(list(args.corpus.rglob("*.txt"))) // 2]
    original = victim.read_bytes()
    try:
        victim.write_bytes(original + b"\nOne more line about a zebra crossing.\n")
        t = tulm_index(args.corpus, index)
        f = measure([sys.executable, "-c", FTS5_UPDATE, str(db), str(victim.relative_to(args.corpus)), str(victim)])
        print(row(f"re-run after one changed file ({victim.name})", (*t, size_of(index)), (*f, size_of(db))))
    finally:
        victim.write_bytes(original)
        tulm_index(args.corpus, index)

    if args.scale > 1:
        both(f"corpus x{args.scale}", scaled_corpus(args.corpus, work, args.scale), f"x{args.scale}")
    if args.big_mb > 0:
        both(f"one file of {args.big_mb} MB", big_file(work, args.corpus, args.big_mb), "big")
    return 0


if __name__ == "__main__":
    sys.exit(main())
