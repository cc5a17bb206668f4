"""The integrity check of an index folder: ``tulm.Index.check`` and `tulm check`.

As a database's integrity check walks every page, the full check reads
everything the folder holds and follows every reference between its parts:

* the bookkeeping: ``docs.json`` and each line of ``docs.log`` match the
  digest they were written with (tulm.seal); the document table (``docs.json`` with the commits of
  ``docs.log`` applied) reads, holds together (every file's identifiers in
  the table, none given twice, the next identifier beyond them, nothing
  pending in a finished folder) and agrees with the state readers take (the
  last commit's counts and identification); the last run finished and no
  commit was cut short;
* each index file analyses (its blocks, entries and definition areas, no
  overlap) and carries the lexicon's identification;
* the native walk (``_native.IndexSetWalk``, documents/IndexSetWalk.h):
  every definition of every file decoded, lexicon identifiers to retro
  records and back, the term index against the local index posting by
  posting, every term a lexicon identifier, the document lengths against the
  local definitions and the statistics against the lengths;
* the document table against the documents of the local index and of the
  lengths, and the local index's companion against the document heads.

Time is linear in the folder's size (one pass over each file, in native
code). ``fast=True`` keeps to what needs no walk: the bookkeeping as it
reads, each file's analysis and identification, the lengths against the
table, the companion against the heads.

A problem is a sentence; ``problems`` gives each with the part of the folder
it lies in, which `tulm index` uses to decide what it can rebuild (see
``mend_before_run``).
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tulm import _native, seal
from tulm.errors import IndexFolderError
from tulm.extensions import DOCUMENT_LENGTHS, INDEX_FILES, LOCAL_COMPANION, PAD_KINDS, SIDECAR_NAME
from tulm.indexfolder import (
    SPECIFICS_NUMBER,
    CommitLock,
    IndexFolder,
    Sidecar,
    _leading_members,
    identification_tuple,
    read_limited,
)
from tulm.paths import native_path

# The parts of a folder a problem lies in.
TABLE = "table"  # docs.json / docs.log: the document table and the folder's state; not rebuilt
STATE = "state"  # a run or a commit not finished: the next writer finishes it
LEXICON = "lexicon"  # the lexicon index and its retro lexicon
DOCUMENTS = "documents"  # the term index, local index, companion and document lengths
FOLDER = "folder"  # no folder, or files that are not regular files

_FILE_AREAS = {INDEX_FILES[0]: LEXICON, INDEX_FILES[1]: LEXICON, INDEX_FILES[2]: DOCUMENTS, INDEX_FILES[3]: DOCUMENTS}
_WALK_AREAS = {"lexicon": LEXICON, "terms": DOCUMENTS, "local": DOCUMENTS, "lengths": DOCUMENTS}


@dataclass(frozen=True, slots=True)
class Problem:
    area: str
    text: str


def check_folder(path: str | os.PathLike[str], fast: bool = False) -> list[str]:
    """What is wrong with an index folder, one sentence per problem; [] when sound."""
    return [p.text for p in problems(Path(path), fast)]


def problems(path: Path, fast: bool = False) -> list[Problem]:
    """The problems of a folder with the part each lies in, as of one commit
    (a commit being written is waited for; nothing is written here)."""
    folder = IndexFolder(path)
    if not path.is_dir():
        return [Problem(FOLDER, f"{path}: no index folder there")]
    irregular = folder.irregular_files()
    if irregular:
        return [Problem(FOLDER, f"{name} is not a regular file") for name in irregular]
    try:
        lock = CommitLock(path, writer=False)
    except OSError as error:
        return [Problem(FOLDER, f"{path}: cannot open its commit lock ({error.strerror})")]
    try:
        with lock.shared():
            return _check_locked(folder, fast)
    finally:
        lock.close()


def _check_locked(folder: IndexFolder, fast: bool) -> list[Problem]:
    from tulm.writer import hot_commit

    found: list[Problem] = []
    sidecar = None
    try:
        sidecar = folder.read_sidecar()
    except IndexFolderError as error:
        found.append(Problem(TABLE, str(error)))
    except (OSError, ValueError, RecursionError, MemoryError) as error:
        found.append(Problem(TABLE, f"{folder.sidecar_path.name}: cannot be read ({type(error).__name__}: {error})"))
    existing = folder.existing_files()
    if sidecar is not None and not folder.sidecar_path.exists():
        found.append(Problem(TABLE, f"{SIDECAR_NAME} is missing: the document table holds only the commits of "
                                    f"{folder.log_path.name}"))
    elif sidecar is None and not found and existing:
        found.append(Problem(TABLE, f"{SIDECAR_NAME} is missing: the index files have no document table"))
    if sidecar is not None and sidecar.state != "complete":
        found.append(Problem(STATE, f"{folder.sidecar_path.name}: the last index run did not finish; "
                                    "run `tulm index` again to finish it"))
    try:
        if sidecar is not None and hot_commit(folder, sidecar.generation):
            found.append(Problem(STATE, "a commit was cut short; the next writer or reader to open the folder "
                                        "finishes it"))
    except (OSError, ValueError) as error:
        found.append(Problem(STATE, f"the record of a commit being made does not read ({error})"))
    idents: dict[str, tuple[int, int]] = {}
    analysed = True
    for ext in INDEX_FILES:
        if not folder.file(ext).is_file():
            found.append(Problem(_FILE_AREAS[ext], f"{folder.file(ext).name} is missing"))
            analysed = False
            continue
        ident, problem = _analyse(folder, ext)
        if problem:
            found.append(Problem(_FILE_AREAS[ext], problem))
            analysed = False
        else:
            idents[folder.file(ext).name] = ident
    if sidecar is not None and sidecar.state == "complete":  # a run writing has not stamped it yet
        idents[folder.sidecar_path.name] = sidecar.identification
    lexicon = folder.file(INDEX_FILES[0]).name
    if lexicon in idents:
        expected = idents[lexicon]
        for name, ident in idents.items():
            if ident != expected:
                area = TABLE if name == folder.sidecar_path.name else LEXICON if name.endswith(INDEX_FILES[1]) \
                    else DOCUMENTS
                found.append(Problem(area, f"{name} carries identification {ident[0]}/{ident[1]}, the lexicon "
                                           f"index {expected[0]}/{expected[1]}: it does not belong with the others"))
                analysed = analysed and area == TABLE
    complete = sidecar is not None and sidecar.state == "complete"
    if complete and folder.file(INDEX_FILES[3]).is_file():
        assert sidecar is not None
        found += _check_documents(folder, sidecar)
    if fast:
        return found
    if sidecar is not None:
        found += _check_table(folder, sidecar)
    if complete and analysed:
        assert sidecar is not None
        found += _walk(folder, sidecar)
    return found


def _analyse(folder: IndexFolder, ext: str) -> tuple[tuple[int, int], str | None]:
    """The identification a file carries and what its analyses found wrong."""
    kind, _, _ = PAD_KINDS[ext]
    any_ident = _native.Identification()
    opened: Any
    try:
        if ext == INDEX_FILES[0]:
            opened = _native.TulmLexiconIndex(native_path(folder.base), False)
        elif ext == INDEX_FILES[1]:
            opened = _native.TulmRetrolexicon(native_path(folder.base), False, any_ident)
        elif ext == INDEX_FILES[2]:
            opened = _native.TulmTermIndex(native_path(folder.base), False, any_ident, SPECIFICS_NUMBER)
        else:
            opened = _native.TulmLocalIndex(native_path(folder.base), False, any_ident)
        with opened:
            stats = opened.analyse_pad_file()
            if hasattr(opened, "analyse_index"):
                opened.analyse_index()
        return identification_tuple(stats.identification), None
    except _native.TulmError as error:
        return (0, 0), f"{folder.file(ext).name}: the {kind} does not analyse: {error}"


def _check_documents(folder: IndexFolder, sidecar: Sidecar) -> list[Problem]:
    """The document table against the document lengths, and the local
    index's companion against the document heads."""
    found = []
    name = folder.lengths_path.name
    try:
        lengths = _native.DocumentLengths(native_path(folder.lengths_path))
    except _native.TulmError as error:
        return [Problem(DOCUMENTS, f"{name} does not read: {error}")]
    if identification_tuple(lengths.identification) != sidecar.identification:
        found.append(Problem(DOCUMENTS, f"{name} is of another state than {folder.sidecar_path.name}"))
    missing = [d for d in sidecar.documents if lengths.length(d) is None]
    if missing or lengths.document_count != len(sidecar.documents):
        found.append(Problem(DOCUMENTS, f"{name} holds {lengths.document_count} documents, the document table "
                                        f"{len(sidecar.documents)}"
                                        + (f" (first without a length: {missing[0]})" if missing else "")))
    try:
        with _native.TulmLocalIndex(native_path(folder.base), False, _native.Identification()) as local:
            companion = local.analyse_companion()
    except _native.TulmError as error:
        return found + [Problem(DOCUMENTS, f"{folder.file(INDEX_FILES[3]).name} does not open: {error}")]
    if companion.present and not companion.matches:
        found.append(Problem(DOCUMENTS, f"{Path(companion.file_name).name}: "
                                        f"{companion.problem or 'does not match the local index'}"))
    return found


def _check_table(folder: IndexFolder, sidecar: Sidecar) -> list[Problem]:
    """The document table holds together and agrees with the state readers take."""
    name = SIDECAR_NAME
    found = []
    if sidecar.state == "complete" and sidecar.pending:
        found.append(Problem(TABLE, f"{name}: a finished folder with documents pending ({sidecar.pending[0]}, ...)"))
    owner: dict[int, str] = {}
    for rel, record in sidecar.files.items():
        if not record.ids and (record.size != -1 or record.hash is not None):
            # A text file indexed has one identifier per part; one whose
            # documents were all removed through the library is marked to be
            # read again.
            found.append(Problem(TABLE, f"{name}: the file {rel!r} has no document"))
        for ident in record.ids:
            if ident in owner:
                found.append(Problem(TABLE, f"{name}: document {ident} is given to {owner[ident]!r} and {rel!r}"))
                continue
            owner[ident] = rel
            path = sidecar.documents.get(ident)
            if path is None and sidecar.state == "complete":
                found.append(Problem(TABLE, f"{name}: document {ident} of {rel!r} is not in the document table"))
            elif path is not None and path != rel and (record.size != -1 or record.hash is not None):
                # A document of a file replaced through the library leaves the
                # file's record marked to be read again.
                found.append(Problem(TABLE, f"{name}: the table names document {ident} {path!r}, its file's "
                                            f"record {rel!r}"))
        if len(found) > 20:
            break
    found += _check_seals(folder)
    highest = max([0, *owner, *sidecar.documents])
    if sidecar.next_document <= highest:
        found.append(Problem(TABLE, f"{name}: the next identifier ({sidecar.next_document}) is not beyond the "
                                    f"highest given ({highest})"))
    try:
        state = folder.read_state()
    except IndexFolderError as error:
        return found + [Problem(TABLE, str(error))]
    if state is not None and sidecar.state == "complete":
        paths = sum(1 for v in sidecar.documents.values() if v)
        if state.document_count != len(sidecar.documents):
            found.append(Problem(TABLE, f"the folder's state counts {state.document_count} documents, its "
                                        f"document table {len(sidecar.documents)}"))
        if state.path_count < paths or (state.path_count > 0) != (paths > 0):
            found.append(Problem(TABLE, f"the folder's state counts {state.path_count} documents with a file, "
                                        f"its document table {paths}"))
        if state.identification != sidecar.identification or state.generation != sidecar.generation:
            found.append(Problem(TABLE, f"the folder's state (generation {state.generation}) is not that of its "
                                        f"document table (generation {sidecar.generation})"))
        if state.state != "complete":
            found.append(Problem(TABLE, f"the folder's state is {state.state!r}, its document table's complete"))
    return found


def _check_seals(folder: IndexFolder) -> list[Problem]:
    """docs.json and every line of docs.log carry the digest they were
    written with (tulm.seal): a change that still reads is found here."""
    found = []
    sealed_table = False
    if folder.sidecar_path.exists():
        try:
            text = read_limited(folder.sidecar_path)
            sealed_table = _leading_members(text, frozenset({"format"})).get("format") != 1
        except (OSError, ValueError, RecursionError) as error:
            return [Problem(TABLE, f"{SIDECAR_NAME}: cannot be read ({error})")]
        state = seal.seal_state(text)
        if state is False or (state is None and sealed_table):
            found.append(Problem(TABLE, f"{SIDECAR_NAME} does not match its digest: it was changed after it "
                                        "was written"))
    else:
        sealed_table = True  # a log without a table is of this version
    try:
        lines = folder.log_path.read_bytes().split(b"\n")[:-1] if folder.log_path.is_file() else []
    except OSError as error:
        return found + [Problem(TABLE, f"{folder.log_path.name}: cannot be read ({error.strerror})")]
    for number, line in enumerate(lines, start=1):
        state = seal.seal_state(line.decode("utf-8", "surrogateescape"))
        if state is False or (state is None and sealed_table):
            found.append(Problem(TABLE, f"{folder.log_path.name}, line {number}: does not match its digest: it "
                                        "was changed after it was written"))
            break
    return found


def _walk(folder: IndexFolder, sidecar: Sidecar) -> list[Problem]:
    """The native walk of every definition, and the document table against what it found."""
    report = _native.IndexSetWalk.walk(native_path(folder.base), native_path(folder.lengths_path), SPECIFICS_NUMBER)
    found = [Problem(_WALK_AREAS.get(area, DOCUMENTS), text) for area, text in zip(report.areas, report.problems)]
    if report.more_problems:
        found.append(Problem(DOCUMENTS, f"... and {report.more_problems} more problems of the same walk"))
    local = set(report.document_idents)
    table = set(sidecar.documents)
    if local != table:
        extra, missing = sorted(local - table), sorted(table - local)
        what = []
        if missing:
            what.append(f"{len(missing)} of its documents have no local definition (first: {missing[0]})")
        if extra:
            what.append(f"the local index holds {len(extra)} documents it does not list (first: {extra[0]})")
        found.append(Problem(DOCUMENTS, f"the document table and the local index differ: {'; '.join(what)}"))
    # A document read from a file lies within it: its occurrences end within
    # the file's size as last read (a character takes a byte at least).
    sizes = {ident: record.size for rel, record in sidecar.files.items() if record.size >= 0
             for ident in record.ids if sidecar.documents.get(ident) == rel}
    for ident, end in zip(report.document_idents, report.document_ends):
        size = sizes.get(ident)
        if size is not None and end > size:
            found.append(Problem(DOCUMENTS, f"{folder.file(INDEX_FILES[3]).name}: document {ident} has an "
                                            f"occurrence ending at {end}, beyond its file's {size} bytes"))
            break
    # The state's term count is not compared: a commit done again after a
    # kill counts the terms it creates anew (a figure shown, never read).
    return found


def check_sharded(path: Path, fast: bool = False) -> list[str]:
    """The check of a sharded folder: its manifest reads, and each shard it
    names checks clean and holds what the manifest says (its problems
    prefixed with its folder's name)."""
    from tulm.manifest import read_manifest

    try:
        manifest = read_manifest(path)
    except IndexFolderError as error:
        return [str(error)]
    if manifest is None:
        return [f"{path}: no shard manifest"]
    found = []
    for record in manifest.shards:
        shard = path / record.folder
        if not shard.is_dir():
            found.append(f"{record.folder}: the shard's folder is missing")
            continue
        mine = check_folder(shard, fast)
        found += [f"{record.folder}: {text}" for text in mine]
        if mine:
            continue
        try:
            sidecar = IndexFolder(shard).read_sidecar(records=False)
        except IndexFolderError as error:
            found.append(f"{record.folder}: {error}")
            continue
        if sidecar is None or sidecar.identification != record.identification:
            found.append(f"{record.folder}: its identification is not the one the manifest gives")
        elif len(sidecar.documents) != record.documents:
            found.append(f"{record.folder}: {len(sidecar.documents)} documents, the manifest says {record.documents}")
    return found


# ------------------------------------------------------------------ before and after a run of `tulm index`

REBUILT_FILES = (INDEX_FILES[2], INDEX_FILES[3], LOCAL_COMPANION, DOCUMENT_LENGTHS)  # derived from the corpus


def _said(found: list[Problem], most: int = 3) -> str:
    shown = "; ".join(p.text for p in found[:most])
    return shown + (f" (and {len(found) - most} more)" if len(found) > most else "")


def mend_before_run(folder: IndexFolder) -> list[str]:
    """What `tulm index` does with a folder it is about to bring up to date
    (the folder's writer lock held, a commit cut short finished): nothing
    when it checks clean or only a run is left unfinished (the run finishes
    it); the index files rebuilt from the corpus when they are what is
    damaged (the document table keeps every identifier); refused with the
    reasons when the document table itself is damaged, since it alone names
    the documents. Returns what was repaired, to be said."""
    if not folder.path.is_dir() or not (folder.sidecar_path.exists() or folder.log_path.exists()):
        return []  # a new folder, or files no run of tulm wrote (check_existing refuses them)
    found = problems(folder.path)
    table = [p for p in found if p.area in (TABLE, FOLDER)]
    if table:
        raise IndexFolderError(
            f"{folder.path}: its document table is damaged, and it alone names the documents: {_said(table)}; "
            "index into a new folder (or remove this one and index again)")
    if not found or any(p.area == STATE for p in found):
        # An unfinished run is finished by this run, from files that may be
        # out of step; what it leaves is checked (check_after_run).
        return []
    sidecar = folder.read_sidecar()
    if sidecar is None or sidecar.state != "complete":
        return []  # a run left unfinished: the run finishes it, and its result is checked (check_after_run)
    return [rebuild_index_files(folder, sidecar, found)]


def rebuild_index_files(folder: IndexFolder, sidecar: Sidecar, found: list[Problem]) -> str:
    """Removes the index files that ``found`` shows damaged (the lexicon pair
    too when it is among them) and marks the folder's run unfinished, so that
    the run rebuilds them from the corpus under the identifiers of the
    table; what was done, as a sentence."""
    lexicon_too = any(p.area == LEXICON for p in found)
    names = (*INDEX_FILES[:2], *REBUILT_FILES) if lexicon_too else REBUILT_FILES
    for ext in names:
        try:
            folder.file(ext).unlink()
        except FileNotFoundError:
            pass
    sidecar.state = "incomplete"
    sidecar.pending = sorted(set(sidecar.pending) | set(sidecar.documents))
    folder.write_sidecar(sidecar)
    rebuilt = "every index file" if lexicon_too else "the term index, the local index and the document lengths"
    return f"repaired: {rebuilt} rebuilt from the corpus, the folder did not check clean: {_said(found)}"


def check_after_run(folder: IndexFolder) -> list[Problem]:
    """The problems a run left (none expected); the caller says them."""
    return [p for p in problems(folder.path) if p.area != STATE]


def companion_name(folder: IndexFolder) -> str:
    return folder.file(LOCAL_COMPANION).name
