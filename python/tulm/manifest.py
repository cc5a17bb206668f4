"""The manifest of a sharded index folder: its shards, the rule that places
documents in them, and the corpus statistics.

A sharded folder FOLDER holds ``shards.json`` and one ordinary index folder
per shard, ``shard-SSS.G`` (shard number S, generation G: the run that wrote
it). The manifest names the shard folders of its generation, each complete:
a shard is written under a temporary name, renamed when complete, and only
then, once every shard of a run is complete, the manifest naming them is
written (to a temporary file renamed over the old one). The folders of older
generations and the temporary ones are removed after that.

The rule: a document goes to shard ``H(path) mod N``, where ``path`` is the
file's path relative to the corpus in POSIX form (UTF-8), ``H`` the first 8
bytes, big-endian, of its BLAKE2b digest with an 8-byte digest size, and
``N`` the number of shards. The path alone decides, so a file stays in its
shard across re-runs; every part of a file indexed as several documents goes
with it.

Document identifiers are global: the manifest keeps, per file, the
identifiers its documents carry in their shard; they are handed out over the
whole corpus in the order of the paths, as an unsharded folder would.

The manifest's keys are listed in docs/file-formats.md; ``Manifest.to_json``
and ``Manifest.from_json`` are its one writer and reader.
"""

from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from tulm.errors import IndexFolderError
from tulm.extensions import MANIFEST_NAME, SHARD_PREFIX, TEMP_PREFIX
from tulm.indexfolder import CompoundSettings, read_limited

MANIFEST_FORMAT = 1
RULE = "blake2b-8 of the relative POSIX path, big-endian, modulo the number of shards"


def shard_of(rel: str, shards: int) -> int:
    """The shard of the file at ``rel`` (its path relative to the corpus)."""
    digest = hashlib.blake2b(rel.encode("utf-8", "surrogateescape"), digest_size=8).digest()
    return int.from_bytes(digest, "big") % shards


def shard_folder_name(shard: int, generation: int) -> str:
    return f"{SHARD_PREFIX}{shard:03d}.{generation}"


@dataclass(slots=True)
class ManifestFile:
    """A file of the corpus as the last run saw it: its documents' identifiers (none for a skipped file)."""

    ids: list[int]
    size: int
    mtime_ns: int

    def to_json(self) -> list[Any]:
        return [self.ids, self.size, self.mtime_ns]

    @classmethod
    def from_json(cls, data: Any) -> ManifestFile:
        ids, size, mtime = data
        return cls([int(i) for i in ids], int(size), int(mtime))


@dataclass
class ShardRecord:
    """One shard: its folder, its files and its figures."""

    number: int
    folder: str  # name of the shard's index folder inside FOLDER
    files: dict[str, ManifestFile] = field(default_factory=dict)
    documents: int = 0
    total_length: int = 0  # simple-word occurrences of its documents
    bytes: int = 0  # size of its index files
    identification: tuple[int, int] = (0, 0)

    def stat_records(self) -> dict[str, tuple[int, int]]:
        return {rel: (f.size, f.mtime_ns) for rel, f in self.files.items()}

    def to_json(self) -> dict[str, Any]:
        return {"number": self.number, "folder": self.folder, "documents": self.documents,
                "total_length": self.total_length, "bytes": self.bytes,
                "identification": list(self.identification),
                "files": {rel: f.to_json() for rel, f in sorted(self.files.items())}}

    @classmethod
    def from_json(cls, data: Any) -> ShardRecord:
        words, time = data["identification"]
        return cls(int(data["number"]), str(data["folder"]),
                   {str(rel): ManifestFile.from_json(f) for rel, f in data["files"].items()},
                   int(data["documents"]), int(data["total_length"]), int(data["bytes"]), (int(words), int(time)))


@dataclass
class Manifest:
    corpus: str
    shards: list[ShardRecord]
    generation: int = 1
    next_document: int = 1
    compounds: CompoundSettings | None = None

    @property
    def document_count(self) -> int:
        return sum(s.documents for s in self.shards)

    @property
    def total_length(self) -> int:
        return sum(s.total_length for s in self.shards)

    def documents(self) -> dict[int, str]:
        """Every global document identifier with the relative path of its file."""
        return {i: rel for s in self.shards for rel, f in s.files.items() for i in f.ids}

    def to_json(self) -> dict[str, Any]:
        return {
            "tool": "tulm",
            "kind": "sharded index",
            "format": MANIFEST_FORMAT,
            "rule": RULE,
            "shard_count": len(self.shards),
            "corpus": self.corpus,
            "generation": self.generation,
            "next_document": self.next_document,
            "statistics": {"documents": self.document_count, "total_length": self.total_length},
            "compounds": None if self.compounds is None else self.compounds.to_json(),
            "shards": [s.to_json() for s in self.shards],
        }

    @classmethod
    def from_json(cls, data: Any, where: Path) -> Manifest:
        try:
            if data.get("tool") != "tulm" or data.get("format") != MANIFEST_FORMAT or data.get("rule") != RULE:
                raise ValueError("not a tulm shard manifest of format 1 with the known rule")
            shards = [ShardRecord.from_json(s) for s in data["shards"]]
            if [s.number for s in shards] != list(range(len(shards))) or len(shards) != data["shard_count"]:
                raise ValueError("the shards are not numbered 0 to N-1")
            compounds = data.get("compounds")
            return cls(str(data["corpus"]), shards, int(data["generation"]), int(data["next_document"]),
                       None if compounds is None else CompoundSettings.from_json(compounds))
        except (AttributeError, KeyError, TypeError, ValueError) as error:
            raise IndexFolderError(f"{where}: damaged shard manifest ({error})") from None


def manifest_path(folder: Path) -> Path:
    return folder / MANIFEST_NAME


def is_sharded(folder: Path) -> bool:
    return manifest_path(folder).is_file()


def read_manifest(folder: Path) -> Manifest | None:
    path = manifest_path(folder)
    if not path.exists():
        return None
    try:
        data = json.loads(read_limited(path))
    except (OSError, ValueError, RecursionError) as error:
        raise IndexFolderError(f"{path}: cannot read the shard manifest ({error})") from None
    return Manifest.from_json(data, path)


def write_manifest(folder: Path, manifest: Manifest) -> None:
    """Written to a temporary file, flushed to disk and renamed: a reader sees the old manifest or the new one."""
    path = manifest_path(folder)
    tmp = path.with_suffix(".json.tmp")
    with open(tmp, "w", encoding="utf-8") as handle:
        handle.write(json.dumps(manifest.to_json(), separators=(",", ":")) + "\n")
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(tmp, path)
    directory = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)
