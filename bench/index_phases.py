"""Where `tulm index` spends a run: each phase's wall time, CPU time (user
and system), and minor page faults, medians of several runs.

    python3 bench/index_phases.py --corpus /tmp/mancorpus [--runs 8] [--also build-OLD/pkg ...]

(with `tulm` importable: installed, or `PYTHONPATH=build-NAME/pkg`).

Each run is a child process of its own that calls `tulm.indexing.build_index`
on the corpus into a fresh folder, the phases told apart by the progress
bars the library opens and closes: counting the collocations; planning and
selecting the collocations ("gap"); indexing the documents; the term index
(merging the postings and writing the lexicon batch, then the terms); and
the bookkeeping after it. The process's start and the listing of the corpus
come before the first phase and are not counted. With --also, the runs of
each package folder (through PYTHONPATH) alternate with this one's.

What a phase takes on both processors shows as CPU time above its wall time.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

CHILD = r"""
import json, resource, shutil, sys, time
from pathlib import Path
import tulm.indexing as indexing

def now():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return [time.perf_counter(), r.ru_utime + r.ru_stime, r.ru_stime, r.ru_minflt]

marks = []
class Bar:
    def __init__(self, desc, total): marks.append(now())
    def update(self, n): pass
    def close(self): marks.append(now())
out = Path(sys.argv[2])
shutil.rmtree(out, ignore_errors=True)
indexing.build_index(Path(sys.argv[1]), out, indexing.IndexOptions(), progress=lambda desc, total: Bar(desc, total))
marks.append(now())
print(json.dumps(marks))
"""

# Phases as pairs of marks: the bars open and close in turn (collocations,
# indexing, term index), and the last mark is the end of build_index.
PHASES = [("collocations", 0, 1), ("gap", 1, 2), ("indexing", 2, 3), ("term index", 3, 5), ("after", 5, 6),
          ("whole", 0, 6)]


def run_once(pkg: str | None, corpus: Path, out: Path) -> list[list[float]]:
    env = dict(os.environ)
    if pkg is not None:
        env["PYTHONPATH"] = pkg
    done = subprocess.run([sys.executable, "-c", CHILD, str(corpus), str(out)], env=env, capture_output=True,
                          text=True, check=True)
    marks = json.loads(done.stdout)
    if len(marks) != 7:
        raise SystemExit(f"expected 7 marks (a run that learns collocations), got {len(marks)}")
    return marks


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", type=Path, required=True)
    parser.add_argument("--work", type=Path, default=Path("/tmp/tulm-phases"))
    parser.add_argument("--runs", type=int, default=8)
    parser.add_argument("--also", nargs="*", default=[], help="package folders of other builds, run in turn")
    args = parser.parse_args()
    builds: list[str | None] = [None, *args.also]
    runs: dict[str | None, list[list[list[float]]]] = {b: [] for b in builds}
    for _ in range(args.runs):
        for build in builds:
            runs[build].append(run_once(build, args.corpus, args.work / "index"))
    for build in builds:
        print(f"{build or 'this build'}: medians of {args.runs} runs")
        print(f"  {'phase':12s} {'wall s':>7s} {'CPU s':>7s} {'system s':>9s} {'faults':>8s}")
        for name, a, b in PHASES:
            def median(k: int) -> float:
                return statistics.median(r[b][k] - r[a][k] for r in runs[build])
            print(f"  {name:12s} {median(0):7.3f} {median(1):7.3f} {median(2):9.3f} {median(3):8.0f}")


if __name__ == "__main__":
    main()
