"""`tulm index`: a corpus folder into an index folder, by the native pipeline.

This module keeps the folder's bookkeeping; the native ``IndexingPipeline``
reads, tokenises and writes. A run:

1. lists the corpus (nothing read) and decides what changed: a file whose
   size and modification time are those of the last run is left alone; the
   others are read, and a file whose content hash did not change is left
   alone too. Every file keeps the document identifiers it was given when it
   first came (one per part: a file larger than the part size is indexed as
   several documents); a new file gets the next identifiers, and the
   identifiers of a file that left are never handed out again;
2. writes ``docs.json`` marked incomplete, with every identifier assigned and
   every identifier a definition may be written for, so that a run stopped
   half-way is finished by the next run (which then reads every file again);
3. learns the collocations of the corpus, when the compound settings ask for
   it and the folder has none learned with these settings;
4. runs the pipeline: the changed and new files are indexed, the documents
   that left are erased, then every term that gained or lost a document gets
   its term-index definition written once;
5. writes ``docs.json`` marked complete.

A full run (the first one, after an interrupted run, after the compound
settings changed, or when the document lengths file does not match) reads
every file and looks at every term; an incremental run only what changed.
Files that cannot be indexed do not stop the run: binary files (a NUL byte
in the first 8 KiB, or bytes no text encoding fits) are skipped and counted,
files that are not UTF-8 are decoded with the encoding charset-normalizer
detects, unreadable files are reported.
"""

from __future__ import annotations

import contextlib
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterator, Mapping, Protocol, Sequence, TypeVar

from tulm import _native, integrity
from tulm.corpus import CorpusFile, detect, is_binary, list_files
from tulm.errors import IndexFolderError
from tulm.extensions import TERM_INDEX
from tulm.indexfolder import (
    DEFAULT_MIN_COUNT,
    DEFAULT_THRESHOLD,
    CommitLock,
    CompoundSettings,
    FileRecord,
    MAX_DOCUMENT,
    IndexFolder,
    Sidecar,
    check_existing,
    identification_tuple,
    lengths_match,
    open_readers,
    pipeline_options,
)
from tulm.paths import native_path

DEFAULT_BUDGET = _native.IndexingPipeline.DEFAULT_BUDGET
DEFAULT_PART_BYTES = _native.IndexingPipeline.DEFAULT_PART_BYTES

FILES_PER_CALL = 4096  # files handed to the pipeline at once (the bar hears of each as it is written)
TERMS_PER_CALL = 20000  # terms written at once


class Bar(Protocol):
    def update(self, n: int) -> object: ...
    def close(self) -> object: ...


# A progress bar factory: (description, total) -> bar. The CLI passes tqdm.
Progress = Callable[[str, int], Bar]


class _NoBar:
    def update(self, n: int) -> None:
        pass

    def close(self) -> None:
        pass


def no_progress(desc: str, total: int) -> Bar:
    return _NoBar()


@dataclass
class IndexOptions:
    """How `tulm index` runs; None keeps what the folder had (or the default)."""

    compounds_file: Path | None = None
    learn_collocations: bool | None = None
    min_count: int | None = None
    threshold: float | None = None
    memory_budget: int = DEFAULT_BUDGET
    threads: int = 0
    part_bytes: int = DEFAULT_PART_BYTES
    # A run over part of a corpus (one shard of it): only these files, by
    # path relative to the corpus, each under the identifiers given (one per
    # part); the folder's other files are erased. A file that turns out to
    # need more parts gets identifiers from `new_ids` (first, step), so that
    # the runs over the other parts never hand out the same one.
    documents: Mapping[str, Sequence[int]] | None = None
    new_ids: tuple[int, int] | None = None
    # Learned collocations given by the caller instead of learned from the
    # files of this run (the same for every part of a corpus).
    collocations: list[list[str]] | None = None
    # False: nothing synced (a power failure may lose the run; --no-sync).
    durable: bool = True


@dataclass
class IndexSummary:
    documents: int
    occurrences: int
    terms: int
    new_terms: int
    erased_terms: int
    erased_documents: int
    identification: tuple[int, int]
    files: int = 0
    indexed_files: int = 0
    unchanged_files: int = 0
    full: bool = True
    binary: list[str] = field(default_factory=list)
    notices: list[str] = field(default_factory=list)
    collocations: int = 0
    runs: int = 0


# ------------------------------------------------------------------ checks


def _check_corpus(corpus: Path, out: Path) -> list[CorpusFile]:
    if not corpus.exists():
        raise IndexFolderError(f"corpus folder not found: {corpus}")
    if not corpus.is_dir():
        raise IndexFolderError(f"not a folder: {corpus}")
    if out.exists() and not out.is_dir():
        raise IndexFolderError(f"not a folder: {out}")
    if out.resolve() == corpus.resolve():
        raise IndexFolderError("the index folder must not be the corpus folder")
    files = list_files(corpus, exclude=out)
    if not files:
        raise IndexFolderError(f"{corpus} holds no text file to index")
    return files


def read_compounds_file(path: Path) -> list[list[str]]:
    """The compound words of a user's list: one per line, two words or more,
    tokenised like the corpus; blank lines and lines starting with # are skipped."""
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except (OSError, UnicodeDecodeError) as error:
        raise IndexFolderError(f"cannot read the compound list {path}: {error}") from None
    out: list[list[str]] = []
    for number, line in enumerate(lines, start=1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        words = _native.Tokeniser.words(line)
        if len(words) < 2:
            raise IndexFolderError(f"{path}:{number}: a compound word needs two words or more: {line.strip()!r}")
        if words not in out:
            out.append(words)
    return out


def _settings(options: IndexOptions, user: list[list[str]] | None, previous: Sidecar | None) -> CompoundSettings:
    before = previous.compounds if previous is not None else None
    return CompoundSettings(
        user=user if user is not None else before.user if before else [],
        learn=options.learn_collocations if options.learn_collocations is not None else before.learn if before else True,
        min_count=options.min_count if options.min_count is not None else before.min_count if before else DEFAULT_MIN_COUNT,
        threshold=options.threshold if options.threshold is not None else before.threshold if before else DEFAULT_THRESHOLD,
    )


def _full_run_needed(folder: IndexFolder, previous: Sidecar | None, settings: CompoundSettings) -> bool:
    return (
        previous is None
        or previous.state != "complete"
        or previous.compounds is None
        or previous.compounds.rules() != settings.rules()
        or not folder.file(TERM_INDEX).exists()
        or not lengths_match(folder, previous)
    )


# ------------------------------------------------------------------ the plan


@dataclass
class _Plan:
    """What a run indexes and erases, with the bookkeeping it will leave."""

    sidecar: Sidecar  # the new bookkeeping, ids assigned
    # A file, its new record, whether its ids may hold definitions, the content hash of its last run.
    tasks: list[tuple[CorpusFile, FileRecord, bool, int | None]]
    removed: list[int]
    unchanged: int = 0
    binary: list[str] = field(default_factory=list)


def _same_stat(record: FileRecord, file: CorpusFile) -> bool:
    return record.size == file.size and record.mtime_ns == file.mtime_ns


def _new_ids(sidecar: Sidecar, count: int, step: int = 1) -> list[int]:
    """The next identifiers to hand out; IndexFolderError when they would pass
    the largest one (identifiers are never handed out twice)."""
    last = sidecar.next_document + (count - 1) * step
    if count > 0 and last > MAX_DOCUMENT:
        raise IndexFolderError(
            f"no document identifier left for new files: the next would be {last}, above {MAX_DOCUMENT} "
            "(a document added through the library took identifiers up to there); index into a new folder")
    ids = list(range(sidecar.next_document, sidecar.next_document + count * step, step))
    sidecar.next_document += count * step
    return ids


def _previous_files(previous: Sidecar | None) -> dict[str, FileRecord]:
    """The files of the last run; a folder of an older version only maps identifiers to paths."""
    if previous is None:
        return {}
    if previous.files or not previous.documents:
        return previous.files
    files: dict[str, FileRecord] = {}
    for ident, rel in sorted(previous.documents.items()):
        if rel:  # a document added through the library has no file
            files.setdefault(rel, FileRecord([])).ids.append(ident)
    return files


def _plan(files: list[CorpusFile], previous: Sidecar | None, corpus: Path, full: bool, part_bytes: int,
          imposed: IndexOptions | None = None, binary: frozenset[str] | None = None) -> _Plan:
    """What the run does with each file. `binary`: the paths known to be binary when every file was just probed."""
    before = _previous_files(previous)
    sidecar = Sidecar(corpus=str(corpus.resolve()), state="incomplete")
    sidecar.next_document = max([previous.next_document if previous else 1, *(i + 1 for r in before.values() for i in r.ids)])
    given = imposed.documents if imposed is not None else None
    step = 1
    if imposed is not None and imposed.new_ids is not None:
        sidecar.next_document, step = imposed.new_ids
    sidecar.identification = previous.identification if previous else (0, 0)
    pending_before = set(previous.pending) if previous else set()
    plan = _Plan(sidecar, [], [])
    current = {f.rel for f in files}
    for file in files:
        record = before.get(file.rel)
        skipped = previous.binary.get(file.rel) if previous else None
        if skipped is not None and _same_stat(skipped, file):  # still the same binary file
            sidecar.binary[file.rel] = skipped
            plan.binary.append(file.rel)
            continue
        if not full and record is not None and _same_stat(record, file) and record.hash is not None:
            sidecar.files[file.rel] = record
            plan.unchanged += 1
            continue
        if record is None and (file.path in binary if binary is not None else is_binary(file.path)):
            # known early, so that it takes no identifier
            sidecar.binary[file.rel] = FileRecord([], file.size, file.mtime_ns, None)
            plan.binary.append(file.rel)
            continue
        ids = list(given[file.rel]) if given is not None else list(record.ids) if record else []
        needed = _native_part_count(file.size, part_bytes)
        if len(ids) < needed:
            ids += _new_ids(sidecar, needed - len(ids), step)
        new_record = FileRecord(ids, file.size, file.mtime_ns, None)
        sidecar.files[file.rel] = new_record
        plan.tasks.append((file, new_record, record is not None and bool(record.ids), None if full or not record else record.hash))
        sidecar.pending += ids
    for rel, record in before.items():
        if rel not in current:
            plan.removed += record.ids
    mapped = {i for r in sidecar.files.values() for i in r.ids}
    # Every document of the folder that no file of the corpus maps to leaves
    # it, those added through the library included.
    known = pending_before | set(previous.documents if previous else ()) | {i for r in before.values() for i in r.ids}
    plan.removed += sorted(known - mapped - set(plan.removed))
    sidecar.pending += plan.removed
    return plan


def _native_part_count(size: int, part_bytes: int) -> int:
    return max(1, -(-size // part_bytes))


# ------------------------------------------------------------------ the run


_T = TypeVar("_T")


def _chunks(items: Sequence[_T], size: int) -> Iterator[Sequence[_T]]:
    for start in range(0, len(items), size):
        yield items[start : start + size]


class _Learning:
    """The collocations of a corpus, selected on a thread of their own from
    the end of the counting (the selection runs without the interpreter
    lock); ``with`` waits for it on the way out; ``binary``: the paths the
    counting found binary."""

    def __init__(self, learner: _native.CollocationLearner, settings: CompoundSettings) -> None:
        self.binary = frozenset(learner.binary_files)
        self._learner: _native.CollocationLearner | None = learner
        self._settings = settings
        self._selected: list[list[str]] | None = None
        self._error: BaseException | None = None
        self._thread = threading.Thread(target=self._select, name="tulm collocations", daemon=True)
        self._thread.start()

    def _select(self) -> None:
        assert self._learner is not None
        try:
            self._selected = self._learner.select(self._settings.min_count, self._settings.threshold)
        except BaseException as error:  # raised again by selected()
            self._error = error
        finally:
            self._learner = None  # its counts are freed before the indexing starts

    def __enter__(self) -> _Learning:
        return self

    def __exit__(self, *exc: object) -> None:
        self._thread.join()

    def selected(self) -> list[list[str]]:
        """The pairs selected, once the selection is over; what it raised, if it did."""
        self._thread.join()
        if self._error is not None:
            raise self._error
        assert self._selected is not None
        return self._selected


def _learn(files: list[CorpusFile], options: IndexOptions, settings: CompoundSettings, progress: Progress) -> _Learning:
    """Counts the words and pairs of the files, then starts selecting the pairs."""
    learner = _native.CollocationLearner(options.memory_budget // 3)
    bar = progress("collocations", len(files))
    try:
        learner.add_files([native_path(f.path) for f in files], options.threads, options.part_bytes, bar.update)
    finally:
        bar.close()
    return _Learning(learner, settings)


@contextlib.contextmanager
def _closing(pipeline: _native.IndexingPipeline) -> Iterator[_native.IndexingPipeline]:
    try:
        yield pipeline
    finally:
        pipeline.close()


class _Run:
    """The pipeline's calls and what their outcomes change in the bookkeeping."""

    def __init__(self, folder: IndexFolder, pipeline: _native.IndexingPipeline, plan: _Plan, summary: IndexSummary,
                 part_bytes: int, id_step: int = 1) -> None:
        self.folder, self.pipeline, self.plan, self.summary = folder, pipeline, plan, summary
        self.sidecar = plan.sidecar
        self.part_bytes = part_bytes
        self.id_step = id_step

    def _persist_more_ids(self, record: FileRecord, needed: int) -> None:
        """Gives a file more identifiers, recorded as pending before anything is written under them."""
        if len(record.ids) < needed:
            more = _new_ids(self.sidecar, needed - len(record.ids), self.id_step)
            record.ids += more
            self.sidecar.pending += more
            self.folder.write_sidecar(self.sidecar)

    def _drop(self, file: CorpusFile, record: FileRecord) -> None:
        """A file that is not indexed: its identifiers are erased, it keeps none."""
        self.pipeline.remove(record.ids)
        del self.sidecar.files[file.rel]

    def index(self, tasks: list[tuple[CorpusFile, FileRecord, bool, int | None]], bar: Bar) -> None:
        """Indexes the files; `bar` counts each once, as it is written (not again when it is read a second time)."""
        pending = [(f, r, p, _native.IndexTask.file(native_path(f.path), r.ids, p, h)) for f, r, p, h in tasks]
        report: Callable[[int], object] | None = bar.update
        while pending:
            outcomes = self.pipeline.index([t for *_, t in pending], report)
            report = None
            again = []
            for (file, record, previous, _), outcome in zip(pending, outcomes):
                task = self._outcome(file, record, previous, outcome)
                if task is not None:
                    again.append((file, record, previous, task))
            pending = again

    def _outcome(self, file: CorpusFile, record: FileRecord, previous: bool, outcome: _native.IndexOutcome) -> _native.IndexTask | None:
        """Records what became of a file; returns a task to run again, if any."""
        status = outcome.status
        if status == "needs_parts":  # the file grew since it was listed
            self._persist_more_ids(record, outcome.parts)
            return _native.IndexTask.file(native_path(file.path), record.ids, previous, None)
        if status == "not_utf8":
            text = self._decoded(file)
            if text is None:
                status = "binary"
            else:
                self.summary.notices.append(f"{file.rel}: not UTF-8, read as {text[1]}")
                self._persist_more_ids(record, _native_part_count(len(text[0].encode("utf-8")), self.part_bytes))
                return _native.IndexTask.text(text[0], record.ids, previous)
        if status == "indexed":
            self.summary.indexed_files += 1
            record.ids = record.ids[: outcome.parts]
            record.hash = outcome.hash
            if outcome.parts > 1:
                self.summary.notices.append(f"{file.rel}: {outcome.size} bytes, indexed as {outcome.parts} documents")
            if outcome.error:
                record.hash = None  # read again next time
                self.summary.notices.append(f"{file.rel}: {outcome.error}")
        elif status == "unchanged":
            record.hash = outcome.hash
            self.summary.unchanged_files += 1
        elif status == "binary":
            self.sidecar.binary[file.rel] = FileRecord([], file.size, file.mtime_ns, None)
            self.summary.binary.append(file.rel)
            self._drop(file, record)
        else:
            what = {"unreadable": f"cannot be read ({outcome.error})",
                    "too_large": "larger than 4 GiB, not indexed"}.get(status, status)
            self.summary.notices.append(f"{file.rel}: {what}")
            self._drop(file, record)
        return None

    @staticmethod
    def _decoded(file: CorpusFile) -> tuple[str, str] | None:
        try:
            with open(file.path, "rb") as handle:
                return detect(handle.read())
        except OSError:
            return None


def verify_written(folder: IndexFolder, ident: _native.Identification) -> None:
    """Reopens the written files as a search will, with the lexicon's identification."""
    open_readers(folder, ident).close()


def build_index(corpus: Path, out: Path, options: IndexOptions | None = None, progress: Progress = no_progress) -> IndexSummary:
    """Indexes every text file of ``corpus`` into the folder ``out``, or brings
    ``out`` up to date with it."""
    options = options or IndexOptions()
    files = _check_corpus(corpus, out)
    if options.documents is not None:
        files = [f for f in files if f.rel in options.documents]
    folder = IndexFolder(out)
    user = read_compounds_file(options.compounds_file) if options.compounds_file is not None else None
    out.mkdir(parents=True, exist_ok=True)  # a new folder: nothing in it to check
    with folder.writer_lock():
        _finish_library_commit(folder)
        # A folder that does not check clean is mended first (its index files
        # rebuilt from the corpus) or refused; an unfinished run is finished.
        repaired = integrity.mend_before_run(folder)
        unfinished = _unfinished(folder)
        previous = check_existing(folder)  # as it is now that this run holds the folder
        settings = _settings(options, user, previous)
        summary = _run(corpus, folder, files, previous, settings, options, progress)
        if repaired or unfinished:
            # What a run started from damaged or unfinished files left is
            # checked; once more from rebuilt files when it is not sound.
            left = integrity.check_after_run(folder)
            if left and not repaired:
                sidecar = folder.read_sidecar()
                assert sidecar is not None
                repaired = [integrity.rebuild_index_files(folder, sidecar, left)]
                previous = check_existing(folder)
                summary = _run(corpus, folder, files, previous, _settings(options, user, previous), options, progress)
                left = integrity.check_after_run(folder)
            if left:
                raise IndexFolderError(f"{folder.path}: the run left the folder with problems it cannot mend: "
                                       + "; ".join(p.text for p in left[:3]))
        summary.notices[:0] = repaired
        return summary


def _unfinished(folder: IndexFolder) -> bool:
    try:
        sidecar = folder.read_sidecar(records=False)
    except IndexFolderError:
        return True
    return sidecar is not None and sidecar.state != "complete"


def _finish_library_commit(folder: IndexFolder) -> None:
    """A commit that a killed tulm.Index left is finished first (its changes
    not committed dropped), so that the run starts from the last commit."""
    from tulm import writer

    if folder.pending_path.exists() or (folder.path / writer.COMMIT_NAME).exists():
        writer.finish_commit(folder)


def _run(corpus: Path, folder: IndexFolder, files: list[CorpusFile], previous: Sidecar | None,
         settings: CompoundSettings, options: IndexOptions, progress: Progress) -> IndexSummary:
    full = _full_run_needed(folder, previous, settings)
    learning: _Learning | None = None  # the collocation pass, when it runs
    if options.collocations is not None:
        full = full or previous is None or previous.compounds is None or previous.compounds.learned != options.collocations
        settings.learned = [list(pair) for pair in options.collocations]
    elif not full and previous is not None and previous.compounds is not None:
        settings.learned = previous.compounds.learned
    elif previous is not None and previous.compounds is not None and previous.compounds.rules() == settings.rules():
        settings.learned = previous.compounds.learned  # an interrupted run: the same collocations
    elif settings.learn:
        learning = _learn(files, options, settings, progress)
    # The collocations are selected while the run is planned.
    with learning if learning is not None else contextlib.nullcontext():
        plan = _plan(files, previous, corpus, full, options.part_bytes, options,
                     learning.binary if learning is not None else None)
    if learning is not None:
        settings.learned = learning.selected()
    sidecar = plan.sidecar
    sidecar.compounds = settings
    sidecar.terms = previous.terms if previous is not None else 0
    sidecar.generation = previous.generation if previous is not None else 0
    # Readers wait while the run changes the files (they read the last
    # commit before it, and the run's result after it).
    with CommitLock(folder.path, writer=True) as lock, lock.exclusive():
        return _write_run(corpus, folder, files, previous, settings, options, progress, plan, full)


def _write_run(corpus: Path, folder: IndexFolder, files: list[CorpusFile], previous: Sidecar | None,
               settings: CompoundSettings, options: IndexOptions, progress: Progress, plan: _Plan,
               full: bool) -> IndexSummary:
    sidecar = plan.sidecar
    folder.write_sidecar(sidecar, options.durable)
    folder.remove_leftovers()

    summary = IndexSummary(0, 0, 0, 0, 0, 0, (0, 0), files=len(files), unchanged_files=plan.unchanged, full=full,
                           binary=list(plan.binary), collocations=len(settings.learned))
    try:
        with _closing(_native.IndexingPipeline(pipeline_options(folder, options.memory_budget, options.threads, options.part_bytes, full, settings))) as pipeline:
            pipeline.remove(plan.removed)
            run = _Run(folder, pipeline, plan, summary, options.part_bytes, options.new_ids[1] if options.new_ids else 1)
            bar = progress("indexing", len(plan.tasks))
            try:
                for chunk in _chunks(plan.tasks, FILES_PER_CALL):
                    _index_chunk(run, list(chunk), bar)
            finally:
                bar.close()
            bar = progress("term index", pipeline.start_terms())
            try:
                while (written := _write_terms_step(pipeline, TERMS_PER_CALL)) != 0:
                    bar.update(written)
            finally:
                bar.close()
            result = pipeline.finish()
        ident = result.identification
        verify_written(folder, ident)
        if options.durable:
            from tulm.writer import sync_index_files

            sync_index_files(folder)
    except _native.TulmError as error:
        raise IndexFolderError(f"{folder.path}: indexing failed: {error}") from None

    sidecar.state = "complete"
    sidecar.generation += 1
    sidecar.identification = identification_tuple(ident)
    sidecar.documents = {i: rel for rel, record in sidecar.files.items() for i in record.ids}
    sidecar.pending = []
    if full:
        sidecar.terms = result.terms_written + result.terms_unchanged
    else:
        sidecar.terms += result.terms_created - result.terms_erased
    folder.write_sidecar(sidecar, options.durable)
    summary.documents = result.documents
    summary.occurrences = result.occurrences
    summary.terms = sidecar.terms
    summary.new_terms = result.new_terms
    summary.erased_terms = result.terms_erased
    summary.erased_documents = result.documents_erased
    summary.identification = sidecar.identification
    summary.runs = result.runs
    return summary


def _index_chunk(run: _Run, tasks: list[tuple[CorpusFile, FileRecord, bool, int | None]], bar: Bar) -> None:
    run.index(tasks, bar)


def _write_terms_step(pipeline: _native.IndexingPipeline, count: int) -> int:
    return int(pipeline.write_terms(count))
