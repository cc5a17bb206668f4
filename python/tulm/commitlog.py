"""The commit log ``docs.log``: the commits of ``tulm.Index`` since ``docs.json``
was last written whole.

Rewriting the whole document table at every commit costs what the index
holds; a commit appends what it changed instead, and the table is written
whole again (``docs.json``, then the log removed) only once the log has grown
past the table, so that a commit costs what it changed, amortised. Each commit
appends two lines of JSON, each ended by a newline:

    {"delta": G, "documents": {"ID": "PATH", ...}, "spans": [[FIRST, LAST], ...],
     "removed": [ID, ...]}
    {"commit": G, "identification": [WORDS, TIME], "terms": T,
     "next_document": N, "document_count": D, "path_count": P}

Each line ends with its seal, a member "digest" (tulm.seal) that readers
ignore and the integrity check verifies. G is the generation the commit makes (one more than the one before it),
"documents" the documents it added or replaced with their paths ("" for a
document without a file), "spans" (absent when empty; logs of earlier
versions have none) more of them without a file, as ascending ranges of
identifiers, so that a bulk load costs a line of a few bytes, "removed"
those it erased; the ranges of a commit hold no more documents than its
commit line counts, or the log is damaged. The commit line gives
the folder's state after it. The commit line, synced, is what makes the
commit: a delta line without its commit line, or a line cut short, is no
commit, and the next writer cuts the log back to the last commit line before
it appends. Lines of a generation that ``docs.json`` already holds are
skipped (a writer killed between writing ``docs.json`` and removing the log).
A reader reads the last commit line only (see ``tail``).
"""

from __future__ import annotations

import json
import os
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO, Iterator

from tulm import seal

TAIL_BYTES = 1 << 16  # read from the end at first; more when a delta line is longer


@dataclass(frozen=True, slots=True)
class CommitLine:
    generation: int
    identification: tuple[int, int]
    terms: int
    next_document: int
    document_count: int
    path_count: int

    def to_json(self) -> dict[str, Any]:
        return {"commit": self.generation, "identification": list(self.identification), "terms": self.terms,
                "next_document": self.next_document, "document_count": self.document_count,
                "path_count": self.path_count}

    @classmethod
    def from_json(cls, data: Any) -> CommitLine:
        words, time = data["identification"]
        return cls(int(data["commit"]), (int(words), int(time)), int(data["terms"]), int(data["next_document"]),
                   int(data["document_count"]), int(data["path_count"]))


@dataclass(frozen=True, slots=True)
class Delta:
    generation: int
    documents: dict[int, str]
    removed: list[int]
    spans: tuple[tuple[int, int], ...] = ()  # more documents added, without a path: (first, last)

    def to_json(self) -> dict[str, Any]:
        data: dict[str, Any] = {"delta": self.generation,
                                "documents": {str(k): v for k, v in self.documents.items()}}
        if self.spans:
            data["spans"] = [list(span) for span in self.spans]
        data["removed"] = self.removed
        return data

    @property
    def span_documents(self) -> int:
        return sum(last - first + 1 for first, last in self.spans)

    def added(self) -> Iterator[tuple[int, str]]:
        """Every document the commit added or replaced, with its path."""
        for first, last in self.spans:
            for doc_id in range(first, last + 1):
                yield doc_id, ""
        yield from self.documents.items()

    @classmethod
    def from_json(cls, data: Any) -> Delta:
        from tulm.indexfolder import document_id, document_path

        documents, removed = data["documents"], data["removed"]
        if not isinstance(documents, dict) or not isinstance(removed, list):
            raise ValueError("a delta's documents are an object, its removed documents a list")
        spans: list[tuple[int, int]] = []
        for first, last in data.get("spans", []):
            first, last = document_id(first), document_id(last)
            if first > last or (spans and first <= spans[-1][1]):
                raise ValueError("ranges of documents out of order")
            spans.append((first, last))
        return cls(int(data["delta"]), {document_id(k): document_path(v) for k, v in documents.items()},
                   [document_id(i) for i in removed], tuple(spans))


def _line(data: dict[str, Any]) -> bytes:
    """One line of the log, sealed (tulm.seal: the integrity check verifies it)."""
    text = seal.sealed(json.dumps(data, separators=(",", ":"), ensure_ascii=False))
    return (text + "\n").encode("utf-8", "surrogateescape")


def _parse(line: bytes) -> Any:
    """The JSON object of a whole line, None for anything else."""
    try:
        data = json.loads(line.decode("utf-8", "surrogateescape"))
    except ValueError:
        return None
    return data if isinstance(data, dict) else None


def _open(path: Path) -> BinaryIO | None:
    """The log open for reading, None when there is none; ValueError for one
    that is no regular file (a FIFO would block the opening)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise ValueError(f"{path.name} is not a regular file")
    return os.fdopen(fd, "rb")


def tail(path: Path) -> tuple[CommitLine | None, int]:
    """The last commit line of the log and the offset just past it (0, with
    None, when the log is missing or holds no commit)."""
    handle = _open(path)
    if handle is None:
        return None, 0
    with handle:
        size = os.fstat(handle.fileno()).st_size
        window = TAIL_BYTES
        while True:
            start = max(0, size - window)
            handle.seek(start)
            chunk = handle.read(size - start)
            pieces = chunk.split(b"\n")[:-1]  # the last piece has no newline: cut short, or empty
            found: list[tuple[bytes, int]] = []  # whole lines and the offset past their newline
            at = start
            for index, piece in enumerate(pieces):
                at += len(piece) + 1
                if index > 0 or start == 0:  # the window may cut the first one
                    found.append((piece, at))
            for line, end in reversed(found):
                data = _parse(line)
                if data is not None and "commit" in data:
                    try:
                        return CommitLine.from_json(data), end
                    except (KeyError, TypeError, ValueError):
                        pass
            if start == 0:
                return None, 0
            window *= 4


def commits(path: Path, after: int) -> Iterator[tuple[Delta, CommitLine]]:
    """Every commit of the log past generation ``after``, in order: its delta
    and its commit line. A last line cut short, or a delta without its commit
    line at the end, is no commit; any other line that does not fit is
    damage (ValueError naming the line)."""
    handle = _open(path)
    if handle is None:
        return
    with handle:
        delta: Delta | None = None
        for number, line in enumerate(handle, start=1):
            if not line.endswith(b"\n"):
                return
            data = _parse(line)
            try:
                if data is None:
                    raise ValueError("not a JSON object")
                if "delta" in data:
                    if delta is not None:
                        raise ValueError("a delta without its commit line")
                    delta = Delta.from_json(data)
                    continue
                commit = CommitLine.from_json(data)
                if delta is None or delta.generation != commit.generation:
                    raise ValueError("a commit line without its delta")
                if delta.span_documents > commit.document_count:
                    raise ValueError("more documents in ranges than the commit counts")
            except (KeyError, TypeError, ValueError) as error:
                raise ValueError(f"{path.name}, line {number}: {error}") from None
            if commit.generation > after:
                yield delta, commit
            delta = None


def append(path: Path, delta: Delta, commit: CommitLine, durable: bool) -> int:
    """Appends one commit after the last whole commit of the log (what follows
    it, a commit cut short, is cut off first); returns the log's new size."""
    _, end = tail(path)
    flags = os.O_WRONLY | os.O_CREAT
    handle = os.open(path, flags, 0o666)
    try:
        os.ftruncate(handle, end)
        os.lseek(handle, end, os.SEEK_SET)
        # The delta reaches the disk before the commit line that makes it count.
        at = end
        for data in (_line(delta.to_json()), _line(commit.to_json())):
            view = memoryview(data)
            while view:
                view = view[os.write(handle, view):]
            at += len(data)
            if durable:
                os.fdatasync(handle)
        return at
    finally:
        os.close(handle)
