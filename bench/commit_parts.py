"""Where a one-document commit's time goes, part by part.

    PYTHONPATH=build-NAME/pkg python3 bench/commit_parts.py FOLDER DOC_ID

Opens a writer on FOLDER (an index built before, e.g. by bench/library_bench.py
or a loop of add_many), adds document DOC_ID, commits, and prints the time of
the writer's and the pipeline's calls on the way (wrapped, so each figure
includes what it calls). Run it on a copy: the folder gains the document.
"""

from __future__ import annotations

import collections
import sys
import time
from typing import Any

import tulm
from tulm import _native, indexfolder, writer

SPENT: collections.Counter[str] = collections.Counter()


def timed(owner: Any, name: str) -> None:
    original = getattr(owner, name)

    def call(*args: Any, **kwargs: Any) -> Any:
        start = time.perf_counter()
        try:
            return original(*args, **kwargs)
        finally:
            SPENT[f"{getattr(owner, '__name__', owner)}.{name}"] += time.perf_counter() - start

    setattr(owner, name, call)


def main() -> None:
    folder, doc_id = sys.argv[1], int(sys.argv[2])
    for name in ("index_pending", "start_terms", "write_terms", "finish", "previous"):
        timed(_native.IndexingPipeline, name)
    timed(writer, "sync_index_files")
    for name in ("_publish", "_apply", "recover", "_load", "_read_lengths"):
        timed(writer.FolderWriter, name)
    timed(indexfolder.IndexFolder, "read_state")
    start = time.perf_counter()
    index = tulm.Index(folder, "w")
    opened = time.perf_counter()
    index.add(doc_id, "one more document about cats")
    index.commit()
    committed = time.perf_counter()
    index.close()
    print(f"open {1000 * (opened - start):.1f} ms, add + commit {1000 * (committed - opened):.1f} ms")
    for name, seconds in SPENT.most_common():
        print(f"  {name:40s} {1000 * seconds:8.1f} ms")


if __name__ == "__main__":
    main()
