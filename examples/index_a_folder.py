"""Index the text files of a folder with tulm.Index, then search it.

    python3 examples/index_a_folder.py NOTES_DIR INDEX_DIR 'query "a phrase"'

Every *.txt file under NOTES_DIR becomes a document; the index folder is the
one `tulm index` would write, so `tulm search INDEX_DIR ...` reads it too.
"""

import sys
from pathlib import Path

import tulm


def main(notes: Path, out: Path, query: str) -> None:
    files = sorted(notes.rglob("*.txt"))
    with tulm.Index(out, "w") as index:
        index.add_many((number, path.read_text(encoding="utf-8"), path.resolve())
                       for number, path in enumerate(files, start=1))
    print(f"indexed {len(files)} files into {out}")

    with tulm.Index(out) as index:
        for hit in index.search(query, limit=5):
            passage = hit.passage.marked() if hit.passage else ""
            print(f"{hit.score:6.3f}  {Path(hit.path).name if hit.path else hit.doc_id}: {passage}")


if __name__ == "__main__":
    main(Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3])
