"""The pending file ``tulm.pending``: a writer's changes since the last commit,
then the commit being written.

``tulm.Index`` in mode "w" writes nothing into the index files before
``commit()``: every ``add`` and ``remove`` is appended here, and the index
files, which readers read, stay at the last commit. ``commit()`` appends a
commit record, syncs the file, and only then changes the index files; once
they and the commit log (``tulm.commitlog``) are written, the file is
removed. A writer killed before the commit record leaves changes nobody
acknowledged: the next writer discards them. One killed after it leaves a
commit that the next writer (or the next reader, when no writer holds the
folder) writes again from this file, whatever part of it had reached the
index files: the commit record names what the committed documents held
before (their terms and occurrences), which the index files may no longer
show.

Layout (integers little-endian):

    header   8 bytes  b"TULMPEND", then 4 bytes: format (1)
    record   4 bytes  n, the payload's length
             4 bytes  CRC-32 of the payload
             n bytes  payload, by its first byte:
               b"A"   add:    4 bytes document, 4 bytes path length p,
                              p bytes path (UTF-8, surrogates escaped),
                              the rest the text (UTF-8)
               b"R"   remove: 4 bytes document
               b"C"   commit: 8 bytes the generation it follows,
                              8 bytes occurrences, 4 bytes m,
                              m times 4 bytes: terms (ascending)

A record that is cut short or fails its CRC ends the file: what follows it
is not read. The codec below is the only reader and writer of the layout.
"""

from __future__ import annotations

import os
import struct
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO, Iterator

MAGIC = b"TULMPEND"
FORMAT = 1
_HEADER = MAGIC + struct.pack("<I", FORMAT)
_FRAME = struct.Struct("<II")
_DOC = struct.Struct("<I")
_ADD = struct.Struct("<cII")
_COMMIT = struct.Struct("<cQQI")
MAX_RECORD = 1 << 31  # a longer length is damage, not a record


@dataclass(frozen=True, slots=True)
class Add:
    doc_id: int
    path: str
    text: str


@dataclass(frozen=True, slots=True)
class Remove:
    doc_id: int


@dataclass(frozen=True, slots=True)
class Commit:
    generation: int  # the generation this commit follows
    terms: tuple[int, ...]  # what the committed documents it changes held
    occurrences: int


Record = Add | Remove | Commit


def encode(record: Record) -> bytes:
    if isinstance(record, Add):
        path = record.path.encode("utf-8", "surrogateescape")
        payload = _ADD.pack(b"A", record.doc_id, len(path)) + path + record.text.encode("utf-8")
    elif isinstance(record, Remove):
        payload = b"R" + _DOC.pack(record.doc_id)
    else:
        payload = (_COMMIT.pack(b"C", record.generation, record.occurrences, len(record.terms))
                   + struct.pack(f"<{len(record.terms)}I", *record.terms))
    return _FRAME.pack(len(payload), zlib.crc32(payload)) + payload


def encode_add(doc_id: int, path: bytes, text: bytes) -> bytes:
    """An add record of a path and a text already encoded (the writer's fast path)."""
    payload = _ADD.pack(b"A", doc_id, len(path)) + path + text
    return _FRAME.pack(len(payload), zlib.crc32(payload)) + payload


def decode(payload: bytes) -> Record:
    """ValueError for a payload that is no record."""
    kind = payload[:1]
    if kind == b"A":
        _, doc_id, size = _ADD.unpack_from(payload)
        start = _ADD.size
        if start + size > len(payload):
            raise ValueError("path past the record")
        path = payload[start : start + size].decode("utf-8", "surrogateescape")
        return Add(doc_id, path, payload[start + size :].decode("utf-8"))
    if kind == b"R" and len(payload) == 1 + _DOC.size:
        return Remove(_DOC.unpack_from(payload, 1)[0])
    if kind == b"C":
        _, generation, occurrences, count = _COMMIT.unpack_from(payload)
        if len(payload) != _COMMIT.size + 4 * count:
            raise ValueError("commit record of the wrong size")
        return Commit(generation, struct.unpack_from(f"<{count}I", payload, _COMMIT.size), occurrences)
    raise ValueError(f"unknown record {kind!r}")


def _payloads(path: Path) -> Iterator[bytes]:
    """The payloads of the file's records, in order, up to the first that is
    cut short or fails its CRC; nothing for a missing file or one of another
    kind."""
    try:
        handle = open(path, "rb", buffering=1 << 20)
    except FileNotFoundError:
        return
    with handle:
        if handle.read(len(_HEADER)) != _HEADER:
            return
        read = handle.read
        while True:
            frame = read(_FRAME.size)
            if len(frame) < _FRAME.size:
                return
            size, crc = _FRAME.unpack(frame)
            if size > MAX_RECORD:
                return
            payload = read(size)
            if len(payload) < size or zlib.crc32(payload) != crc:
                return
            yield payload


def read(path: Path) -> Iterator[Record]:
    """The records of the file, in order, up to the first that is cut short
    or damaged; nothing for a missing file or one of another kind."""
    for payload in _payloads(path):
        try:
            yield decode(payload)
        except (ValueError, struct.error, UnicodeDecodeError):
            return


def changes(path: Path) -> Iterator[tuple[int, bytes, bytes | None]]:
    """The add and remove records of the file as (document, path, text), the
    path and the text as the UTF-8 bytes stored (text None: a removal), in
    order, without decoding them: what a commit hands the pipeline. Ends as
    ``read`` ends, and at a commit record."""
    add_size = _ADD.size
    for payload in _payloads(path):
        kind, size = payload[:1], len(payload)
        if kind == b"A" and size >= add_size:
            _, doc_id, path_size = _ADD.unpack_from(payload)
            end = add_size + path_size
            if end > size:
                return
            yield doc_id, payload[add_size:end], payload[end:]
        elif kind == b"R" and size == 1 + _DOC.size:
            yield _DOC.unpack_from(payload, 1)[0], b"", None
        else:
            return


def write_commit(path: Path, record: Commit, durable: bool) -> None:
    """Writes a commit file (the header and one commit record) in one write.
    No temporary name is needed: a file cut short fails its CRC and reads as
    no commit, which is what it is until its sync returns. One sync of the
    folder then makes its name and the pending file's durable."""
    handle = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    try:
        data = memoryview(_HEADER + encode(record))
        while data:
            data = data[os.write(handle, data):]
        if durable:
            os.fdatasync(handle)
    finally:
        os.close(handle)
    if durable:
        sync_folder(path.parent)


def read_commit(path: Path) -> Commit | None:
    """The commit record of a commit file, None when there is none whole."""
    for record in read(path):
        return record if isinstance(record, Commit) else None
    return None


class PendingWriter:
    """Appends records to a new pending file (one per writer's batch of
    changes); ``sync`` makes what was appended durable."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self._handle: BinaryIO | None = open(path, "wb", buffering=1 << 20)
        self._handle.write(_HEADER)
        self.bytes = len(_HEADER)

    def append(self, record: Record) -> None:
        self.write(encode(record))

    def write(self, data: bytes) -> None:
        """Appends records already encoded."""
        assert self._handle is not None
        self._handle.write(data)
        self.bytes += len(data)

    def sync(self, durable: bool) -> None:
        """Flushes, and with ``durable`` syncs the file's data (its name is
        made durable with the commit file's, by one sync of the folder)."""
        assert self._handle is not None
        self._handle.flush()
        if durable:
            os.fdatasync(self._handle.fileno())

    def close(self) -> None:
        if self._handle is not None:
            self._handle.close()
            self._handle = None

    def discard(self) -> None:
        """Closes and removes the file."""
        self.close()
        remove(self.path)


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
