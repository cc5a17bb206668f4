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
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterator

from tulm import _native

BASE_NAME = "tulm"
SIDECAR_NAME = "docs.json"
SIDECAR_FORMAT = 1
EXTENSIONS = (".tulmlexiconindex", ".tulmretrolexicon", ".tulmtermindex", ".tulmlocalindex")
LENGTHS_EXTENSION = ".doclengths"

# Block sizes. The lexicon's first block is its hash table: its size is fixed
# when the file is created. The others only size the blocks appended later;
# every writer passes a non-zero size so that a block can always be added.
LEXICON_KEYS = 16384
RETRO_BLOCK = 4096
TERM_BLOCK_MIN = 4096
LOCAL_BLOCK = 1024

# The term index's specific words: [number of documents, number of occurrences].
SPECIFICS_NUMBER = 2


class CliError(Exception):
    """Bad input or an unusable folder: reported on stderr, exit status 1."""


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
    def from_json(cls, data: Any, where: Path) -> Sidecar:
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
                files={str(k): FileRecord.from_json(v) for k, v in data.get("files", {}).items()},
                binary={str(k): FileRecord.from_json(v) for k, v in data.get("binary", {}).items()},
                next_document=int(data.get("next_document", max([0, *documents, *pending]) + 1)),
                terms=int(data.get("terms", 0)),
                compounds=None if compounds is None else CompoundSettings.from_json(compounds),
            )
        except (AttributeError, KeyError, TypeError, ValueError) as error:
            raise CliError(f"{where}: damaged sidecar ({error})") from None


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
        return self.file(LENGTHS_EXTENSION)

    @contextlib.contextmanager
    def writer_lock(self) -> Iterator[None]:
        """Holds the folder's writer lock (a lock on the folder itself, no file
        is made), refusing a folder that another `tulm index` is writing."""
        handle = os.open(self.path, os.O_RDONLY)
        try:
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise CliError(f"{self.path}: another `tulm index` is writing this folder") from None
            yield
        finally:
            os.close(handle)

    def existing_files(self) -> list[Path]:
        return [self.file(ext) for ext in EXTENSIONS if self.file(ext).exists()]

    def foreign_tulm_files(self) -> list[Path]:
        """Tulm files in the folder that are not ours by name."""
        ours = {self.file(ext).name for ext in EXTENSIONS}
        return sorted(
            p for p in self.path.iterdir() if p.suffix in EXTENSIONS and p.name not in ours
        )

    def read_sidecar(self) -> Sidecar | None:
        if not self.sidecar_path.exists():
            return None
        try:
            data = json.loads(self.sidecar_path.read_text(encoding="utf-8"))
        except (OSError, ValueError) as error:
            raise CliError(f"{self.sidecar_path}: cannot read the sidecar ({error})") from None
        return Sidecar.from_json(data, self.sidecar_path)

    def write_sidecar(self, sidecar: Sidecar) -> None:
        # Written to a temporary file and renamed, so that an interrupt never
        # leaves half a sidecar.
        # Compact: the indenting encoder is pure Python, the compact one native.
        tmp = self.sidecar_path.with_suffix(".json.tmp")
        tmp.write_text(json.dumps(sidecar.to_json(), separators=(",", ":")) + "\n", encoding="utf-8")
        os.replace(tmp, self.sidecar_path)


@dataclass
class IndexSet:
    """The three indexes of a folder, open as readers, known to belong together."""

    folder: IndexFolder
    sidecar: Sidecar
    lexicon: _native.TulmLexiconIndex
    terms: _native.TulmTermIndex
    locals: _native.TulmLocalIndex

    def corpus_path(self, ident: int) -> Path | None:
        rel = self.sidecar.documents.get(ident)
        return None if rel is None else Path(self.sidecar.corpus) / rel


def open_index_set(path: Path) -> IndexSet:
    """Opens an index folder for reading, refusing one whose files do not belong together."""
    folder = IndexFolder(path)
    if not path.is_dir():
        raise CliError(f"index folder not found: {path}")
    sidecar = folder.read_sidecar()
    if sidecar is not None and sidecar.state != "complete":
        raise CliError(f"{path}: the last `tulm index` run did not finish; run it again")
    missing = [folder.file(ext).name for ext in EXTENSIONS if not folder.file(ext).exists()]
    if sidecar is None or missing:
        what = ", ".join(missing + ([SIDECAR_NAME] if sidecar is None else []))
        raise CliError(f"{path} is not a tulm index folder (missing {what}); create one with `tulm index`")
    try:
        lexicon = _native.TulmLexiconIndex(folder.base, False, True)
        ident = lexicon.get_identification()
        terms = _native.TulmTermIndex(folder.base, False, ident, SPECIFICS_NUMBER)
        local = _native.TulmLocalIndex(folder.base, False, ident)
    except _native.TulmError as error:
        raise CliError(f"{path}: the index files do not belong together or are damaged: {error}") from None
    if identification_tuple(ident) != sidecar.identification:
        raise CliError(
            f"{path}: {SIDECAR_NAME} was written for lexicon state {sidecar.identification}, "
            f"the lexicon is at {identification_tuple(ident)}; the files do not belong together"
        )
    return IndexSet(folder, sidecar, lexicon, terms, local)
