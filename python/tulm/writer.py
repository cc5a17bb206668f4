"""The writing side of an index folder: changes kept apart until a commit,
the commit, and the recovery of a commit a killed writer left.

Nothing reaches the index files before ``commit()``: ``add`` and ``remove``
append to the pending file (``tulm.pending``), so that readers, which read
the index files, see the last commit and nothing else. A commit, holding the
commit lock alone (readers wait for it, see ``CommitLock``):

1. syncs the pending file and writes the commit file (``tulm.commit``: the
   generation it follows, and what the committed documents it changes held:
   their terms and occurrences), synced: from here the commit is decided;
2. runs the indexing pipeline over the pending changes (the last change of
   each document counts), writes the term index and the document lengths,
   and syncs every index file and the folder;
3. appends the commit to the commit log (``tulm.commitlog``), synced: the
   commit is made; the sidecar is written whole instead when the log has
   grown past it;
4. removes the commit file and the pending file.

A writer killed in step 1 leaves changes nobody acknowledged: the next writer
removes them. One killed in step 2 or 3 leaves a commit file of the current
generation: the next writer (or reader, when no writer holds the folder)
runs the commit again from the pending file, telling the pipeline what the
documents held before instead of reading it from the local index, which may
already hold their new definitions. ``durable=False`` skips the syncs: a
power failure may then lose the last commits, a killed process loses
nothing more.
"""

from __future__ import annotations

import os
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator

from tulm import _native, commitlog, pending
from tulm.errors import IndexFolderError
from tulm.extensions import DOCUMENT_LENGTHS, INDEX_FILES, LOCAL_COMPANION
from tulm.limits import LIBRARY_BUDGET
from tulm.paths import native_path
from tulm.indexfolder import (
    DEFAULT_MIN_COUNT,
    DEFAULT_THRESHOLD,
    CommitLock,
    CompoundSettings,
    FolderLock,
    FolderState,
    MAX_DOCUMENT,
    SPECIFICS_NUMBER,
    IndexFolder,
    Sidecar,
    identification_tuple,
    lengths_belong,
    pipeline_options,
    repair_pair,
)

COMMIT_NAME = "tulm.commit"
LENGTHS_SAVED = "tulm.commit.doclengths"  # the committed document lengths, while a commit replaces them
MAX_TEXT_BYTES = _native.IndexingPipeline.DEFAULT_PART_BYTES * 2  # one document, one part
TERMS_PER_CALL = 20000
LOG_MIN_BYTES = 1 << 20  # the commit log is folded into the sidecar once past it and past the sidecar
WRITER_KEYS = frozenset({"tool", "format", "state", "corpus", "identification", "generation", "document_count",
                         "path_count", "next_document", "terms", "compounds", "pending"})


@dataclass
class CommittedState:
    """The folder as of the last commit, as the writer keeps it."""

    generation: int
    identification: tuple[int, int]
    terms: int
    next_document: int
    document_count: int
    path_count: int  # at least the documents that have a file; 0: none has
    compounds: CompoundSettings


def sync_index_files(folder: IndexFolder) -> None:
    """Every index file on stable storage, then the folder (the renames of
    new files and of the document lengths)."""
    for ext in (*INDEX_FILES, LOCAL_COMPANION, DOCUMENT_LENGTHS):
        try:
            handle = os.open(folder.file(ext), os.O_RDONLY)
        except FileNotFoundError:
            continue
        try:
            os.fdatasync(handle)  # the data and the size, what reading needs
        finally:
            os.close(handle)
    pending.sync_folder(folder.path)


class FolderWriter:
    """The one writer of a folder: its locks, its pending changes, its commits."""

    def __init__(self, folder: IndexFolder, memory_budget: int, threads: int, durable: bool = True,
                 held: FolderLock | None = None) -> None:
        """``held``: the folder's writer lock, taken already (given up with the writer)."""
        self.folder = folder
        self.memory_budget = memory_budget
        self.threads = threads
        self.durable = durable
        folder.path.mkdir(parents=True, exist_ok=True)
        self.lock: FolderLock | None = held or folder.lock()
        self.commit_lock: CommitLock | None = None
        try:
            self.commit_lock = CommitLock(folder.path, writer=True)
            self.recover()
            self._load()
        except BaseException:
            self.release()
            raise
        self._pending: _native.PendingFile | None = None
        self._failed = False  # a commit failed: finish it before anything else

    # ------------------------------------------------------------ state

    def _load(self) -> None:
        """The committed state, the document lengths checked (by their header)
        to be of that state when the folder has index files; the lengths are
        read when first needed."""
        self.state = self._read_state()
        self._lengths: _native.DocumentLengths | None = None
        self._lengths_read = False
        if self.folder.existing_files() and not lengths_belong(self.folder, self.state.identification):
            raise IndexFolderError(f"{self.folder.path}: its document lengths file is missing or of another state; "
                                   "run `tulm index` again to write it")

    def _read_state(self) -> CommittedState:
        folder = self.folder
        folder.check_regular()
        default = CompoundSettings(learn=False, min_count=DEFAULT_MIN_COUNT, threshold=DEFAULT_THRESHOLD)
        if not folder.sidecar_path.exists():
            if folder.existing_files():
                raise IndexFolderError(
                    f"{folder.path} holds tulm files not written by `tulm index` "
                    f"({', '.join(p.name for p in folder.existing_files())}); choose an empty folder or remove them")
            return CommittedState(0, (0, 0), 0, 1, 0, 0, default)
        try:
            data = folder.sidecar_header(WRITER_KEYS)
            sidecar = Sidecar.from_json({**data, "documents": {}}, folder.sidecar_path, records=False)
        except ValueError as error:
            raise IndexFolderError(f"{folder.sidecar_path}: cannot read the sidecar ({error})") from None
        if sidecar.state != "complete":
            raise IndexFolderError(
                f"{folder.path}: the last index run that wrote this folder did not finish; "
                "run `tulm index` again to finish it, or build the index anew")
        state = folder.read_state()
        assert state is not None
        commit, _ = commitlog.tail(folder.log_path)
        terms, next_document = sidecar.terms, sidecar.next_document
        if commit is not None and commit.generation > sidecar.generation:
            terms, next_document = commit.terms, commit.next_document
        return CommittedState(state.generation, state.identification, terms, next_document, state.document_count,
                              state.path_count, sidecar.compounds or default)

    @property
    def lengths(self) -> _native.DocumentLengths | None:
        """The committed document lengths (None for a folder without)."""
        if not self._lengths_read:
            self._lengths, self._lengths_read = self._read_lengths(), True
        return self._lengths

    def _read_lengths(self) -> _native.DocumentLengths | None:
        try:
            return _native.DocumentLengths(native_path(self.folder.lengths_path))
        except _native.TulmError:
            return None

    def committed(self, doc_id: int) -> bool:
        return self.lengths is not None and self.lengths.length(doc_id) is not None

    def release(self) -> None:
        """Gives the folder up (what is pending stays unwritten)."""
        if self.commit_lock is not None:
            self.commit_lock.close()
            self.commit_lock = None
        if self.lock is not None:
            self.lock.release()
            self.lock = None

    @property
    def has_changes(self) -> bool:
        return self._pending is not None and self._pending.records > 0

    # ------------------------------------------------------------ changes

    @contextmanager
    def _writing_pending(self) -> Iterator[_native.PendingFile]:
        """The pending file (made at the first change); its write errors as
        the folder's."""
        try:
            if self._pending is None:
                self._pending = _native.PendingFile(native_path(self.folder.pending_path))
            yield self._pending
        except _native.TulmError as error:
            raise IndexFolderError(f"{self.folder.path}: cannot write the pending changes: {error}") from None

    def add_many(self, documents: Iterable[Any], check: Callable[[Any], tuple[int, bytes, bytes]]) -> int:
        """Appends the documents: (identifier, text) pairs checked natively,
        anything else through ``check``, which gives (identifier, UTF-8
        text, path as bytes) or raises; returns how many."""
        self._finish_failed()
        with self._writing_pending() as changes:
            return int(changes.add_many(documents, check, MAX_DOCUMENT, MAX_TEXT_BYTES))

    def remove(self, doc_id: int) -> bool:
        self._finish_failed()
        if not self.holds(doc_id):
            return False
        with self._writing_pending() as changes:
            changes.remove(doc_id)
        return True

    def holds(self, doc_id: int) -> bool:
        """Whether the document is there once what is pending is committed."""
        last = self._pending.last(doc_id) if self._pending is not None else None
        if last is not None:
            return last == "added"
        return self.committed(doc_id)

    def discard(self) -> None:
        """Drops every pending change."""
        if self._pending is None:
            return  # (a commit that failed keeps the file: the next call finishes it)
        try:
            self._pending.close()
        except _native.TulmError:
            pass  # the file is removed whatever it holds
        self._pending = None
        pending.remove(self.folder.pending_path)

    # ------------------------------------------------------------ commit

    def commit(self) -> None:
        self._finish_failed()
        if self._pending is None:
            return
        assert self.commit_lock is not None
        with self._writing_pending() as changes:
            changes.sync(self.durable)
            changes.close()
        try:
            with self.commit_lock.exclusive():
                self._apply(changes, None)
        except BaseException:
            # The changes are in the pending file; once the commit file was
            # written, the commit is finished by the next call (or writer).
            self._pending = None
            self._failed = True
            raise
        self._pending = None

    def _finish_failed(self) -> None:
        """Finishes a commit of this writer that failed part way (or drops it,
        when it failed before it was decided)."""
        if self._failed:
            self.recover()
            self._failed = False

    def _apply(self, changes: _native.PendingFile | None, redo: pending.Commit | None) -> None:
        """Writes the pending file's changes into the index files and commits
        them (the commit lock held alone). ``changes``: the pending file as
        this writer wrote it; None with ``redo``, the commit file of a commit
        cut short, done again from the file alone."""
        folder = self.folder
        state = self.state
        full = not folder.existing_files()
        if not folder.sidecar_path.exists():
            # A new folder gets its sidecar, empty, before anything else, so
            # that its first commit is a line of the commit log like any
            # other (see recover for a first commit cut short).
            folder.write_sidecar(Sidecar(compounds=state.compounds), self.durable)
        # A commit that rewrites the table reads it first: a table that does
        # not read stops the commit before it changes anything.
        table = (folder.read_sidecar() or Sidecar()) if self._rewrites_table() else None
        folder.remove_leftovers()
        # The committed document lengths stay reachable until the commit is
        # made: the pipeline replaces the file, and a commit done again must
        # start from the committed one (see recover).
        saved = folder.path / LENGTHS_SAVED
        pending.remove(saved)
        if folder.lengths_path.exists():
            os.link(folder.lengths_path, saved)
        options = pipeline_options(folder, self.memory_budget, self.threads, MAX_TEXT_BYTES, full, state.compounds,
                                   redo is None)
        try:
            pipeline = _native.IndexingPipeline(options)
        except _native.TulmError as error:
            raise IndexFolderError(f"{folder.path}: indexing failed: {error}") from None
        try:
            if redo is None:
                assert changes is not None
                terms, occurrences = ([], 0) if full else pipeline.previous(changes.documents())
                record = pending.Commit(state.generation, terms, occurrences)
                pending.write_commit(folder.path / COMMIT_NAME, record, self.durable)
            else:
                record = redo
                if not full:
                    pipeline.forget(list(redo.terms), redo.occurrences)
            # A commit done again does not know whether a document came more than once.
            repeats = changes.repeats if changes is not None else True
            spans, paths, removed = pipeline.index_pending(native_path(folder.pending_path), repeats)
            pipeline.start_terms()
            while pipeline.write_terms(TERMS_PER_CALL):
                pass
            result = pipeline.finish()
        except _native.TulmError as error:
            raise IndexFolderError(f"{folder.path}: indexing failed: {error}") from None
        finally:
            pipeline.close()
        if self.durable:
            sync_index_files(folder)
        if full:
            terms_count = result.terms_written + result.terms_unchanged
        elif redo is None:
            terms_count = state.terms + result.terms_created - result.terms_erased
        else:
            # A commit done again finds the terms the cut one created already
            # defined: the term index counts them (a scan of its entries).
            terms_count = self._defined_terms()
        next_document = max(state.next_document, spans[-1][1] + 1 if spans else 0, max(paths, default=0) + 1)
        new = CommittedState(state.generation + 1, identification_tuple(result.identification), terms_count,
                             next_document, result.documents,
                             state.path_count + len(paths), state.compounds)
        self._publish(new, commitlog.Delta(new.generation, {d: p.decode("utf-8", "surrogateescape") for d, p in paths.items()},
                                           removed, tuple(spans)), table)
        # Not synced: a commit file that comes back after a power failure is
        # of an older generation than the folder, and is removed as such.
        pending.remove(folder.path / COMMIT_NAME)
        pending.remove(saved)
        pending.remove(folder.pending_path)
        self.state, self._lengths, self._lengths_read = new, None, False

    def _defined_terms(self) -> int:
        """The terms the term index holds a definition of."""
        try:
            with _native.TulmTermIndex(native_path(self.folder.base), False, _native.Identification(),
                                       SPECIFICS_NUMBER) as terms:
                return int(terms.analyse_index().used_count)
        except _native.TulmError as error:
            raise IndexFolderError(f"{self.folder.path}: cannot read the term index: {error}") from None

    def _rewrites_table(self) -> bool:
        """Whether the next commit writes the sidecar whole: the commit log
        has grown past it."""
        folder = self.folder
        log_size = folder.log_path.stat().st_size if folder.log_path.exists() else 0
        table_size = folder.sidecar_path.stat().st_size if folder.sidecar_path.exists() else 0
        return log_size > max(table_size, LOG_MIN_BYTES)

    def _publish(self, new: CommittedState, delta: commitlog.Delta, table: Sidecar | None) -> None:
        """Makes the commit: a line of the commit log, or the sidecar whole
        (``table``, as read before the commit)."""
        folder = self.folder
        removed = delta.removed
        log_size = folder.log_path.stat().st_size if folder.log_path.exists() else 0
        if table is not None:
            sidecar = table
            for doc_id in removed:
                sidecar.documents.pop(doc_id, None)
            sidecar.documents.update(delta.added())
            if sidecar.files:
                owners = {i: record for record in sidecar.files.values() for i in record.ids}
                for doc_id in removed:
                    if doc_id in owners:
                        record = owners.pop(doc_id)
                        record.ids.remove(doc_id)
                        record.size, record.hash = -1, None
                for doc_id, _ in delta.added():
                    if doc_id in owners:
                        owners[doc_id].size, owners[doc_id].hash = -1, None  # read again by the next `tulm index`
            sidecar.state, sidecar.pending = "complete", []
            sidecar.generation, sidecar.identification = new.generation, new.identification
            sidecar.terms, sidecar.next_document = new.terms, new.next_document
            sidecar.compounds = new.compounds
            folder.write_sidecar(sidecar, self.durable)
            new.document_count = len(sidecar.documents)
            new.path_count = sum(1 for v in sidecar.documents.values() if v)
            return
        commit = commitlog.CommitLine(new.generation, new.identification, new.terms, new.next_document,
                                      new.document_count, new.path_count)
        commitlog.append(folder.log_path, delta, commit, self.durable)
        if self.durable and log_size == 0:
            pending.sync_folder(folder.path)

    # ------------------------------------------------------------ recovery

    def _first_commit(self, current: FolderState | None) -> bool:
        """Whether the folder has had no commit: no sidecar, or the empty one
        written before its first commit (and no whole commit in the log)."""
        return current is None or (current.generation == 0 and current.document_count == 0)

    def _remove_index_files(self) -> None:
        for ext in (*INDEX_FILES, LOCAL_COMPANION, DOCUMENT_LENGTHS):
            pending.remove(self.folder.file(ext))

    def recover(self) -> None:
        """Finishes the commit a killed writer left, or drops the changes it
        never committed (with the writer lock held)."""
        folder = self.folder
        commit_path = folder.path / COMMIT_NAME
        record = pending.read_commit(commit_path)
        current = folder.read_state()
        generation = current.generation if current is not None else 0
        if record is None or record.generation != generation:
            # Nothing was decided, or the commit was made before the kill.
            pending.remove(commit_path)
            pending.remove(folder.path / LENGTHS_SAVED)
            pending.remove(folder.pending_path)
            if self._first_commit(current) and not folder.lengths_path.exists():
                # A first commit killed before it was decided may have made
                # index files already (the pipeline creates them as it opens).
                self._remove_index_files()
            return
        saved = folder.path / LENGTHS_SAVED
        if saved.exists():
            os.replace(saved, folder.lengths_path)  # the committed lengths, whatever the cut commit wrote
        if self._first_commit(current):
            self._remove_index_files()  # the folder's first commit: what it wrote is written anew
        assert self.commit_lock is not None
        with self.commit_lock.exclusive():
            repair_pair(folder)
            self._load()
            self._apply(None, record)


def hot_commit(folder: IndexFolder, generation: int) -> bool:
    """Whether a killed writer left a commit of this generation to finish."""
    path = folder.path / COMMIT_NAME
    if not path.exists():
        return False
    record = pending.read_commit(path)
    return record is not None and record.generation == generation



def finish_commit(folder: IndexFolder) -> None:
    """Finishes the commit a killed writer left (the caller holds the folder's
    writer lock, which it keeps)."""
    writer = FolderWriter(folder, LIBRARY_BUDGET, 0, True, held=_Borrowed())  # type: ignore[arg-type]
    writer.release()


class _Borrowed:
    """A writer lock the caller holds: releasing it here does nothing."""

    def release(self) -> None:
        pass
