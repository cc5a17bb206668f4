"""The indexing pipeline's cost per short document.

    PYTHONPATH=BUILD/pkg python3 bench/pipeline_small_docs.py [--docs 100000] [--batch 4096]
        [--threads 0] [--repeat 3] [--keep FOLDER] [--strace]

Builds a native IndexingPipeline on a new temporary folder as a commit of
tulm.Index does for a new folder (the folder's file options, full=True) and
hands it the short texts of the workload in batches of `--batch` text tasks,
as the commit does. Reports the time of the index() calls per document (the
best of `--repeat` runs, each on a new folder), the processor time the whole
process spent in them (every thread; what counts when other work shares the
machine), and the time of finish() (the term index and the trailers) apart.

--keep leaves the files of the last run in FOLDER (to compare the bytes two
builds write). --strace runs once more under `strace -f -c` and prints the
system calls of the whole process (import and set-up included).
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def texts(count: int) -> list[str]:
    return [f"document {i} about cats and dogs number {i % 97} word{i % 1013} see also item{i % 10007}"
            for i in range(count)]


def options(base: str, folder: str, threads: int):
    from tulm import _native
    from tulm.index import DEFAULT_BUDGET
    from tulm.indexfolder import LEXICON_KEYS, LOCAL_BLOCK, RETRO_BLOCK, SPECIFICS_NUMBER, TERM_BLOCK_MIN

    native = _native.IndexingOptions()
    native.base = base
    native.temp_parent = folder
    native.memory_budget = DEFAULT_BUDGET
    native.threads = threads
    native.full = True
    native.compounds = []
    native.collocations = []
    native.lexicon_keys = LEXICON_KEYS
    native.retro_block = RETRO_BLOCK
    native.term_block_min = TERM_BLOCK_MIN
    native.local_block = LOCAL_BLOCK
    native.specifics_number = SPECIFICS_NUMBER
    native.read_previous = True
    return native


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def run_once(folder: str, docs: list[str], batch: int, threads: int) -> tuple[float, float, float]:
    """Seconds in index(), processor seconds in index(), seconds in finish()."""
    from tulm import _native

    pipeline = _native.IndexingPipeline(options(os.path.join(folder, "tulm"), folder, threads))
    indexing = processor = 0.0
    for start in range(0, len(docs), batch):
        tasks = [_native.IndexTask.text(text, [start + k + 1], True)
                 for k, text in enumerate(docs[start:start + batch])]
        began, began_cpu = time.perf_counter(), cpu_seconds()
        outcomes = pipeline.index(tasks)
        indexing += time.perf_counter() - began
        processor += cpu_seconds() - began_cpu
        if any(outcome.status != "indexed" for outcome in outcomes):
            raise SystemExit("a document was not indexed")
    began = time.perf_counter()
    pipeline.finish()
    return indexing, processor, time.perf_counter() - began


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--batch", type=int, default=4096)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", help="leave the files of the last run in this folder")
    parser.add_argument("--strace", action="store_true", help="count the system calls of one more run")
    parser.add_argument("--once", action="store_true", help=argparse.SUPPRESS)  # the run strace follows
    args = parser.parse_args()
    docs = texts(args.docs)

    if args.once:
        with tempfile.TemporaryDirectory() as folder:
            run_once(folder, docs, args.batch, args.threads)
        return

    best_index = best_cpu = best_finish = float("inf")
    for _ in range(args.repeat):
        with tempfile.TemporaryDirectory() as folder:
            indexing, processor, finishing = run_once(folder, docs, args.batch, args.threads)
            best_index, best_cpu = min(best_index, indexing), min(best_cpu, processor)
            best_finish = min(best_finish, finishing)
            if args.keep:
                shutil.rmtree(args.keep, ignore_errors=True)
                shutil.copytree(folder, args.keep)
    print(f"{args.docs} documents in batches of {args.batch}, threads={args.threads}: "
          f"index() {best_index:.3f} s ({best_index / args.docs * 1e6:.2f} us a document; processor "
          f"{best_cpu / args.docs * 1e6:.2f} us a document), finish() {best_finish:.3f} s (best of {args.repeat})")

    if args.strace:
        command = ["strace", "-f", "-c", "-o", "/dev/stderr", sys.executable, os.path.abspath(__file__), "--once",
                   "--docs", str(args.docs), "--batch", str(args.batch), "--threads", str(args.threads)]
        result = subprocess.run(command, capture_output=True, text=True)
        print(result.stderr)


if __name__ == "__main__":
    main()
