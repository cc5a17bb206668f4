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
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterator

from tulm import _native
from tulm.errors import IndexFolderError
from tulm.extensions import (
    BASE_NAME,
    DOCUMENT_LENGTHS,
    INDEX_FILES,
    LOCAL_INDEX,
    SIDECAR_NAME,
    TERM_INDEX,
)

SIDECAR_FORMAT = 1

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
        return cls([int(i) for i in data["ids"]], int(data["size"]), int(data["mtime_ns"]),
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

    def to_json(self) -> dict[str, Any]:
        return {
            "tool": "tulm",
            "format": SIDECAR_FORMAT,
            "state": self.state,
            "corpus": self.corpus,
            "identification": list(self.identification),
            "documents": {str(k): v for k, v in sorted(self.documents.items())},
            "pending": sorted(self.pending),
            "files": {rel: record.to_json() for rel, record in sorted(self.files.items())},
            "binary": {rel: record.to_json() for rel, record in sorted(self.binary.items())},
            "next_document": self.next_document,
            "terms": self.terms,
            "compounds": None if self.compounds is None else self.compounds.to_json(),
        }

    @classmethod
    def from_json(cls, data: Any, where: Path, records: bool = True) -> Sidecar:
        """``records`` False leaves ``files`` and ``binary`` empty: a reader
        never needs the bookkeeping of re-runs, which is most of the file."""
        try:
            if data.get("tool") != "tulm" or data.get("format") != SIDECAR_FORMAT:
                raise ValueError("not a tulm sidecar of format 1")
            words, time = data["identification"]
            documents = {int(k): str(v) for k, v in data["documents"].items()}
            pending = [int(i) for i in data.get("pending", [])]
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
            )
        except (AttributeError, KeyError, TypeError, ValueError) as error:
            raise IndexFolderError(f"{where}: damaged sidecar ({error})") from None


# What a reader takes from the sidecar, written before the files' bookkeeping.
READER_KEYS = frozenset({"tool", "format", "state", "corpus", "identification", "documents", "pending"})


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

    def existing_files(self) -> list[Path]:
        return [self.file(ext) for ext in INDEX_FILES if self.file(ext).exists()]

    def foreign_tulm_files(self) -> list[Path]:
        """Tulm files in the folder that are not ours by name."""
        ours = {self.file(ext).name for ext in INDEX_FILES}
        return sorted(
            p for p in self.path.iterdir() if p.suffix in INDEX_FILES and p.name not in ours
        )

    def read_sidecar(self, records: bool = True) -> Sidecar | None:
        """The sidecar, None when there is none. ``records`` False (a reader):
        without the files' bookkeeping (see Sidecar.from_json), which is not
        even parsed when it follows what a reader needs, as it does in the
        sidecars written here."""
        if not self.sidecar_path.exists():
            return None
        try:
            text = self.sidecar_path.read_text(encoding="utf-8")
            data = json.loads(text) if records else _leading_members(text, READER_KEYS)
        except (OSError, ValueError) as error:
            raise IndexFolderError(f"{self.sidecar_path}: cannot read the sidecar ({error})") from None
        return Sidecar.from_json(data, self.sidecar_path, records)

    def write_sidecar(self, sidecar: Sidecar) -> None:
        # Written to a temporary file and renamed, so that an interrupt never
        # leaves half a sidecar.
        # Compact: the indenting encoder is pure Python, the compact one native.
        tmp = self.sidecar_path.with_suffix(".json.tmp")
        tmp.write_text(json.dumps(sidecar.to_json(), separators=(",", ":")) + "\n", encoding="utf-8")
        os.replace(tmp, self.sidecar_path)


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
        lexicon = _native.TulmLexiconIndex(folder.base, False, True)
        opened.append(lexicon)
        ident = identification if identification is not None else lexicon.get_identification()
        terms = _native.TulmTermIndex(folder.base, False, ident, SPECIFICS_NUMBER)
        opened.append(terms)
        local = _native.TulmLocalIndex(folder.base, False, ident)
    except _native.TulmError as error:
        for done in opened:
            done.close()
        raise IndexFolderError(
            f"{folder.path}: the index files do not belong together or are damaged: {error}"
        ) from None
    return Readers(lexicon, terms, local, ident)


def check_existing(folder: IndexFolder) -> Sidecar | None:
    """The sidecar of a folder about to be written, refusing a folder whose
    files were not written together by `tulm index` or tulm.Index (call it
    with the folder's writer lock held)."""
    if not folder.path.exists():
        return None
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
        try:
            with _native.TulmLexiconIndex(folder.base, False, True) as lexicon:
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


def lengths_match(folder: IndexFolder, sidecar: Sidecar) -> bool:
    """Whether the document lengths file is there, sound, and of the sidecar's state."""
    try:
        lengths = _native.DocumentLengths(str(folder.lengths_path))
    except _native.TulmError:
        return False
    return identification_tuple(lengths.identification) == sidecar.identification


class IndexSet:
    """The files of a folder open as readers, known to belong together: the
    searcher at once, the lexicon index, term index and local index (the
    Readers) when one of them is first asked for. Its sidecar holds no file
    records (see Sidecar.from_json)."""

    def __init__(self, folder: IndexFolder, sidecar: Sidecar, searcher: _native.Searcher) -> None:
        self.folder = folder
        self.sidecar = sidecar
        self.searcher = searcher
        self.identification = searcher.identification
        self._opened: list[Any] = [searcher]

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

    def close(self) -> None:
        for opened in self._opened:
            opened.close()


def open_index_set(path: Path, word_order: bool = True) -> IndexSet:
    """Opens an index folder for reading, refusing one whose files do not
    belong together, or that a run is writing or left unfinished.
    ``word_order``: see ``_native.Searcher`` (False for a single search)."""
    folder = IndexFolder(path)
    if not path.exists():
        raise IndexFolderError(f"index folder not found: {path}")
    if not path.is_dir():
        raise IndexFolderError(f"{path} is a file, not an index folder; give the folder `tulm index` wrote")
    sidecar = folder.read_sidecar(records=False)
    if sidecar is not None and sidecar.state != "complete":
        if folder.writer_at_work():
            raise IndexFolderError(f"{path}: an index run is writing this folder; search it once the run is over")
        raise IndexFolderError(
            f"{path}: the last index run that wrote this folder did not finish; run `tulm index` again to finish it"
        )
    missing = [folder.file(ext).name for ext in INDEX_FILES if not folder.file(ext).exists()]
    if sidecar is None or missing:
        what = ", ".join(missing + ([SIDECAR_NAME] if sidecar is None else []))
        raise IndexFolderError(f"{path} is not a tulm index folder (missing {what}); create one with `tulm index`")
    try:
        searcher = _native.Searcher(folder.base, list(sidecar.documents), SPECIFICS_NUMBER, word_order)
    except _native.TulmError as error:
        raise IndexFolderError(
            f"{path}: the index files do not belong together or are damaged: {error}"
        ) from None
    ident = identification_tuple(searcher.identification)
    if ident != sidecar.identification:
        searcher.close()
        raise IndexFolderError(
            f"{path}: {SIDECAR_NAME} was written for lexicon state {sidecar.identification}, "
            f"the lexicon is at {ident}; the files do not belong together"
        )
    return IndexSet(folder, sidecar, searcher)
