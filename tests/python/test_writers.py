"""Writers: one per file, and never harmful to a file they cannot open.

Every kind of writer locks its file: a writer in another process is refused
at once with TulmWriterLockError (a TulmError), readers are never refused, a
killed writer's lock goes with its process, and reopening by reassignment in
one process hands the file to the new object, after which the earlier object
cannot write.

A writer creates its file only when there is none: when the opening of an
existing file for reading and writing fails, for whatever reason (strace
makes it fail with a chosen error), the writer is refused with the open error
and the file stays as it was.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from tulm import _native

I = _native.Identification  # noqa: E741


def _term_def(n: int) -> list[_native.TermCG]:
    group = _native.TermCG(1, n)
    group.documents = [_native.Document(n, 1)]
    return [group]


def _local_def(n: int) -> list[_native.Term]:
    term = _native.Term(n, 1)
    term.localisation = [_native.Localisation(n, 3)]
    return [term]


# kind: (extension of the locked file, opener(base, is_writer), update number n of an open writer)
KINDS: dict[str, tuple[str, Callable[[str, bool], Any], Callable[[Any, int], Any]]] = {
    "lexicon index": (".tulmlexiconindex", lambda b, w: _native.TulmLexiconIndex(b, w, True, 16, 8),
                      lambda o, n: o.add_word([f"w{n}", "x"])),
    "retro lexicon": (".tulmretrolexicon", lambda b, w: _native.TulmRetrolexicon(b, w, I(), 8),
                      lambda o, n: o.add_retro_words([_native.RetroWord(n, f"w{n}")], I(n, 1))),
    "term index": (".tulmtermindex", lambda b, w: _native.TulmTermIndex(b, w, I(), 1, 8),
                   lambda o, n: o.set_term_def(n, _term_def(n), I(), [n])),
    "local index": (".tulmlocalindex", lambda b, w: _native.TulmLocalIndex(b, w, I(), 8),
                    lambda o, n: o.set_local_def(n, _local_def(n), I())),
    "lexicon file": (".tulmlexicon", lambda b, w: _native.TulmLexicon(b + ".tulmlexicon", w),
                     lambda o, n: o.add_word([f"w{n}", "x"])),
}

ELSEWHERE = "WriterLockException: file open for writing elsewhere: "
REPLACED = "WriterLockException: writer replaced by a newer writer of the same file: "

# Another process: tries a writer of `kind` on `base`, prints the error (or
# "opened"), then opens a reader; with `then_write`, writes through the writer.
CHILD = """
import sys
sys.path.insert(0, {tests!r})
from test_writers import KINDS
from tulm import _native
extension, open_, write = KINDS[{kind!r}]
try:
    writer = open_({base!r}, True)
    print("opened")
    if {then_write!r}:
        write(writer, 2)
except _native.TulmWriterLockError as error:
    print(type(error).__name__, isinstance(error, _native.TulmError), error)
open_({base!r}, False)
print("reader opened")
"""


def other_process(base: str, kind: str, then_write: bool = False) -> list[str]:
    code = CHILD.format(tests=str(Path(__file__).parent), base=base, kind=kind, then_write=then_write)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def folder_bytes(folder: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


def test_the_lock_error_is_a_tulm_error() -> None:
    assert issubclass(_native.TulmWriterLockError, _native.TulmError)
    assert _native.TulmWriterLockError.__module__ == "tulm._native"


@pytest.mark.parametrize("kind", KINDS)
def test_a_writer_in_another_process_is_refused_and_a_reader_is_not(tmp_path: Path, kind: str) -> None:
    extension, open_, write = KINDS[kind]
    base = str(tmp_path / "set")
    writer = open_(base, True)
    write(writer, 1)
    before = folder_bytes(tmp_path)
    assert other_process(base, kind, then_write=True) == [f"TulmWriterLockError True {ELSEWHERE}{base}{extension}", "reader opened"]
    assert folder_bytes(tmp_path) == before

    del writer
    assert other_process(base, kind, then_write=True) == ["opened", "reader opened"]
    assert folder_bytes(tmp_path) != before


@pytest.mark.parametrize("kind", KINDS)
def test_a_killed_writers_lock_goes_with_its_process(tmp_path: Path, kind: str) -> None:
    extension, open_, write = KINDS[kind]
    base = str(tmp_path / "set")
    code = (  # the child creates the file and holds it
        f"import sys, time\nsys.path.insert(0, {str(Path(__file__).parent)!r})\n"
        f"from test_writers import KINDS\nextension, open_, write = KINDS[{kind!r}]\n"
        f"w = open_({base!r}, True)\nwrite(w, 1)\nprint('ready', flush=True)\ntime.sleep(60)\n"
    )
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout is not None and child.stdout.readline() == "ready\n"
        with pytest.raises(_native.TulmWriterLockError) as refused:
            open_(base, True)
        assert str(refused.value) == f"{ELSEWHERE}{base}{extension}"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert child.returncode == -signal.SIGKILL
    writer = open_(base, True)
    write(writer, 2)


@pytest.mark.parametrize("kind", KINDS)
def test_reopening_by_reassignment_takes_the_file_over(tmp_path: Path, kind: str) -> None:
    extension, open_, write = KINDS[kind]
    base = str(tmp_path / "set")
    w = open_(base, True)
    write(w, 1)
    earlier = w
    w = open_(base, True)  # evaluated while `earlier` (and `w`) still hold the first writer
    write(w, 2)
    before = folder_bytes(tmp_path)
    with pytest.raises(_native.TulmWriterLockError) as refused:
        write(earlier, 3)
    assert str(refused.value) == f"{REPLACED}{base}{extension}"
    assert folder_bytes(tmp_path) == before

    # A reader beside the writer, in the same process, takes nothing from it.
    reader = open_(base, False)
    del reader
    write(w, 3)
    assert folder_bytes(tmp_path) != before
    # The process still holds the file for the newest writer.
    assert other_process(base, kind)[0] == f"TulmWriterLockError True {ELSEWHERE}{base}{extension}"


def test_the_plain_reassignment_idiom_keeps_working(tmp_path: Path) -> None:
    base = str(tmp_path / "set")
    terms = _native.TulmTermIndex(base, True, I(), 1, 4)
    for n in range(1, 6):
        terms.set_term_def(n, _term_def(n), I(), [n])
        terms = _native.TulmTermIndex(base, True, I(), 1, 4)
    assert [len(terms.get_term_def(n) or []) for n in range(1, 6)] == [1] * 5
    assert terms.get_specific_words() == [5]
    terms.set_term_def(6, _term_def(6), I(), [6])
    assert terms.get_specific_words() == [6]


# ---------------------------------------------------------------- a failed opening

STRACE = shutil.which("strace")
OPENER = """
import sys
sys.path.insert(0, {tests!r})
from test_writers import KINDS
from tulm import _native
try:
    KINDS[{kind!r}][1]({base!r}, True)
    print("opened")
except _native.TulmError as error:
    print(error)
"""
# No right to read, a read-only file system, a folder, too many open files, a disk error.
OPEN_ERRORS = ["EACCES", "EROFS", "EISDIR", "EMFILE", "EIO"]


@pytest.mark.skipif(STRACE is None, reason="strace is needed to make an opening fail")
@pytest.mark.parametrize("kind", KINDS)
def test_a_writer_whose_opening_fails_leaves_the_file_as_it_was(tmp_path: Path, kind: str) -> None:
    assert STRACE is not None
    extension, open_, write = KINDS[kind]
    base = str(tmp_path / "set")
    write(open_(base, True), 1)
    path = base + extension
    expected = f"Tulm Lexicon error: {path}" if kind == "lexicon file" else f"OpenFileException: TulmPadFile::TulmPadFile open error {path}"
    before = folder_bytes(tmp_path)
    for error in OPEN_ERRORS:
        done = subprocess.run(
            [STRACE, "-qq", "-o", os.devnull, "-P", path, "-e", "trace=open,openat",
             "-e", f"inject=open,openat:error={error}:when=1",
             sys.executable, "-c", OPENER.format(tests=str(Path(__file__).parent), base=base, kind=kind)],
            capture_output=True, text=True, timeout=60,
        )
        assert (error, done.stdout.strip()) == (error, expected), done.stderr
        assert folder_bytes(tmp_path) == before, error
