"""The pending file ``tulm.pending`` and the commit file ``tulm.commit``.

``tulm.Index`` in mode "w" writes nothing into the index files before
``commit()``: every ``add`` and ``remove`` is appended to the pending file
(``_native.PendingFile``), and the index files, which readers read, stay at
the last commit. ``commit()`` syncs the pending file and writes the commit
file, which decides the commit, and only then changes the index files; once
they and the commit log (``tulm.commitlog``) are written, both files are
removed. A writer killed before the commit file leaves changes nobody
acknowledged: the next writer discards them. One killed after it leaves a
commit that the next writer (or the next reader, when no writer holds the
folder) writes again from the pending file, whatever part of it had reached
the index files: the commit file names what the committed documents held
before (their terms and occurrences), which the index files may no longer
show.

The layout of both files is drawn beside their one codec, in
documents/PendingFile.h; this module adds what the folder does around them.
"""

from __future__ import annotations

import os
from pathlib import Path

from tulm import _native
from tulm.paths import native_path

Commit = _native.PendingCommit


def write_commit(path: Path, record: Commit, durable: bool) -> None:
    """Writes a commit file in one write (a file cut short reads as no
    commit, which is what it is until its sync returns); one sync of the
    folder then makes its name and the pending file's durable."""
    _native.PendingFile.write_commit(native_path(path), record, durable)
    if durable:
        sync_folder(path.parent)


def read_commit(path: Path) -> Commit | None:
    """The commit record of a commit file, None when there is none whole."""
    return _native.PendingFile.read_commit(native_path(path))


def remove(path: Path) -> None:
    try:
        path.unlink()
    except FileNotFoundError:
        pass


def sync_folder(folder: Path) -> None:
    """Makes the creations, renames and removals in ``folder`` durable."""
    handle = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(handle)
    finally:
        os.close(handle)
