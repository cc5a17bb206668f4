"""Sharded index folders: a corpus split over N ordinary index folders, built
as Dask tasks and searched with the statistics of the whole corpus.

Building (``build_sharded``). The files of the corpus are placed in shards by
the rule of ``tulm.manifest`` (a hash of the relative path), and get their
global document identifiers, handed out over the whole corpus in path order.
Collocations are learned once over the whole corpus, so that every shard
indexes the same compounds. Each shard whose files changed since the manifest
(another path, size or modification time, or other compound settings) is one
task: it copies the shard's last complete folder (or starts from nothing)
into a temporary folder, brings it up to date with ``build_index`` restricted
to the shard's files and identifiers, and renames it to the folder of this
run's generation once complete. A task that fails, or whose worker is killed,
leaves only a temporary folder; its retry starts again from the last
complete folder. Once every task is done, the manifest naming the new folders
is written atomically; then the older folders are removed.

The tasks run on a Dask cluster (``dask.distributed``): the scheduler at the
address given, whose workers must see FOLDER and the corpus at the same
paths (shared storage), or else a ``LocalCluster`` of worker processes on
this machine. Without Dask installed, and without an address, the shards are
built one after the other in this process.

Searching (``ShardedIndex.search``). A query is parsed as ``tulm.Index``
parses it (the query language of ``tulm.search``) and runs in two rounds
over the shards. First each shard plans the query on its own lexicon and
gives its statistics for it: its document count, its total length and the
number of its documents holding each word scored, a prefix's words found
included (each shard has a lexicon of its own, so words are matched by their
text). Their sums are the statistics of the whole corpus. Then each shard
runs the whole search against those sums and returns its exact best
``limit`` hits, every filter applied (phrases, NEAR and NOT checked on
positions), with their passages; the best ``limit`` of all of them, by score
and then by the smaller document identifier, are the results: the same
documents with the same scores as one index of the whole corpus. The rounds
fan out over threads, or over the Dask cluster whose scheduler address is
given.
"""

from __future__ import annotations

import importlib
import os
import shutil
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable

from tulm import interrupts, _native
from tulm.corpus import CorpusFile, is_binary
from tulm.errors import IndexFolderError
from tulm.extensions import DOCUMENT_LENGTHS, INDEX_FILES, MANIFEST_NAME, SHARD_PREFIX, SIDECAR_NAME, TEMP_PREFIX
from tulm.indexfolder import CompoundSettings, IndexFolder, Sidecar, open_index_set
from tulm.manifest import (
    Manifest,
    ManifestFile,
    ShardRecord,
    is_sharded,
    read_manifest,
    shard_folder_name,
    shard_of,
    write_manifest,
)
from tulm.search import (DEFAULT_B, DEFAULT_K1, Clause, Hit, QueryResult, check_match, check_query, clause_words,
                         is_conjunction, make_hit, scoring_of, term_words, Planned, counted_leaves)

if TYPE_CHECKING:  # the indexing side is imported by the functions that build
    from tulm.indexing import IndexOptions, Progress

TASK_RETRIES = 1  # a task that raised runs once more; a killed worker's task is rescheduled by Dask itself


def dask_available() -> bool:
    try:
        importlib.import_module("distributed")
    except ImportError:
        return False
    return True


def _distributed() -> Any:
    """Dask's distributed scheduler, an optional dependency (its faces are not typed)."""
    return importlib.import_module("distributed")


# ------------------------------------------------------------------ building


@dataclass
class ShardJob:
    """What one task builds: shard ``number`` of ``out`` from ``corpus``."""

    corpus: str
    out: str
    number: int
    source: str | None  # the shard's last complete folder, copied first; None: from nothing
    target: str  # the folder it is renamed to when complete
    options: IndexOptions  # restricted to the shard's files, their identifiers and the corpus's collocations
    stats: dict[str, tuple[int, int]]  # size and modification time of each file as listed


@dataclass
class ShardOutcome:
    number: int
    folder: str
    files: dict[str, ManifestFile]
    documents: int
    total_length: int
    bytes: int
    identification: tuple[int, int]
    next_document: int  # the shard's next identifier of its own (beyond the ones handed to it)
    indexed_files: int

    def record(self) -> ShardRecord:
        return ShardRecord(self.number, self.folder, self.files, self.documents, self.total_length, self.bytes,
                           self.identification)


def _folder_bytes(path: Path) -> int:
    return sum(p.stat().st_size for p in path.iterdir() if p.is_file())


def _sync_folder(path: Path) -> None:
    """Flushes the files of a folder and the folder itself, so that the rename names complete files."""
    for item in path.iterdir():
        if item.is_file():
            handle = os.open(item, os.O_RDONLY)
            try:
                os.fsync(handle)
            finally:
                os.close(handle)
    handle = os.open(path, os.O_RDONLY)
    try:
        os.fsync(handle)
    finally:
        os.close(handle)


def _describe_shard(job: ShardJob, folder: Path, indexed_files: int) -> ShardOutcome:
    sidecar = IndexFolder(folder).read_sidecar()
    if sidecar is None or sidecar.state != "complete":
        raise IndexFolderError(f"{folder}: the shard's run did not complete")
    files: dict[str, ManifestFile] = {}
    for rel, (size, mtime) in job.stats.items():
        record = sidecar.files.get(rel)
        skipped = sidecar.binary.get(rel)
        if record is not None:
            files[rel] = ManifestFile(list(record.ids), record.size, record.mtime_ns)
        elif skipped is not None:
            files[rel] = ManifestFile([], skipped.size, skipped.mtime_ns)
        else:  # unreadable: read again next time
            files[rel] = ManifestFile([], -1, -1)
    lengths = _native.DocumentLengths(str(IndexFolder(folder).lengths_path))
    return ShardOutcome(job.number, job.target, files, len(sidecar.documents), lengths.total_words,
                        _folder_bytes(folder), sidecar.identification, sidecar.next_document, indexed_files)


def build_shard(job: ShardJob) -> ShardOutcome:
    """One task: the shard built in a temporary folder, renamed into place when complete."""
    from tulm.indexing import build_index

    out = Path(job.out)
    tmp = out / f"{TEMP_PREFIX}{job.number:03d}-{uuid.uuid4().hex}"
    try:
        if job.source is not None:
            shutil.copytree(out / job.source, tmp, symlinks=True)
        else:
            tmp.mkdir()
        summary = build_index(Path(job.corpus), tmp, job.options)
        outcome = _describe_shard(job, tmp, summary.indexed_files)
        _sync_folder(tmp)
        target = out / job.target
        if target.exists():  # left by a run that stopped before writing its manifest
            shutil.rmtree(target)
        os.rename(tmp, target)
        return outcome
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise


@dataclass
class ShardedSummary:
    shards: int
    rebuilt: list[int]  # the shards built by this run
    files: int
    documents: int
    total_length: int
    indexed_files: int
    collocations: int
    runner: str  # where the tasks ran: "dask <address>", "local cluster of N processes" or "this process"
    repaired: list[str] = field(default_factory=list)  # the shards rebuilt because they did not check clean


def _assign_ids(files: list[CorpusFile], previous: Manifest | None, part_bytes: int) -> tuple[dict[str, list[int]], int]:
    """Every file's global identifiers: kept from the last run, new ones in path order."""
    from tulm.indexing import _native_part_count

    before = {rel: f for s in previous.shards for rel, f in s.files.items()} if previous else {}
    next_document = previous.next_document if previous else 1
    assigned: dict[str, list[int]] = {}
    for file in files:
        record = before.get(file.rel)
        assigned[file.rel] = ids = list(record.ids) if record is not None else []
        if record is not None and (record.size, record.mtime_ns) == (file.size, file.mtime_ns):
            continue  # unchanged: the identifiers (or none, skipped) its shard gave it
        if not ids and is_binary(file.path):
            continue  # known early, so that it takes no identifier
        more = _native_part_count(file.size, part_bytes) - len(ids)
        if more > 0:
            ids += range(next_document, next_document + more)
            next_document += more
    return assigned, next_document


def _compound_settings(corpus_files: list[CorpusFile], options: IndexOptions, previous: Manifest | None,
                       progress: Progress) -> tuple[CompoundSettings, bool]:
    """The compound settings of every shard, collocations learned over the whole corpus; and whether they changed."""
    from tulm.indexing import _learn, _settings, read_compounds_file

    user = read_compounds_file(options.compounds_file) if options.compounds_file is not None else None
    before = previous.compounds if previous is not None else None
    settings = _settings(options, user, Sidecar(compounds=before) if before is not None else None)
    if before is not None and before.rules() == settings.rules():
        settings.learned = before.learned
        return settings, False
    settings.learned = _learn(corpus_files, options, settings, progress).selected() if settings.learn else []
    return settings, previous is not None


def _run_serially(jobs: list[ShardJob], done: Callable[[ShardOutcome], None]) -> None:
    for job in jobs:
        done(build_shard(job))


def _run_on_dask(jobs: list[ShardJob], scheduler: str | None, workers: int, done: Callable[[ShardOutcome], None]) -> str:
    distributed = _distributed()
    cluster = None
    if scheduler is None:
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0")
        where = f"local cluster of {workers} worker processes"
    else:
        where = f"dask scheduler {scheduler}"
    try:
        with distributed.Client(cluster if cluster is not None else scheduler) as client:
            futures = [client.submit(build_shard, job, key=f"tulm-shard-{job.number}-{uuid.uuid4().hex}",
                                     pure=False, retries=TASK_RETRIES) for job in jobs]
            try:
                for future in distributed.as_completed(futures):
                    done(future.result())
            except BaseException:
                client.cancel(futures)
                raise
    finally:
        if cluster is not None:
            cluster.close()
    return where


def _unsound_shard(out: Path, record: ShardRecord | None) -> str:
    """Why the shard's last folder does not check clean ("" when it does, or
    when there is none to check): a shard left as it is must be sound."""
    from tulm.integrity import check_folder

    if record is None or not (out / record.folder).is_dir():
        return ""
    found = check_folder(out / record.folder)
    return "; ".join(found[:3]) + (f" (and {len(found) - 3} more)" if len(found) > 3 else "")


def _remove_unnamed(out: Path, manifest: Manifest) -> None:
    """The shard folders the manifest does not name, and the temporary ones."""
    named = {s.folder for s in manifest.shards}
    for item in out.iterdir():
        if item.is_dir() and (item.name.startswith(TEMP_PREFIX) or
                              (item.name.startswith(SHARD_PREFIX) and item.name not in named)):
            shutil.rmtree(item, ignore_errors=True)


def build_sharded(corpus: Path, out: Path, shards: int, options: IndexOptions | None = None,
                  progress: Progress | None = None, scheduler: str | None = None,
                  workers: int | None = None) -> ShardedSummary:
    """Indexes ``corpus`` into ``shards`` index folders under ``out``, or brings them up to date.

    ``scheduler``: the address of a Dask scheduler whose workers see ``out``
    and ``corpus`` at these paths; None for a LocalCluster of ``workers``
    processes (default: one per processor, at most one per shard to build)
    when Dask is installed, or one shard after the other in this process.
    """
    from tulm.indexing import IndexOptions, _check_corpus, no_progress

    options = options or IndexOptions()
    progress = progress or no_progress
    if isinstance(shards, bool) or not isinstance(shards, int) or shards < 1:
        raise ValueError(f"the number of shards must be an integer of at least 1, not {shards!r}")
    if scheduler is not None and not dask_available():
        raise ValueError("a scheduler address needs Dask: pip install 'tulm[dask]'")
    files = _check_corpus(corpus, out)
    out.mkdir(parents=True, exist_ok=True)
    folder = IndexFolder(out)
    with folder.writer_lock():
        if folder.existing_files() or folder.sidecar_path.exists():
            raise IndexFolderError(f"{out} holds an index that is not sharded; choose another folder for a sharded one")
        previous = read_manifest(out)
        settings, compounds_changed = _compound_settings(files, options, previous, progress)
        assigned, next_document = _assign_ids(files, previous, options.part_bytes)
        same_count = previous is not None and len(previous.shards) == shards
        generation = previous.generation + 1 if previous is not None else 1

        by_shard: list[dict[str, CorpusFile]] = [{} for _ in range(shards)]
        for file in files:
            by_shard[shard_of(file.rel, shards)][file.rel] = file
        jobs = []
        repaired: list[str] = []
        for number, mine in enumerate(by_shard):
            old = previous.shards[number] if previous is not None and same_count else None
            stats = {rel: (f.size, f.mtime_ns) for rel, f in mine.items()}
            unsound = _unsound_shard(out, old)
            if (old is not None and not compounds_changed and (out / old.folder).is_dir()
                    and old.stat_records() == stats and not unsound):
                continue
            if unsound:  # rebuilt from nothing: the manifest gives its files their identifiers
                repaired.append(f"shard {number} rebuilt, it did not check clean: {unsound}")
                old = None
            shard_options = replace(
                options, documents={rel: assigned[rel] for rel in mine}, new_ids=(next_document + number, shards),
                collocations=settings.learned, learn_collocations=settings.learn, min_count=settings.min_count,
                threshold=settings.threshold)
            source = old.folder if old is not None and (out / old.folder).is_dir() else None
            jobs.append(ShardJob(str(corpus.resolve()), str(out.resolve()), number, source,
                                 shard_folder_name(number, generation), shard_options, stats))

        use_dask = bool(jobs) and (scheduler is not None or (len(jobs) > 1 and dask_available()))
        processes = min(len(jobs), workers or os.cpu_count() or 1) if jobs else 1
        if options.threads == 0:  # the processors shared between the tasks running at once
            per_task = max(1, (os.cpu_count() or 1) // (processes if use_dask else 1))
            for job in jobs:
                job.options.threads = per_task
        outcomes: dict[int, ShardOutcome] = {}
        bar = progress("shards", len(jobs))

        def done(outcome: ShardOutcome) -> None:
            outcomes[outcome.number] = outcome
            bar.update(1)

        try:
            if use_dask:
                runner = _run_on_dask(jobs, scheduler, processes, done)
            else:
                _run_serially(jobs, done)
                runner = "this process"
        except (_native.TulmError, ValueError):
            raise
        except Exception as error:
            raise IndexFolderError(f"{out}: building the shards failed: {type(error).__name__}: {error}") from None
        finally:
            bar.close()

        if previous is not None and not jobs:
            return ShardedSummary(shards, [], len(files), previous.document_count, previous.total_length, 0,
                                  len(settings.learned), "nothing to rebuild")
        records = []
        base = next_document
        for number in range(shards):
            if number in outcomes:
                records.append(outcomes[number].record())
                if outcomes[number].next_document != base + number:  # the shard handed out identifiers of its own
                    next_document = max(next_document, outcomes[number].next_document)
            else:
                assert previous is not None
                records.append(previous.shards[number])
        manifest = Manifest(str(corpus.resolve()), records, generation, next_document, settings)
        write_manifest(out, manifest)
        _remove_unnamed(out, manifest)
    return ShardedSummary(shards, sorted(outcomes), len(files), manifest.document_count, manifest.total_length,
                          sum(o.indexed_files for o in outcomes.values()), len(settings.learned), runner, repaired)


# ------------------------------------------------------------------ searching

# A shard's figures for a query: document count, total length, per word scored
# the documents holding it, and per leaf of the query (text, position, kind,
# words, distance, negated, expansions, identifiers).
_Leaf = tuple[str, int, str, list[str], int, bool, list[str], list[int]]
_ShardStatistics = tuple[int, int, dict[str, int], list[_Leaf]]
# The statistics of all shards: document count, total length, per word the documents holding it.
_Totals = tuple[int, int, dict[str, int]]
# A shard's best hits, its number of documents matching, and whether that number is exact.
_ShardHits = tuple[list[Hit], int, bool]


class _OpenShard:
    """One shard opened for searching, with the plans of the queries between their rounds."""

    def __init__(self, path: Path) -> None:
        self.index = open_index_set(path)
        self.lock = threading.Lock()
        self.pending: dict[str, Planned] = {}

    def _plan(self, key: str, query: str, match: str) -> Planned:
        with self.lock:
            plan = self.pending.get(key)
        return plan if plan is not None else Planned.of(_native.prepare_query(self.index.searcher, query, match))

    def statistics(self, key: str, query: str, match: str) -> _ShardStatistics:
        plan = Planned.of(_native.prepare_query(self.index.searcher, query, match))
        with self.lock:
            if len(self.pending) > 64:  # queries whose later rounds never came
                self.pending.clear()
            self.pending[key] = plan
        # Every word scored anywhere counts, also those of a phrase this shard cannot hold.
        words = term_words(plan)
        probe = _native.SearchQuery()
        for ident in words.values():
            probe.add_term(ident)
        statistics = _native.query_statistics(self.index.searcher, probe, True)
        frequencies = statistics.document_frequencies
        holding = {word: frequencies.get(ident, 0) for word, ident in words.items()}
        leaves = [(leaf.text, leaf.position, leaf.kind, list(leaf.words), leaf.distance, leaf.negated,
                   list(leaf.expansions), list(leaf.idents)) for leaf in plan.leaves]
        return statistics.document_count, statistics.total_length, holding, leaves

    def searched(self, key: str, query: str, match: str, totals: _Totals, k1: float, b: float, limit: int,
                 passages: bool, count: bool, idf_floor: float | None = None) -> _ShardHits:
        """This shard's exact best ``limit`` hits, scored against the statistics of all shards."""
        plan = self._plan(key, query, match)
        with self.lock:
            self.pending.pop(key, None)
        statistics = _native.SearchStatistics()
        statistics.document_count, statistics.total_length = totals[0], totals[1]
        statistics.document_frequencies = {ident: totals[2].get(word, 0) for word, ident in term_words(plan).items()}
        results = self.index.searcher.search(plan.query, limit, scoring_of(k1, b, idf_floor), positions=passages,
                                             count=count, statistics=statistics)
        words = clause_words(plan)
        counted = counted_leaves(plan)
        hits = [make_hit(self.index, counted, found, words, passages) for found in results.hits]
        return hits, results.candidates, results.exact

    def close(self) -> None:
        self.index.close()


# Shards opened by the Dask workers, by path (a rebuilt shard has a new folder name).
_WORKER_SHARDS: dict[str, _OpenShard] = {}
_WORKER_LOCK = threading.Lock()


def _worker_shard(path: str) -> _OpenShard:
    with _WORKER_LOCK:
        shard = _WORKER_SHARDS.get(path)
        if shard is None:
            shard = _WORKER_SHARDS[path] = _OpenShard(Path(path))
        return shard


def _remote(path: str, method: str, *args: Any) -> Any:
    """A round of a search on a Dask worker: the method of the shard at ``path``."""
    return getattr(_worker_shard(path), method)(*args)


def _merged_clauses(firsts: list[_ShardStatistics], holding: dict[str, int]) -> tuple[Clause, ...]:
    """The clauses of a query over all shards: a prefix's words found by any
    shard (at most MAX_EXPANSION of them), each word's identifier in the first
    shard that holds it."""
    clauses = []
    for number, (text, position, kind, words, distance, negated, _, _) in enumerate(firsts[0][3]):
        idents: dict[str, int] = {}
        for first in firsts:
            leaf = first[3][number]
            for word, ident in zip(leaf[6] if kind == "prefix" else leaf[3], leaf[7]):
                if ident and not idents.get(word):
                    idents[word] = ident
        expansions = tuple(sorted({w for first in firsts for w in first[3][number][6]}, key=lambda w: w.encode()))
        if len(expansions) > _native.MAX_EXPANSION:
            raise ValueError(f"the prefix '{text}' at character {position} stands for more than "
                             f"{_native.MAX_EXPANSION} words of the vocabulary: make it longer")
        looked_up = expansions if kind == "prefix" else tuple(words)
        if negated:
            documents = 0
        elif kind == "prefix":
            documents = sum(holding.get(w, 0) for w in expansions)
        else:
            documents = min(holding.get(w, 0) for w in words)
        clauses.append(Clause(text, tuple(words), tuple(idents.get(w, 0) for w in looked_up),
                              len(words) > 1 and kind != "near", documents, kind, negated, distance, expansions))
    return tuple(clauses)


def _ranks_before(scored: tuple[int, float, Any]) -> tuple[float, int]:
    """Higher score first, then the smaller document identifier; a NaN ranks last."""
    document, score, _ = scored
    return (-score if score == score else float("inf"), document)


class ShardedIndex:
    """A sharded index folder opened for searching: the manifest and every shard it names.

    It searches as ``tulm.Index`` does (the same query text, phrases included,
    and the same ``Hit`` records with their passages), with the statistics of
    the whole corpus: the results are those of one index of the corpus.

    ``scheduler``: a Dask scheduler address to search on (its workers see the
    folder at this path); None searches on threads of this process.
    """

    def __init__(self, folder: str | os.PathLike[str], scheduler: str | None = None,
                 threads: int | None = None) -> None:
        interrupts.library()
        self.path = Path(folder)
        if not self.path.is_dir():
            raise IndexFolderError(f"index folder not found: {self.path}")
        manifest = read_manifest(self.path)
        if manifest is None:
            raise IndexFolderError(f"{self.path} is not a sharded index folder (no {self.path / MANIFEST_NAME})")
        self.manifest = manifest
        self._documents = manifest.documents()
        self._shard_paths = [self.path / s.folder for s in manifest.shards]
        for shard, path in zip(manifest.shards, self._shard_paths):
            if not path.is_dir():
                raise IndexFolderError(f"{self.path}: the manifest names {shard.folder}, which is missing")
        self._client: Any = None
        self._closed = False
        self._shards: list[_OpenShard] = []
        self._pool: ThreadPoolExecutor | None = None
        if scheduler is not None:
            if not dask_available():
                raise ValueError("a scheduler address needs Dask: pip install 'tulm[dask]'")
            self._client = _distributed().Client(scheduler)
        else:
            try:
                for path in self._shard_paths:
                    self._shards.append(_OpenShard(path))
            except BaseException:
                for opened in self._shards:
                    opened.close()
                raise
            workers = threads or min(len(self._shards), os.cpu_count() or 1)
            # One thread: the shards are asked in turn by the calling thread.
            self._pool = ThreadPoolExecutor(max_workers=workers) if workers > 1 else None

    build = staticmethod(build_sharded)

    @property
    def shard_count(self) -> int:
        return len(self.manifest.shards)

    @property
    def document_count(self) -> int:
        return self.manifest.document_count

    @property
    def total_length(self) -> int:
        return self.manifest.total_length

    @property
    def documents(self) -> dict[int, str | None]:
        """Every document identifier, with its file's path relative to the corpus."""
        return {doc: path or None for doc, path in sorted(self._documents.items())}

    def __len__(self) -> int:
        return len(self._documents)

    def path_of(self, document: int) -> str | None:
        """The path, relative to the corpus, of a document's file."""
        return self._documents.get(document)

    def shard_folder(self, number: int) -> Path:
        return self._shard_paths[number]

    def _fan_out(self, method: str, args: Callable[[int], tuple[Any, ...]]) -> list[Any]:
        """One round: ``method`` of every shard with the arguments of ``args(shard number)``, in shard order."""
        if self._client is not None:
            futures = [self._client.submit(_remote, str(p.resolve()), method, *args(n), pure=False)
                       for n, p in enumerate(self._shard_paths)]
            return list(self._client.gather(futures))

        def call(n: int) -> Any:
            return getattr(self._shards[n], method)(*args(n))

        if self._pool is None:
            return [call(n) for n in range(len(self._shards))]
        return list(self._pool.map(call, range(len(self._shards))))

    def search(self, query: str, limit: int = 10, *, k1: float = DEFAULT_K1, b: float = DEFAULT_B,
               match: str = "all", passages: bool = True, idf_floor: float | None = None) -> list[Hit]:
        """The ``limit`` best documents matching ``query``, by BM25 (k1, b)
        over the whole corpus; the query language, ``match``, ``passages`` and
        ``idf_floor`` as ``tulm.Index.search`` takes them (see tulm.search)."""
        return self.query(query, limit, k1=k1, b=b, match=match, passages=passages, idf_floor=idf_floor).hits

    def query(self, query: str, limit: int = 10, *, k1: float = DEFAULT_K1, b: float = DEFAULT_B,
              match: str = "all", passages: bool = True, count: bool = False,
              idf_floor: float | None = None) -> QueryResult:
        """``search`` with what it found out on the way: the clauses, their
        document counts over all shards, the number of documents matching
        (exact when ``exact`` is True, as it always is with ``count=True``)."""
        self._check_open()
        if isinstance(limit, bool) or not isinstance(limit, int) or limit < 1:
            raise ValueError(f"limit must be an integer of at least 1, not {limit!r}")
        scoring_of(k1, b, idf_floor)  # refuses k1, b and the floor out of range before any shard is asked
        check_query(query)
        check_match(match)
        tree = _native.parse_query(query, match)  # refuses what the query cannot mean before any shard is asked
        key = uuid.uuid4().hex
        # Round 1: the statistics of every shard, summed.
        firsts: list[_ShardStatistics] = self._fan_out("statistics", lambda n: (key, query, match))
        count_all = sum(f[0] for f in firsts)
        length = sum(f[1] for f in firsts)
        holding: dict[str, int] = {}
        for first in firsts:
            for word, documents in first[2].items():
                holding[word] = holding.get(word, 0) + documents
        clauses = _merged_clauses(firsts, holding)
        totals: _Totals = (count_all, length, holding)
        # Round 2: every shard's exact best hits against them; the best of all.
        seconds: list[_ShardHits] = self._fan_out(
            "searched", lambda n: (key, query, match, totals, k1, b, limit, passages, count, idf_floor))
        merged = sorted(((h.doc_id, h.score, h) for found in seconds for h in found[0]), key=_ranks_before)
        hits = [h for _, _, h in merged[:limit]]
        return QueryResult(str(self.path), clauses, hits, sum(s[1] for s in seconds), count_all,
                           exact=all(s[2] for s in seconds), query=query, match=match,
                           conjunction=is_conjunction(tree))

    def describe(self) -> dict[str, Any]:
        self._check_open()
        return describe_sharded(self.path)

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("I/O operation on closed sharded index")

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Closes the shards' files (and the connection to the scheduler); a second call does nothing."""
        self._closed = True
        if self._client is not None:
            self._client.close()
            self._client = None
        if self._pool is not None:
            self._pool.shutdown()
            self._pool = None
        for shard in self._shards:
            shard.close()
        self._shards = []

    def __enter__(self) -> ShardedIndex:
        self._check_open()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"{self.shard_count} shards"
        return f"<tulm.ShardedIndex {str(self.path)!r}, {state}>"


# ------------------------------------------------------------------ inspecting


def _shard_check(path: Path, record: ShardRecord) -> str:
    """Empty when the shard's files belong together and match the manifest; otherwise what is wrong."""
    from tulm.inspection import inspect_folder

    if not path.is_dir():
        return "missing"
    folder = IndexFolder(path)
    missing = [folder.file(ext).name for ext in (*INDEX_FILES, DOCUMENT_LENGTHS) if not folder.file(ext).exists()]
    if missing:
        return "missing " + ", ".join(missing)
    try:
        report = inspect_folder(path)
        sidecar = folder.read_sidecar()
    except _native.TulmError as error:  # IndexFolderError too
        return str(error)
    ident = tuple(report["identification"])
    if sidecar is None or sidecar.state != "complete":
        return f"{SIDECAR_NAME} missing or incomplete"
    if ident != record.identification:
        return f"identification {ident}, the manifest says {record.identification}"
    if len(sidecar.documents) != record.documents:
        return f"{len(sidecar.documents)} documents, the manifest says {record.documents}"
    return ""


def describe_sharded(path: Path) -> dict[str, Any]:
    """What `tulm inspect` shows of a sharded folder: the shards, their documents and sizes, and
    whether each shard's files belong together and match the manifest."""
    manifest = read_manifest(path)
    if manifest is None:
        raise IndexFolderError(f"{path} is not a sharded index folder (no {path / MANIFEST_NAME})")
    shards = []
    for record in manifest.shards:
        problem = _shard_check(path / record.folder, record)
        shards.append({"number": record.number, "folder": record.folder, "documents": record.documents,
                       "files": len(record.files), "total_length": record.total_length, "bytes": record.bytes,
                       "identification": list(record.identification), "belong_together": not problem,
                       "problem": problem})
    return {"folder": str(path), "kind": "sharded index", "corpus": manifest.corpus, "rule": "blake2b-8 of the "
            "relative path modulo the number of shards", "shard_count": len(manifest.shards),
            "generation": manifest.generation, "documents": manifest.document_count,
            "total_length": manifest.total_length, "shards": shards}


def render_sharded(report: dict[str, Any]) -> str:
    lines = [f"sharded index  {report['folder']}",
             f"  corpus     {report['corpus']}",
             f"  shards     {report['shard_count']} (documents placed by {report['rule']}), generation {report['generation']}",
             f"  documents  {report['documents']}, total length {report['total_length']} words"]
    rows = [["shard", "folder", "files", "documents", "words", "bytes", "files belong together"]]
    for s in report["shards"]:
        rows.append([str(s["number"]), s["folder"], str(s["files"]), str(s["documents"]), str(s["total_length"]),
                     str(s["bytes"]), "yes" if s["belong_together"] else f"NO: {s['problem']}"])
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines += ["  " + "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows]
    return "\n".join(lines)


def sharded_folder(path: Path) -> bool:
    """Whether ``path`` is a sharded index folder (it holds a shard manifest)."""
    return path.is_dir() and is_sharded(path)


__all__ = ["ShardedIndex", "ShardedSummary", "build_sharded", "describe_sharded", "render_sharded",
           "sharded_folder", "dask_available"]
