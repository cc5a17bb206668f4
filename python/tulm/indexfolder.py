"""The index folder: its files, its sidecar and opening its indexes together.

An index folder written by ``tulm index`` holds, under the base name ``tulm``:

* ``tulm.tulmlexiconindex`` and ``tulm.tulmretrolexicon``: the lexicon index
  and its retro lexicon (words and compounds to identifiers and back);
* ``tulm.tulmtermindex``: for every term, its documents and frequencies,
  grouped by category code;
* ``tulm.tulmlocalindex``: for every document, its terms with positions and
  lengths;
* ``tulm.doclengths``: every document's length in words and the corpus
  totals (pipeline/DocumentLengths.h);
* ``docs.json``: the sidecar, mapping document identifiers to the relative
  paths of their files (a file indexed in parts has one identifier per
  part), with the corpus folder, the identification of the lexicon state the
  indexes were written against, and the bookkeeping of re-runs: per file its
  identifiers, size, modification time and content hash, the next identifier
  to hand out, and the compound settings with the learned collocations.

All four index files carry the same identification when they belong
together; readers open the term and local indexes with the lexicon's
identification so that the library refuses a file from another lexicon.

One writer at a time: ``tulm index`` and ``tulm.Index(path, "w")`` hold a
lock on the folder itself while they write. A document added through the
library has no file: its path in the sidecar is empty.
"""

from __future__ import annotations

import contextlib
import fcntl
import functools
import json
import os
import re
import resource
import shutil
import stat
import struct
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterator

from tulm import _native, commitlog, pending, seal
from tulm.errors import IndexFolderError
from tulm.extensions import (
    BASE_NAME,
    COMMIT_LOCK,
    COMMIT_LOG,
    PENDING_NAME,
    RUNS_PREFIX,
    DOCUMENT_LENGTHS,
    INDEX_FILES,
    LOCAL_COMPANION,
    LOCAL_INDEX,
    SIDECAR_NAME,
    TERM_INDEX,
)
from tulm.paths import native_path

SIDECAR_FORMAT = 2  # 1: without its seal (tulm.seal), read as well
SIDECAR_FORMATS = (1, 2)

# Block sizes. The lexicon's first block is its hash table: its size is fixed
# when the file is created. The others only size the blocks appended later;
# every writer passes a non-zero size so that a block can always be added.
LEXICON_KEYS = 16384
RETRO_BLOCK = 4096
TERM_BLOCK_MIN = 4096
LOCAL_BLOCK = 1024

# The term index's specific words: [number of documents, number of occurrences].
SPECIFICS_NUMBER = 2

DEFAULT_MIN_COUNT = 20  # a learned collocation occurs at least this often
DEFAULT_THRESHOLD = 0.6  # and scores at least this (normalised PMI, -1 to 1)


MAX_DOCUMENT = 0xFFFFFFFE  # the largest document identifier


def document_id(value: Any) -> int:
    """A document identifier read from a file (ValueError for anything else)."""
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise ValueError(f"{value!r} is not a document identifier")
    ident = int(value)
    if not 1 <= ident <= MAX_DOCUMENT:
        raise ValueError(f"document identifier {ident} out of range")
    return ident


def document_path(value: Any) -> str:
    """A document's path read from a file: a str ("" for none), nothing else."""
    if not isinstance(value, str):
        raise ValueError(f"{value!r} is not a document's path")
    return value


@dataclass(slots=True)
class FileRecord:
    """A file of the corpus as the last run saw it."""

    ids: list[int]  # one document identifier per part, in order
    size: int = -1
    mtime_ns: int = -1
    hash: int | None = None  # content hash; None: to be read again

    def to_json(self) -> dict[str, Any]:
        return {"ids": self.ids, "size": self.size, "mtime_ns": self.mtime_ns,
                "hash": None if self.hash is None else f"{self.hash:016x}"}

    @classmethod
    def from_json(cls, data: Any) -> FileRecord:
        digest = data.get("hash")
        if not isinstance(data["ids"], list):
            raise ValueError(f"a file's identifiers are a list, not {type(data['ids']).__name__}")
        return cls([document_id(i) for i in data["ids"]], int(data["size"]), int(data["mtime_ns"]),
                   None if digest is None else int(digest, 16))


@dataclass
class CompoundSettings:
    """The compound words of a folder: the user's list and the collocation learning."""

    user: list[list[str]] = field(default_factory=list)
    learn: bool = True
    min_count: int = 0
    threshold: float = 0.0
    learned: list[list[str]] = field(default_factory=list)

    def rules(self) -> tuple[int, bool, int, float, list[list[str]]]:
        """What decides the compounds before learning (learned pairs follow from it)."""
        return (1, self.learn, self.min_count, self.threshold, self.user)

    def to_json(self) -> dict[str, Any]:
        return {"user": self.user, "learn": self.learn, "min_count": self.min_count,
                "threshold": self.threshold, "learned": self.learned}

    @classmethod
    def from_json(cls, data: Any) -> CompoundSettings:
        return cls([[str(w) for w in c] for c in data["user"]], bool(data["learn"]), int(data["min_count"]),
                   float(data["threshold"]), [[str(w) for w in c] for c in data["learned"]])


@dataclass
class Sidecar:
    """The content of docs.json."""

    corpus: str = ""
    state: str = "complete"  # "incomplete" while an index run is writing
    identification: tuple[int, int] = (0, 0)
    documents: dict[int, str] = field(default_factory=dict)
    # Document identifiers that may still have a definition in the local index
    # (set while a run is writing, so that the next run can erase them).
    pending: list[int] = field(default_factory=list)
    # The bookkeeping of re-runs (absent from folders of older versions).
    files: dict[str, FileRecord] = field(default_factory=dict)
    binary: dict[str, FileRecord] = field(default_factory=dict)  # skipped files, no identifiers
    next_document: int = 1
    terms: int = 0
    compounds: CompoundSettings | None = None
    generation: int = 0  # commits so far (see tulm.commitlog)

    def to_json(self, table: bool = True) -> dict[str, Any]:
        """``table`` False: without the member "documents"."""
        data = {
            "tool": "tulm",
            "format": SIDECAR_FORMAT,
            "state": self.state,
            "corpus": self.corpus,
            "identification": list(self.identification),
            "generation": self.generation,
            "document_count": len(self.documents),
            "path_count": sum(1 for v in self.documents.values() if v),
            "next_document": self.next_document,
            "terms": self.terms,
            "compounds": None if self.compounds is None else self.compounds.to_json(),
            "pending": sorted(self.pending),
        }
        if table:
            data["documents"] = {str(k): v for k, v in sorted(self.documents.items())}
        data["files"] = {rel: record.to_json() for rel, record in sorted(self.files.items())}
        data["binary"] = {rel: record.to_json() for rel, record in sorted(self.binary.items())}
        return data

    def json_pieces(self) -> Iterator[str]:
        """The text of ``to_json`` in compact JSON, piece by piece: the table
        is encoded a slice at a time, not copied whole first."""
        data = self.to_json(table=False)
        encode = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False).encode
        after = {key: data.pop(key) for key in ("files", "binary")}
        yield encode(data)[:-1] + ',"documents":{'
        ids = sorted(self.documents)
        documents = self.documents
        for start in range(0, len(ids), TABLE_SLICE):
            yield ("," if start else "") + ",".join(
                f'"{doc_id}":{encode(path)}' if (path := documents[doc_id]) else f'"{doc_id}":""'
                for doc_id in ids[start:start + TABLE_SLICE])
        yield "}," + encode(after)[1:]

    @classmethod
    def from_json(cls, data: Any, where: Path, records: bool = True) -> Sidecar:
        """``records`` False leaves ``files`` and ``binary`` empty: a reader
        never needs the bookkeeping of re-runs, which is most of the file."""
        try:
            if data.get("tool") != "tulm" or data.get("format") not in SIDECAR_FORMATS:
                raise ValueError("not a tulm sidecar of format 1 or 2")
            words, time = data["identification"]
            documents = {document_id(k): document_path(v) for k, v in data["documents"].items()}
            pending = [document_id(i) for i in data.get("pending", [])]
            compounds = data.get("compounds")
            return cls(
                corpus=str(data["corpus"]),
                state=str(data["state"]),
                identification=(int(words), int(time)),
                documents=documents,
                pending=pending,
                files={str(k): FileRecord.from_json(v) for k, v in data.get("files", {}).items()} if records else {},
                binary={str(k): FileRecord.from_json(v) for k, v in data.get("binary", {}).items()} if records else {},
                next_document=int(data.get("next_document", max([0, *documents, *pending]) + 1)),
                terms=int(data.get("terms", 0)),
                compounds=None if compounds is None else CompoundSettings.from_json(compounds),
                generation=int(data.get("generation", 0)),
            )
        except (AttributeError, KeyError, TypeError, ValueError) as error:
            raise IndexFolderError(f"{where}: damaged sidecar ({error})") from None


# What a reader takes from the sidecar, written before the document table
# (sidecars of earlier versions have no counts: their table is read).
READER_KEYS = frozenset({"tool", "format", "state", "corpus", "identification", "generation", "document_count",
                         "path_count"})

# What the document table needs: the members before the files' bookkeeping.
TABLE_KEYS = READER_KEYS | {"documents", "pending", "next_document", "terms", "compounds"}


@dataclass(frozen=True)
class FolderState:
    """What a reader needs of a folder's bookkeeping: the last commit's
    state, not its document table."""

    state: str
    corpus: str
    identification: tuple[int, int]
    generation: int
    document_count: int
    path_count: int  # documents that have a file


def _leading_members(text: str, wanted: frozenset[str]) -> dict[str, Any]:
    """The members of the JSON object ``text``, parsed in order until every
    key of ``wanted`` was read (all of them when one is missing); ValueError
    for text that is not such an object as far as it is parsed."""
    decoder = json.JSONDecoder()

    def space(at: int) -> int:  # past the white space at `at`
        while text[at : at + 1] in (" ", "\t", "\n", "\r"):
            at += 1
        return at

    at = space(0)
    if text[at : at + 1] != "{":
        raise ValueError("not a JSON object")
    found: dict[str, Any] = {}
    at = space(at + 1)
    if text[at : at + 1] == "}":
        return found
    while True:
        key, at = decoder.raw_decode(text, at)
        at = space(at)
        if not isinstance(key, str) or text[at : at + 1] != ":":
            raise ValueError(f"a member name and ':' expected at character {at}")
        found[key], at = decoder.raw_decode(text, space(at + 1))
        at = space(at)
        if wanted <= found.keys() or text[at : at + 1] == "}":
            return found
        if text[at : at + 1] != ",":
            raise ValueError(f"',' or '}}' expected at character {at}")
        at = space(at + 1)


def pipeline_options(folder: IndexFolder, memory_budget: int, threads: int, part_bytes: int, full: bool,
                     settings: CompoundSettings, read_previous: bool = True) -> _native.IndexingOptions:
    """The pipeline's options for a run or a commit into the folder, in its block sizes."""
    native = _native.IndexingOptions()
    native.base = native_path(folder.base)
    native.temp_parent = native_path(folder.path)
    native.memory_budget = memory_budget
    native.threads = threads
    native.part_bytes = part_bytes
    native.full = full
    native.compounds = settings.user
    native.collocations = settings.learned
    native.lexicon_keys = LEXICON_KEYS
    native.retro_block = RETRO_BLOCK
    native.term_block_min = TERM_BLOCK_MIN
    native.local_block = LOCAL_BLOCK
    native.specifics_number = SPECIFICS_NUMBER
    native.read_previous = read_previous
    return native


def identification_tuple(ident: _native.Identification) -> tuple[int, int]:
    return (ident.lexicon_words_nb, ident.lexicon_time)


@dataclass
class IndexFolder:
    """Paths of one index folder."""

    path: Path

    @property
    def base(self) -> str:
        return str(self.path / BASE_NAME)

    @property
    def sidecar_path(self) -> Path:
        return self.path / SIDECAR_NAME

    def file(self, extension: str) -> Path:
        return self.path / (BASE_NAME + extension)

    @property
    def lengths_path(self) -> Path:
        return self.file(DOCUMENT_LENGTHS)

    def lock(self) -> FolderLock:
        """Takes the folder's writer lock (a lock on the folder itself, no file
        is made), refusing a folder that another writer holds."""
        return FolderLock(self.path)

    @contextlib.contextmanager
    def writer_lock(self) -> Iterator[None]:
        """Holds the folder's writer lock for the block."""
        held = self.lock()
        try:
            yield
        finally:
            held.release()

    def writer_at_work(self) -> bool:
        """Whether a writer holds the folder's lock now (a glance: it may start
        or stop right after)."""
        try:
            handle = os.open(self.path, os.O_RDONLY)
        except OSError:
            return False
        try:
            fcntl.flock(handle, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        finally:
            os.close(handle)  # also gives the shared lock up
        return False

    def irregular_files(self) -> list[str]:
        """The folder's files that are there but are no regular file (a FIFO
        or a device would hang or flood whoever opens it)."""
        names = [self.file(ext) for ext in (*INDEX_FILES, LOCAL_COMPANION, DOCUMENT_LENGTHS)]
        names += [self.sidecar_path, self.log_path, self.pending_path]
        out = []
        for path in names:
            try:
                mode = os.lstat(path).st_mode
            except FileNotFoundError:
                continue
            if not stat.S_ISREG(mode):
                out.append(path.name)
        return out

    def check_regular(self) -> None:
        """IndexFolderError naming the files that are no regular file."""
        irregular = self.irregular_files()
        if irregular:
            raise IndexFolderError(f"{self.path}: {', '.join(irregular)} "
                                   f"{'is not a regular file' if len(irregular) == 1 else 'are not regular files'}")

    def remove_leftovers(self) -> None:
        """What killed writers left behind and nothing reads: the pipeline's
        run folders, files created under a temporary name
        (``NAME.<pid>-<n>.tmp``) and a sidecar being written. Only with the
        folder's writer lock held: every writer makes them under it."""
        for stale in self.path.glob(RUNS_PREFIX + "*"):
            shutil.rmtree(stale, ignore_errors=True)
        for stale in [*self.path.glob(BASE_NAME + ".*.tmp"), self.sidecar_path.with_suffix(".json.tmp")]:
            if re.fullmatch(r".*\.\d+-\d+\.tmp|.*\.json\.tmp", stale.name):
                try:
                    stale.unlink()
                except FileNotFoundError:
                    pass

    def existing_files(self) -> list[Path]:
        return [self.file(ext) for ext in INDEX_FILES if self.file(ext).exists()]

    def foreign_tulm_files(self) -> list[Path]:
        """Tulm files in the folder that are not ours by name."""
        ours = {self.file(ext).name for ext in INDEX_FILES}
        return sorted(
            p for p in self.path.iterdir() if p.suffix in INDEX_FILES and p.name not in ours
        )

    @property
    def log_path(self) -> Path:
        return self.path / COMMIT_LOG

    @property
    def pending_path(self) -> Path:
        return self.path / PENDING_NAME

    def read_sidecar(self, records: bool = True) -> Sidecar | None:
        """The sidecar with the commits of the commit log applied, None when
        there is neither. ``records`` False: without the files' bookkeeping
        (see Sidecar.from_json)."""
        sidecar = None
        if self.sidecar_path.exists():
            try:
                text = read_limited(self.sidecar_path)
                data = json.loads(text) if records else _leading_members(text, TABLE_KEYS)
            except (OSError, ValueError, RecursionError) as error:
                raise IndexFolderError(f"{self.sidecar_path}: cannot read the sidecar ({error})") from None
            sidecar = Sidecar.from_json(data, self.sidecar_path, records)
        owners: dict[int, FileRecord] | None = None  # document -> its file's record, made when first needed
        try:
            logged = list(commitlog.commits(self.log_path, sidecar.generation if sidecar else 0))
        except (OSError, ValueError) as error:
            raise IndexFolderError(f"{self.log_path}: damaged commit log ({error})") from None
        for delta, commit in logged:
            if sidecar is None:
                sidecar = Sidecar()
            for doc_id in delta.removed:
                sidecar.documents.pop(doc_id, None)
            sidecar.documents.update(delta.added())
            if sidecar.files:
                # A document of a file changed through the library: the file
                # keeps its identifiers, and is read again by the next run.
                if owners is None:
                    owners = {i: record for record in sidecar.files.values() for i in record.ids}
                for doc_id in delta.removed:
                    if doc_id in owners:
                        record = owners.pop(doc_id)
                        record.ids.remove(doc_id)
                        record.size, record.hash = -1, None
                for doc_id, _ in delta.added():
                    if doc_id in owners:
                        owners[doc_id].size, owners[doc_id].hash = -1, None
            sidecar.state = "complete"
            sidecar.pending = []
            sidecar.generation = commit.generation
            sidecar.identification = commit.identification
            sidecar.terms = commit.terms
            sidecar.next_document = commit.next_document
        return sidecar

    def read_state(self) -> FolderState | None:
        """The state of the last commit, read without the document table when
        the sidecar has its counts; None when there is no sidecar."""
        try:
            commit, _ = commitlog.tail(self.log_path)
        except (OSError, ValueError) as error:
            raise IndexFolderError(f"{self.log_path}: cannot read the commit log ({error})") from None
        if not self.sidecar_path.exists():
            if commit is None:
                return None
            return FolderState("complete", "", commit.identification, commit.generation, commit.document_count,
                               commit.path_count)
        try:
            data = self.sidecar_header(READER_KEYS)
            if data.get("tool") != "tulm" or data.get("format") not in SIDECAR_FORMATS:
                raise ValueError("not a tulm sidecar of format 1 or 2")
            words, time = data["identification"]
            base = FolderState(str(data["state"]), str(data["corpus"]), (int(words), int(time)),
                               int(data.get("generation", 0)), int(data.get("document_count", -1)),
                               int(data.get("path_count", -1)))
        except (OSError, ValueError, KeyError, TypeError, RecursionError) as error:
            raise IndexFolderError(f"{self.sidecar_path}: cannot read the sidecar ({error})") from None
        if base.document_count < 0:  # written by an earlier version: count its table
            sidecar = self.read_sidecar(records=False)
            assert sidecar is not None
            base = FolderState(sidecar.state, sidecar.corpus, sidecar.identification, sidecar.generation,
                               len(sidecar.documents), sum(1 for v in sidecar.documents.values() if v))
        if commit is not None and commit.generation > base.generation and base.state == "complete":
            return FolderState("complete", base.corpus, commit.identification, commit.generation,
                               commit.document_count, commit.path_count)
        return base

    def sidecar_header(self, keys: frozenset[str]) -> dict[str, Any]:
        """The sidecar's members up to every one of ``keys`` (those before the
        table: a short read), or all of them when one is missing."""
        try:
            data = _leading_members(read_limited(self.sidecar_path, HEADER_BYTES), keys)
            if keys <= data.keys():
                return data
        except ValueError:
            pass  # the prefix ended inside a member
        return _leading_members(read_limited(self.sidecar_path), keys)

    def write_sidecar(self, sidecar: Sidecar, durable: bool = True) -> None:
        """Writes the sidecar whole (the commit log's commits folded into it,
        the log removed). Written to a temporary file, synced and renamed, so
        that an interrupt never leaves half a sidecar."""
        tmp = self.sidecar_path.with_suffix(".json.tmp")
        with open(tmp, "w", encoding="utf-8", errors="surrogateescape", buffering=1 << 20) as handle:
            for piece in seal.sealed_pieces(sidecar.json_pieces()):
                handle.write(piece)
            handle.write("\n")
            handle.flush()
            if durable:
                os.fsync(handle.fileno())
        os.replace(tmp, self.sidecar_path)
        if self.log_path.exists():
            # Its commits are in the sidecar now (a kill before this leaves
            # them skipped by their generation).
            self.log_path.unlink()
        if durable:
            pending.sync_folder(self.path)


# A sidecar is read whole into memory: one larger than this is refused, not read.
MAX_SIDECAR_BYTES = 1 << 31
TABLE_SLICE = 1 << 16  # documents of the table encoded at once


HEADER_BYTES = 1 << 16  # what a reader reads of a sidecar: the state before the table


def read_limited(path: Path, prefix: int = 0) -> str:
    """The text of a regular file of at most MAX_SIDECAR_BYTES (a FIFO or a
    device in its place is refused, not read); with ``prefix``, its first
    ``prefix`` bytes at most."""
    handle = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        info = os.fstat(handle)
        if not stat.S_ISREG(info.st_mode):
            raise ValueError("not a regular file")
        if info.st_size > MAX_SIDECAR_BYTES:
            raise ValueError(f"{info.st_size} bytes, more than a sidecar may hold")
        with os.fdopen(handle, "rb", closefd=False) as reading:
            data = reading.read(prefix or MAX_SIDECAR_BYTES + 1)
    finally:
        os.close(handle)
    return data.decode("utf-8", "surrogateescape")


class FolderLock:
    """The writer lock of an index folder, held from creation to release()."""

    def __init__(self, path: Path) -> None:
        self.handle: int | None = None
        self.handle = os.open(path, os.O_RDONLY)
        try:
            fcntl.flock(self.handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self.release()
            raise IndexFolderError(
                f"{path}: another writer (`tulm index` or tulm.Index in mode 'w') is writing this folder"
            ) from None

    def release(self) -> None:
        if self.handle is not None:
            os.close(self.handle)
            self.handle = None

    def __del__(self) -> None:  # an Index never closed gives the folder up with its lock object
        self.release()


class CommitLock:
    """The lock that keeps readers and a commit apart (``tulm.lock``): readers
    share it while they open or search, a commit holds it alone while it
    changes the index files. A commit waits for the searches running, and
    readers wait for the commit, never refused. Two byte locks make it fair:
    whoever wants the lock passes the gate (byte 0) first, so that a commit
    waiting for it holds new readers at the gate instead of waiting for a
    moment with no search running. Locks of the open file (not of the
    process): several objects of one process lock apart, and closing one
    releases only its own."""

    GATE, COMMIT = 0, 1

    def __init__(self, folder: Path, writer: bool) -> None:
        self._handle: int | None = None
        self._path = folder / COMMIT_LOCK
        if writer:
            try:
                self._handle = os.open(self._path, os.O_RDWR | os.O_CREAT, 0o666)
            except OSError as error:
                raise IndexFolderError(f"{folder}: cannot open {COMMIT_LOCK} for writing ({error.strerror})") from None
        else:
            self._open_for_reading()

    def _open_for_reading(self) -> None:
        """A reader opens the lock when it is there and makes nothing: a folder
        no writer of this version ever wrote has no commit to wait for (until
        one comes, which the next read sees)."""
        try:
            self._handle = os.open(self._path, os.O_RDONLY)
        except OSError:
            self._handle = None

    def _lock(self, kind: int, start: int) -> None:
        if self._handle is None and kind == fcntl.F_RDLCK:
            self._open_for_reading()
        if self._handle is None:
            return
        # struct flock: l_type, l_whence, l_start, l_len, l_pid (0 for open-file locks)
        request = struct.pack("@hhqqi4x", kind, os.SEEK_SET, start, 1, 0)
        while True:
            try:
                fcntl.fcntl(self._handle, fcntl.F_OFD_SETLKW, request)
                return
            except InterruptedError:
                continue

    @contextlib.contextmanager
    def _held(self, kind: int) -> Iterator[None]:
        """The commit lock held as ``kind`` for the block, taken through the gate."""
        self._lock(kind, self.GATE)
        try:
            self._lock(kind, self.COMMIT)
        finally:
            self._lock(fcntl.F_UNLCK, self.GATE)
        try:
            yield
        finally:
            self._lock(fcntl.F_UNLCK, self.COMMIT)

    def shared(self) -> contextlib.AbstractContextManager[None]:
        return self._held(fcntl.F_RDLCK)

    def exclusive(self) -> contextlib.AbstractContextManager[None]:
        return self._held(fcntl.F_WRLCK)

    def close(self) -> None:
        if self._handle is not None:
            os.close(self._handle)
            self._handle = None

    def __enter__(self) -> CommitLock:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


@dataclass
class Readers:
    """The lexicon index, term index and local index of a folder, open as readers."""

    lexicon: _native.TulmLexiconIndex
    terms: _native.TulmTermIndex
    locals: _native.TulmLocalIndex
    identification: _native.Identification

    def close(self) -> None:
        for opened in (self.lexicon, self.terms, self.locals):
            opened.close()

    def __enter__(self) -> Readers:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def open_readers(folder: IndexFolder, identification: _native.Identification | None = None) -> Readers:
    """Opens the folder's indexes as readers: the term and local indexes must
    carry the lexicon's identification (or the one given), or they are
    refused (IndexFolderError naming the library's reason)."""
    opened: list[Any] = []
    try:
        lexicon = _native.TulmLexiconIndex(native_path(folder.base), False, True)
        opened.append(lexicon)
        ident = identification if identification is not None else lexicon.get_identification()
        terms = _native.TulmTermIndex(native_path(folder.base), False, ident, SPECIFICS_NUMBER)
        opened.append(terms)
        local = _native.TulmLocalIndex(native_path(folder.base), False, ident)
    except _native.TulmError as error:
        for done in opened:
            done.close()
        raise _open_error(folder, error) from None
    return Readers(lexicon, terms, local, ident)


FILES_PER_FOLDER = 8  # descriptors an open index folder takes: the five index files, the lengths, the lock


def _open_error(folder: IndexFolder, error: Exception) -> IndexFolderError:
    """Why the index files did not open: the process out of descriptors (not
    damage), or files that do not belong together or are damaged."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        in_use = len(os.listdir("/proc/self/fd")) - 1  # less the listing's own
    except OSError:
        in_use = 0
    if soft != resource.RLIM_INFINITY and in_use + FILES_PER_FOLDER > soft:
        return IndexFolderError(
            f"{folder.path}: too many open files (this process may open {soft} and has {in_use} open; an index "
            f"folder needs {FILES_PER_FOLDER} more, a folder of shards that many per shard): raise the limit "
            "(ulimit -n) or open fewer folders at once")
    return IndexFolderError(f"{folder.path}: the index files do not belong together or are damaged: {error}")


def check_existing(folder: IndexFolder) -> Sidecar | None:
    """The sidecar of a folder about to be written, refusing a folder whose
    files were not written together by `tulm index` or tulm.Index (call it
    with the folder's writer lock held)."""
    if not folder.path.exists():
        return None
    folder.check_regular()
    foreign = folder.foreign_tulm_files()
    sidecar = folder.read_sidecar()
    existing = folder.existing_files()
    if foreign or (existing and sidecar is None):
        names = ", ".join(p.name for p in (foreign or existing))
        raise IndexFolderError(
            f"{folder.path} holds tulm files not written by `tulm index` ({names}); "
            "choose an empty folder or remove them"
        )
    if not existing:
        return sidecar
    for ext in (TERM_INDEX, LOCAL_INDEX):
        if sidecar is not None and sidecar.state == "complete" and not folder.file(ext).exists():
            raise IndexFolderError(f"{folder.path}: {folder.file(ext).name} is missing")
    if sidecar is not None and sidecar.state == "complete":
        # A finished run left all files at the lexicon's identification.
        with open_readers(folder) as readers:
            expected = readers.identification
    else:
        # A run that did not finish: the next one finishes it. The kill may
        # have come before the retro lexicon was created or caught up with
        # its lexicon index: it is brought in step first (rebuilt when
        # missing), as `tulm repair` would.
        repair_pair(folder)
        try:
            with _native.TulmLexiconIndex(native_path(folder.base), False, True) as lexicon:
                expected = lexicon.get_identification()
        except _native.TulmError as error:
            raise IndexFolderError(
                f"{folder.path}: the index files do not belong together or are damaged: {error}"
            ) from None
    if sidecar is not None and sidecar.state == "complete" and identification_tuple(expected) != sidecar.identification:
        raise IndexFolderError(
            f"{folder.path}: {SIDECAR_NAME} does not match the lexicon; the files do not belong together"
        )
    return sidecar


def repair_pair(folder: IndexFolder) -> None:
    """Brings a retro lexicon that a kill left behind its lexicon index (or
    never made) in step with it; nothing when the pair opens."""
    if not folder.file(INDEX_FILES[0]).exists():
        return
    try:
        _native.TulmLexiconIndex(native_path(folder.base), False, True).close()
        return
    except _native.TulmError:
        pass
    block = 0 if folder.file(INDEX_FILES[1]).exists() else RETRO_BLOCK
    try:
        _native.TulmLexiconIndex.repair_retrolexicon(native_path(folder.base), block)
    except _native.TulmError as error:
        raise IndexFolderError(f"{folder.path}: the lexicon index does not repair: {error}") from None


def lengths_match(folder: IndexFolder, sidecar: Sidecar) -> bool:
    """Whether the document lengths file is there, sound, and of the sidecar's state."""
    try:
        lengths = _native.DocumentLengths(native_path(folder.lengths_path))
    except _native.TulmError:
        return False
    return identification_tuple(lengths.identification) == sidecar.identification


def _stamp(folder: IndexFolder) -> tuple[Any, ...]:
    """What changes whenever a commit is made: the sidecar replaced, the commit log grown."""
    out: list[Any] = []
    for path in (folder.sidecar_path, folder.log_path):
        try:
            info = os.stat(path)
            out.append((info.st_ino, info.st_mtime_ns, info.st_size))
        except FileNotFoundError:
            out.append(None)
    return tuple(out)


class IndexSet:
    """The files of a folder open as readers, known to belong together, as of
    one commit: the searcher at once, the lexicon index, term index and local
    index (the Readers) when one of them is first asked for. Read them only
    inside ``reading()``, which holds the folder's commit lock shared and
    reopens everything when a commit was made since."""

    def __init__(self, folder: IndexFolder, state: FolderState, searcher: _native.Searcher, word_order: bool,
                 lock: CommitLock, stamp: tuple[Any, ...]) -> None:
        self.folder = folder
        self.state = state
        self.searcher = searcher
        self.identification = searcher.identification
        self.word_order = word_order
        self.lock = lock
        self.stamp = stamp
        self._opened: list[Any] = [searcher]
        self._paths: dict[int, str] | None = None

    @functools.cached_property
    def _readers(self) -> Readers:
        readers = open_readers(self.folder, self.identification)
        self._opened.append(readers)
        return readers

    @property
    def lexicon(self) -> _native.TulmLexiconIndex:
        return self._readers.lexicon

    @property
    def terms(self) -> _native.TulmTermIndex:
        return self._readers.terms

    @property
    def locals(self) -> _native.TulmLocalIndex:
        return self._readers.locals

    @property
    def corpus(self) -> str:
        return self.state.corpus

    def table(self) -> dict[int, str]:
        """Every document with its file's path ("" for none): the document table, read once per commit."""
        if self._paths is None:
            sidecar = self.folder.read_sidecar(records=False)
            self._paths = sidecar.documents if sidecar is not None else {}
        return self._paths

    def path_of(self, doc_id: int) -> str:
        """The relative path of a document's file, "" for none (the table is
        not read when no document has a file)."""
        if self.state.path_count == 0:
            return ""
        return self.table().get(doc_id, "")

    def close(self) -> None:
        for opened in self._opened:
            opened.close()
        self._opened = []
        self.__dict__.pop("_readers", None)

    def _reopen(self) -> None:
        """Opens the files anew (the commit lock held): a commit was made."""
        fresh = _open_locked(self.folder, self.word_order, self.lock)
        self.close()
        self.state, self.searcher, self.identification, self.stamp = (fresh.state, fresh.searcher,
                                                                      fresh.identification, fresh.stamp)
        self._opened, self._paths = [fresh.searcher], None

    @contextlib.contextmanager
    def reading(self) -> Iterator[IndexSet]:
        """The files as of the last commit, which no commit changes until the
        block ends (a commit starting meanwhile waits for it)."""
        with _shared(self.folder, self.lock):
            if _stamp(self.folder) != self.stamp:
                self._reopen()
            yield self


UNFINISHED_COMMIT_WAIT = 5.0  # seconds a reader waits for a writer to finish a commit cut short


@contextlib.contextmanager
def _shared(folder: IndexFolder, lock: CommitLock) -> Iterator[None]:
    """Holds the commit lock shared over a folder with no commit left
    unfinished: one that a killed writer left is finished first (by this
    process when no writer holds the folder, otherwise by that writer)."""
    from tulm import writer  # the writing side, loaded only when a commit must be finished

    deadline = time.monotonic() + UNFINISHED_COMMIT_WAIT
    folder.check_regular()
    while True:
        with lock.shared():
            state = folder.read_state()
            if state is None or not writer.hot_commit(folder, state.generation):
                yield
                return
        try:
            held = folder.lock()
        except IndexFolderError:
            # The writer holding the folder finishes it as it opens, or at its
            # next call after a commit that failed (a full disk, say).
            if time.monotonic() > deadline:
                raise IndexFolderError(
                    f"{folder.path}: a commit that failed waits to be finished by the writer that holds the folder; "
                    "free what stopped it (disk space, say) and call that writer again, or close it") from None
            time.sleep(0.01)
            continue
        try:
            writer.finish_commit(folder)
        finally:
            held.release()


def _open_locked(folder: IndexFolder, word_order: bool, lock: CommitLock) -> IndexSet:
    """Opens the folder's files as of its last commit (the commit lock held)."""
    path = folder.path
    folder.check_regular()
    stamp = _stamp(folder)
    state = folder.read_state()
    if state is not None and state.state != "complete":
        if folder.writer_at_work():
            raise IndexFolderError(f"{path}: an index run is writing this folder; search it once the run is over")
        raise IndexFolderError(
            f"{path}: the last index run that wrote this folder did not finish; run `tulm index` again to finish it"
        )
    missing = [folder.file(ext).name for ext in INDEX_FILES if not folder.file(ext).exists()]
    if state is None or missing:
        what = ", ".join(missing + ([SIDECAR_NAME] if state is None else []))
        raise IndexFolderError(f"{path} is not a tulm index folder (missing {what}); create one with `tulm index`")
    # The lengths file names the documents; a folder without one that belongs
    # names them from its table.
    named: list[int] = []
    if not lengths_belong(folder, state.identification):
        sidecar = folder.read_sidecar(records=False)
        named = list(sidecar.documents) if sidecar is not None else []
    try:
        searcher = _native.Searcher(native_path(folder.base), named, SPECIFICS_NUMBER, word_order)
    except _native.TulmError as error:
        raise _open_error(folder, error) from None
    ident = identification_tuple(searcher.identification)
    if ident != state.identification:
        searcher.close()
        raise IndexFolderError(
            f"{path}: {SIDECAR_NAME} was written for lexicon state {state.identification}, "
            f"the lexicon is at {ident}; the files do not belong together"
        )
    return IndexSet(folder, state, searcher, word_order, lock, stamp)


def lengths_belong(folder: IndexFolder, identification: tuple[int, int]) -> bool:
    """Whether the lengths file's header carries the identification (the
    searcher reads the file whole)."""
    found = _native.DocumentLengths.identification_of(native_path(folder.lengths_path))
    return found is not None and identification_tuple(found) == identification


def open_index_set(path: Path, word_order: bool = True) -> IndexSet:
    """Opens an index folder for reading as of its last commit, refusing one
    whose files do not belong together, or that a `tulm index` run left
    unfinished. A commit being written is waited for, one that a killed
    writer left is finished first. ``word_order``: see ``_native.Searcher``
    (False for a single search)."""
    folder = IndexFolder(path)
    if not path.exists():
        raise IndexFolderError(f"index folder not found: {path}")
    if not path.is_dir():
        raise IndexFolderError(f"{path} is a file, not an index folder; give the folder `tulm index` wrote")
    lock = CommitLock(path, writer=False)
    try:
        with _shared(folder, lock):
            return _open_locked(folder, word_order, lock)
    except BaseException:
        lock.close()
        raise
