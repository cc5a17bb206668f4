"""`tulm demo`: the whole tool on a corpus that every Python carries.

The interpreter ships its documentation topics (the texts behind
``help("topic")``) as the dict ``pydoc_data.topics.topics``. The demo writes
each topic as a text file of a corpus folder, indexes the folder, runs a few
searches and inspects the index files, printing each step as the matching
command would. Where an interpreter was installed without ``pydoc_data``, the
docstrings of the built-in functions and classes stand in for the topics.
"""

from __future__ import annotations

import builtins
import platform
import re
import shlex
import tempfile
from pathlib import Path

from tulm.extensions import TERM_INDEX
from tulm.index import Index
from tulm.indexfolder import IndexFolder
from tulm.indexing import Progress, build_index, no_progress
from tulm.inspection import inspect_file, inspect_folder, render
from tulm.search import query_of_words
from tulm.cli.render import index_summary, query_result

SEARCHES = [["class", "method"], ["exception"], ["list comprehensions"], ["generator", "yield", "return"]]


def corpus_texts() -> tuple[str, dict[str, str]]:
    """(description, name -> text) of the interpreter's own documentation."""
    try:
        from pydoc_data.topics import topics

        if topics:
            return "documentation topics (pydoc_data.topics)", dict(topics)
    except ImportError:
        pass
    docs = {
        name: obj.__doc__
        for name, obj in vars(builtins).items()
        if not name.startswith("_") and isinstance(getattr(obj, "__doc__", None), str)
    }
    return "built-in docstrings (pydoc_data is missing)", docs


def write_corpus(folder: Path, texts: dict[str, str]) -> int:
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in texts.items():
        (folder / (re.sub(r"[^\w.-]", "_", name) + ".txt")).write_text(text, encoding="utf-8")
    return len(texts)


def _step(title: str) -> None:
    print(f"\n== {title}")


def demo_in(work: Path, progress: Progress = no_progress) -> None:
    corpus, index = work / "corpus", work / "index"
    what, texts = corpus_texts()
    _step(f"writing the {what} of Python {platform.python_version()} into a corpus")
    print(f"{write_corpus(corpus, texts)} files in {corpus}")

    _step(f"$ tulm index {shlex.quote(str(corpus))} --out {shlex.quote(str(index))}")
    print(index_summary(build_index(corpus, index, progress=progress), corpus, index))

    with Index(index) as opened:
        for words in SEARCHES:
            _step(f"$ tulm search {shlex.quote(str(index))} {shlex.join(words)} --limit 3")
            print(query_result(opened.query(query_of_words(words), 3)))

    term_file = IndexFolder(index).file(TERM_INDEX)
    _step(f"$ tulm inspect {shlex.quote(str(term_file))}")
    print(render(inspect_file(term_file)))

    _step(f"$ tulm inspect {shlex.quote(str(index))}   (do the files belong together?)")
    report = inspect_folder(index)
    words_nb, time = report["identification"]
    for file in report["files"]:
        print(f"{file['kind']:14} {file['file_size']:>9} bytes  {Path(file['file']).name}")
    print(f"all {len(report['files'])} files carry the identification {words_nb}/{time}")


def run_demo(folder: Path | None, progress: Progress = no_progress) -> int:
    if folder is not None:
        demo_in(folder, progress)
        print(f"\ndemo finished; its files are kept in {folder}")
        return 0
    with tempfile.TemporaryDirectory(prefix="tulm-demo-") as tmp:
        demo_in(Path(tmp), progress)
    print("\ndemo finished; its temporary folder was removed")
    return 0
