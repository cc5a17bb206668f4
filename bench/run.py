"""Benchmarks of every tulm workload beside its counterpart, in one run.

    python3 bench/run.py [--sizes 10000,1000000] [--quick] [--only NAME,...]
                         [--rows WORD,...] [--rounds 20] [--before PKG_DIR]

(with tulm importable: installed, or PYTHONPATH=build-NAME/pkg). With
--before, every workload also runs on the tulm package found in PKG_DIR (a
build of other code, for instance build-main/pkg), in the same run, right
before the current one: the table then shows both beside the peer.
Workloads:

  lexicon-index   TulmLexiconIndex with its retro lexicon: add_word of new
                  simple words and of compounds of 2 to 4 words, get_word_id
                  hits and misses, get_components; beside SQLite tables
                  words(word, prefix, id, PRIMARY KEY(word, prefix)) and
                  ids(id PRIMARY KEY, word, prefix, last).
  lexicon         TulmLexicon (in memory, append-only log) beside a Python
                  dict keeping the same mapping and writing the same log;
                  the batch rows give get_ids and add_words one list of
                  10,000 sequences per call (a loop of get_id and add_word
                  where tulm lacks them), the dict side a loop.
  term-index      TulmTermIndex: set_term_def of new terms, get_term_def,
                  set_term_def of grown lists; postings of 1 to 10,000
                  documents (Zipf); beside SQLite postings(term, cg, doc,
                  freq) keyed by (term, cg, doc), one term replaced per
                  transaction (the group frequency is the row with doc 0).
  local-index     TulmLocalIndex: set_local_def, get_local_def,
                  get_local_length of documents of a few hundred tokens, and
                  opening the index (with its first read) as a reader and as
                  a writer, in the worker and in a fresh process (whose peak
                  memory is that of the opening alone); beside SQLite
                  localdef(doc, term, cg, position, length) keyed by (doc,
                  position). Above LOCAL_FULL_CAP documents, SQLite cannot
                  store a row per token in minutes on a small machine: the
                  workload then uses LOCAL_FULL_CAP full documents, and the
                  opening is measured separately on the full size with short
                  documents (12 to 20 tokens) on both sides.

SQLite runs in WAL mode with synchronous=OFF and one transaction per call,
the counterpart of tulm's flush after every write. Each side of each
workload runs in a subprocess of its own (peak memory is its ru_maxrss,
input data included); inputs are built outside the timed loops, in chunks.
Both sides must give the same results (a digest of every answer is
compared). The table gives operations per second, tulm / peer (above 1:
tulm is faster), file sizes and peak memory.

The machine may be loaded by other work while it runs. The writes of each
side run alone, one side after the other; every read row (lookups and
gets) then runs in --rounds slices of its calls, the sides taking turns
slice by slice on the same calls, so that both see the same load. A read
row's ratio is the median of its per-slice ratios, and its spread gives
their quartiles and extremes. --rows keeps the rows whose names hold one
of the given words (the writes still run, since the reads need them).
"""

import argparse
import contextlib
import hashlib
import json
import os
import random
import resource
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

LOCAL_FULL_CAP = 100_000
GET_CALLS_CAP = 100_000
CHUNK = 10_000
LETTERS = "abcdefghijklmnopqrstuvwxyzéèà"
ROUNDS = 20  # slices of every read row, the sides alternating slice by slice (--rounds)
ROWS = []  # words of the rows to run and show, all when empty (--rows)


def wanted_row(label):
    return not ROWS or any(word in label for word in ROWS)


# ---------------------------------------------------------------- data


def zipf_cumulative(count, exponent=1.07):
    total = 0.0
    cumulative = []
    for rank in range(1, count + 1):
        total += 1.0 / rank**exponent
        cumulative.append(total)
    return cumulative


def make_words(count, seed):
    rng = random.Random(seed)
    seen = set()
    words = []
    while len(words) < count:
        word = "".join(rng.choice(LETTERS) for _ in range(min(14, 2 + int(rng.expovariate(1 / 5)))))
        if word not in seen:
            seen.add(word)
            words.append(word)
    return words


class Digest:
    """A running digest of every answer, to compare both sides."""

    def __init__(self):
        self.h = hashlib.sha256()

    def add(self, value):
        self.h.update(repr(value).encode())

    def hex(self):
        return self.h.hexdigest()[:16]


class Timer:
    """Times the rows of one side. A read row given to rounds() is cut into
    slices run one at a time when the driver says so (the driver alternates
    the sides slice by slice: see run_sides); rows outside `wanted` are not
    run (reads) or not shown (writes, which later rows need)."""

    def __init__(self):
        self.rows = {}
        self.extra = {"rounds": {}}
        self.round_count = ROUNDS
        self.wanted = wanted_row

    def rounds(self, label, call, items, digest=None, batches=False):
        """Runs call over items (each a batch when `batches`) in slices, one
        slice per "go" of the driver; the seconds of every slice are kept
        under extra["rounds"][label] (a row timed twice gets its slices
        appended)."""
        if not self.wanted(label):
            return
        count = max(1, min(self.round_count, len(items)))
        print(json.dumps({"round": label, "count": count}), flush=True)
        timed = self.run_batches if batches else self.run
        kept = self.extra["rounds"].setdefault(label, [])
        done = 0
        while True:
            command = sys.stdin.readline().strip()
            if command == "next" and done == count:
                return
            if command != "go" or done == count:
                raise SystemExit(f"bench worker: unexpected command {command!r} in round {done} of {label}")
            part = items[done * len(items) // count:(done + 1) * len(items) // count]
            before = self.rows.get(label, (0, 0.0))[1]
            timed(label, call, part, digest)
            seconds = self.rows[label][1] - before
            kept.append(seconds)
            print(json.dumps({"seconds": seconds}), flush=True)
            done += 1

    def run(self, label, call, items, digest=None):
        """Times call(item) over items; adds the results to the digest."""
        start = time.perf_counter()
        results = [call(item) for item in items]
        elapsed = time.perf_counter() - start
        count, seconds = self.rows.get(label, (0, 0.0))
        self.rows[label] = (count + len(items), seconds + elapsed)
        if digest is not None:
            for r in results:
                digest.add(r)
        return results

    def run_batches(self, label, call, batches, digest=None):
        """Times call(batch) over batches, counting the items of the batches;
        adds every item's result to the digest."""
        start = time.perf_counter()
        results = [call(batch) for batch in batches]
        elapsed = time.perf_counter() - start
        count, seconds = self.rows.get(label, (0, 0.0))
        self.rows[label] = (count + sum(len(b) for b in batches), seconds + elapsed)
        if digest is not None:
            for batch in results:
                for r in batch:
                    digest.add(r)
        return results


def block_size(n):
    """Entries per block of the tulm files: an eighth of the identifiers, so
    that a file holds a few blocks and little unused room."""
    return max(1024, n // 8)


def sqlite_connect(path):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    return db


def close(store):
    """Closes a SQLite peer (its WAL is checkpointed into the database);
    tulm objects write nothing at destruction and just go."""
    if hasattr(store, "close"):
        store.close()


def folder_size(folder):
    return sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))


# ---------------------------------------------------------------- lexicon index


class SqliteLexicon:
    """The lexicon index's mapping in SQLite: (word, prefix) -> id, and back."""

    def __init__(self, path):
        self.db = sqlite_connect(path)
        self.db.execute("CREATE TABLE IF NOT EXISTS words(word TEXT, prefix INTEGER, id INTEGER,"
                        " PRIMARY KEY(word, prefix)) WITHOUT ROWID")
        self.db.execute("CREATE TABLE IF NOT EXISTS ids(id INTEGER PRIMARY KEY, word TEXT, prefix INTEGER,"
                        " last INTEGER)")
        self.count = self.db.execute("SELECT coalesce(max(id), 0) FROM ids").fetchone()[0]

    def _lookup(self, word, prefix):
        row = self.db.execute("SELECT id FROM words WHERE word=? AND prefix=?", (word, prefix)).fetchone()
        return row[0] if row else 0

    def add_word(self, components):
        db = self.db
        db.execute("BEGIN")
        try:
            prefix = 0
            for word in components:
                ident = self._lookup(word, prefix)
                if ident == 0:
                    simple = self._lookup(word, 0) if prefix else 0
                    if simple == 0:
                        self.count += 1
                        simple = self.count
                        db.execute("INSERT INTO words VALUES (?, 0, ?)", (word, simple))
                        db.execute("INSERT INTO ids VALUES (?, ?, 0, 0)", (simple, word))
                    ident = simple
                    if prefix:
                        self.count += 1
                        ident = self.count
                        db.execute("INSERT INTO words VALUES (?, ?, ?)", (word, prefix, ident))
                        db.execute("INSERT INTO ids VALUES (?, NULL, ?, ?)", (ident, prefix, simple))
                prefix = ident
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise
        return prefix

    def get_word_id(self, components):
        ident = 0
        for word in components:
            ident = self._lookup(word, ident)
            if ident == 0:
                break
        return ident

    def get_components(self, ident):
        words = []
        while True:
            row = self.db.execute("SELECT word, prefix, last FROM ids WHERE id=?", (ident,)).fetchone()
            if row is None:
                return None
            word, prefix, last = row
            if word is not None:
                words.insert(0, word)
                return words
            words.insert(0, self.db.execute("SELECT word FROM ids WHERE id=?", (last,)).fetchone()[0])
            ident = prefix

    def close(self):
        self.db.close()


def lexicon_index_data(n):
    words = make_words(n, 11)
    rng = random.Random(12)
    cumulative = zipf_cumulative(n)
    compounds = [rng.choices(words, cum_weights=cumulative, k=rng.randint(2, 4)) for _ in range(max(1, n // 10))]
    hits = rng.sample([[w] for w in words] + compounds, min(n, GET_CALLS_CAP))
    misses = [["q" + "".join(rng.choice(LETTERS) for _ in range(rng.randint(3, 10)))]
              for _ in range(min(n, GET_CALLS_CAP))]
    return words, compounds, hits, misses, rng


def lexicon_index_worker(side, n, folder):
    words, compounds, hits, misses, rng = lexicon_index_data(n)
    if side in TULM_SIDES:
        from tulm import TulmLexiconIndex
        store = TulmLexiconIndex(os.path.join(folder, "lexicon"), True, True, max(1024, n // 4), block_size(n))
        get_components = store.get_components
    else:
        store = SqliteLexicon(os.path.join(folder, "lexicon.db"))
        get_components = store.get_components
    timer, digest = Timer(), Digest()
    for at in range(0, n, CHUNK):
        timer.run("add_word new simple", store.add_word, [[w] for w in words[at:at + CHUNK]], digest)
    timer.run("add_word compound 2-4", store.add_word, compounds, digest)
    timer.rounds("get_word_id hit", store.get_word_id, hits, digest)
    timer.rounds("get_word_id miss", store.get_word_id, misses, digest)
    total = n + 3 * len(compounds)
    idents = [rng.randint(1, total) for _ in range(min(n, GET_CALLS_CAP))]
    timer.rounds("get_components", get_components, idents, digest)
    close(store)
    return timer, digest


# ---------------------------------------------------------------- in-memory lexicon


def lexicon_worker(side, n, folder):
    from bench_lexicon import DictLexicon
    words = make_words(n, 21)
    rng = random.Random(22)
    cumulative = zipf_cumulative(n)
    compounds = [rng.choices(words, cum_weights=cumulative, k=rng.randint(2, 4)) for _ in range(max(1, n // 10))]
    lookups = rng.sample([[w] for w in words] + compounds, min(n, GET_CALLS_CAP))
    path = os.path.join(folder, "words.lex")
    if side in TULM_SIDES:
        from tulm import TulmLexicon
        open_store = lambda writer: TulmLexicon(path, writer)
    else:
        open_store = lambda writer: DictLexicon(path, writer)
    store = open_store(True)
    timer, digest = Timer(), Digest()
    half = n // 2
    for at in range(0, half, CHUNK):
        timer.run("add_word new simple", store.add_word, [[w] for w in words[at:min(half, at + CHUNK)]], digest)
    add_words = batch_form(store, "add_words", "add_word")
    batches = [[[w] for w in words[at:min(n, at + CHUNK)]] for at in range(half, n, CHUNK)]
    timer.run_batches("add_words new simple, batches of 10,000", add_words, batches, digest)
    timer.run("add_word compound 2-4", store.add_word, compounds, digest)
    timer.rounds("get_id", store.get_id, lookups, digest)
    get_ids = batch_form(store, "get_ids", "get_id")
    timer.rounds("get_ids, batches of 10,000", get_ids,
                 [lookups[at:at + CHUNK] for at in range(0, len(lookups), CHUNK)], digest, batches=True)
    close(store)
    start = time.perf_counter()
    reader = open_store(False)
    timer.rows["open as reader (words/s)"] = (n, time.perf_counter() - start)
    digest.add(reader.get_id(lookups[0]))
    return timer, digest


def batch_form(store, batch_name, single_name):
    """The store's batch call, or a loop of its single call where it has none."""
    if hasattr(store, batch_name):
        return getattr(store, batch_name)
    single = getattr(store, single_name)
    return lambda batch: [single(item) for item in batch]


# ---------------------------------------------------------------- term index


def term_postings(rng, rank, documents_space=1_000_000):
    """(cg, group frequency, [(doc, freq), ...]) groups of one term of a
    Zipf vocabulary: rank 1 occurs in 10,000 documents, rare terms in 1."""
    df = max(1, min(10_000, round(10_000 / rank**1.07)))
    docs = sorted(rng.sample(range(1, documents_space), df))
    groups = 1 if df < 4 or rng.random() < 0.7 else 2
    out = []
    for g in range(groups):
        part = docs[g::groups]
        freqs = [1 + int(rng.expovariate(0.7)) for _ in part]
        out.append((g + 1, sum(freqs), list(zip(part, freqs))))
    return out


class SqliteTermIndex:
    def __init__(self, path):
        self.db = sqlite_connect(path)
        self.db.execute("CREATE TABLE IF NOT EXISTS postings(term INTEGER, cg INTEGER, doc INTEGER, freq INTEGER,"
                        " PRIMARY KEY(term, cg, doc)) WITHOUT ROWID")

    def set_term_def(self, ident, rows):
        db = self.db
        db.execute("BEGIN")
        db.execute("DELETE FROM postings WHERE term=?", (ident,))
        db.executemany("INSERT INTO postings VALUES (?, ?, ?, ?)", rows)
        db.execute("COMMIT")

    def get_term_def(self, ident):
        return self.db.execute("SELECT cg, doc, freq FROM postings WHERE term=?", (ident,)).fetchall() or None

    def close(self):
        self.db.close()


def term_index_worker(side, n, folder):
    rng = random.Random(31)
    ranks = list(range(1, n + 1))
    rng.shuffle(ranks)  # terms are written in an order unrelated to their frequency
    if side in TULM_SIDES:
        from tulm import Document, Identification, TermCG, TulmTermIndex
        identification = Identification(n, 1_700_000_000)
        store = TulmTermIndex(os.path.join(folder, "terms"), True, identification, 4, block_size(n))

        def encode(ident, groups):
            out = []
            for cg, freq, docs in groups:
                group = TermCG(cg, freq)
                group.documents = [Document(d, f) for d, f in docs]
                out.append(group)
            return ident, out

        def write(item):
            store.set_term_def(item[0], item[1], identification, [1, 2, 3, 4])

        def read(ident):
            result = store.get_term_def(ident)
            return None if result is None else sum(len(g.documents) for g in result)
    else:
        store = SqliteTermIndex(os.path.join(folder, "terms.db"))

        def encode(ident, groups):
            rows = []
            for cg, freq, docs in groups:
                rows.append((ident, cg, 0, freq))
                rows.extend((ident, cg, d, f) for d, f in docs)
            return ident, rows

        def write(item):
            store.set_term_def(item[0], item[1])

        def read(ident):
            result = store.get_term_def(ident)
            return None if result is None else sum(1 for r in result if r[1] != 0)
    timer, digest = Timer(), Digest()
    for at in range(0, n, CHUNK):
        items = [encode(i, term_postings(rng, ranks[i])) for i in range(at, min(n, at + CHUNK))]
        timer.run("set_term_def new", write, items)
    reads = [rng.randrange(n + n // 10) for _ in range(min(n, GET_CALLS_CAP))]
    timer.rounds("get_term_def", read, reads, digest)
    grown = rng.sample(range(n), min(n, GET_CALLS_CAP) // 10)
    for at in range(0, len(grown), CHUNK):
        items = [encode(i, term_postings(rng, max(1, ranks[i] // 2))) for i in grown[at:at + CHUNK]]
        timer.run("set_term_def rewrite", write, items)
    timer.rounds("get_term_def", read, reads[:len(reads) // 10], digest)
    close(store)
    return timer, digest


# ---------------------------------------------------------------- local index


def local_document(rng, cumulative, tokens):
    """A document of `tokens` Zipf-drawn tokens: {term: (cg, [(position, length)])}."""
    terms = {}
    for position, term in enumerate(rng.choices(range(1, len(cumulative) + 1), cum_weights=cumulative, k=tokens)):
        entry = terms.setdefault(term, (term % 4, []))
        if len(entry[1]) < 255:
            entry[1].append((position, 1 + term % 14))
    return terms


def local_pool(short):
    rng = random.Random(41)
    cumulative = zipf_cumulative(100_000)
    return [local_document(rng, cumulative, rng.randint(12, 20) if short else rng.randint(100, 500))
            for _ in range(1000)]


class SqliteLocalIndex:
    def __init__(self, path):
        self.db = sqlite_connect(path)
        self.db.execute("CREATE TABLE IF NOT EXISTS localdef(doc INTEGER, position INTEGER, term INTEGER,"
                        " cg INTEGER, length INTEGER, PRIMARY KEY(doc, position)) WITHOUT ROWID")

    def set_local_def(self, ident, rows):
        db = self.db
        db.execute("BEGIN")
        db.execute("DELETE FROM localdef WHERE doc=?", (ident,))
        db.executemany("INSERT INTO localdef VALUES (?, ?, ?, ?, ?)", [(ident,) + r for r in rows])
        db.execute("COMMIT")

    def get_local_def(self, ident):
        return self.db.execute("SELECT position, term, cg, length FROM localdef WHERE doc=?", (ident,)).fetchall()

    def get_local_length(self, ident):
        return self.db.execute("SELECT count(DISTINCT term) FROM localdef WHERE doc=?", (ident,)).fetchone()[0]

    def close(self):
        self.db.close()


def local_sides(side, folder, n):
    """(open, encode, write, read, length) for one side; open(writer=True)."""
    if side in TULM_SIDES:
        from tulm import Identification, Localisation, Term, TulmLocalIndex
        identification = Identification(7, 1_700_000_000)
        base = os.path.join(folder, "docs")
        open_store = lambda writer=True: TulmLocalIndex(base, writer, identification,
                                                        block_size(n) if writer else 0)

        def encode(document):
            out = []
            for term, (cg, places) in document.items():
                t = Term(term, cg)
                t.localisation = [Localisation(p, l) for p, l in places]
                out.append(t)
            return out

        write = lambda store, ident, doc: store.set_local_def(ident, doc, identification)

        def read(store, ident):
            result = store.get_local_def(ident)
            return None if result is None else len(result)

        length = lambda store, ident: store.get_local_length(ident)
    else:
        path = os.path.join(folder, "docs.db")
        open_store = lambda writer=True: SqliteLocalIndex(path)
        encode = lambda document: [(p, term, cg, l) for term, (cg, places) in document.items() for p, l in places]
        write = lambda store, ident, rows: store.set_local_def(ident, rows)

        def read(store, ident):
            rows = store.get_local_def(ident)
            return len({r[1] for r in rows}) if rows else None

        length = lambda store, ident: store.get_local_length(ident) or None
    return open_store, encode, write, read, length


def local_index_worker(side, n, folder, short=False):
    open_store, encode, write, read, length = local_sides(side, folder, n)
    pool = [encode(d) for d in local_pool(short)]
    rng = random.Random(42)
    documents = list(range(1, n + 1))
    rng.shuffle(documents)  # external identifiers in no particular order
    timer, digest = Timer(), Digest()
    store = open_store()
    tag = " (short docs)" if short else ""
    for at in range(0, n, CHUNK):
        chunk = documents[at:at + CHUNK]
        timer.run("set_local_def new" + tag, lambda i: write(store, i, pool[i % len(pool)]), chunk)
    reads = [rng.randint(1, n + n // 10) for _ in range(min(n, GET_CALLS_CAP))]
    timer.rounds("get_local_def" + tag, lambda i: read(store, i), reads, digest)
    if not short:
        timer.rounds("get_local_length", lambda i: length(store, i), reads, digest)
        rewritten = rng.sample(documents, min(n, GET_CALLS_CAP) // 10)
        timer.run("set_local_def rewrite", lambda i: write(store, i, pool[(i * 7) % len(pool)]), rewritten)
    close(store)
    del store  # a tulm writer finishes its files when it goes
    for writer in (False, True):
        start = time.perf_counter()
        store = open_store(writer)
        digest.add(read(store, documents[-1]))
        timer.rows["open %s + first get%s" % ("writer" if writer else "reader", tag)] = (
            1, time.perf_counter() - start)
        close(store)
        del store
    timer.extra["probe"] = documents[-1]
    return timer, digest


def open_in_fresh_process(side, folder, n, ident):
    """(seconds, peak memory in KiB, result) of opening the local index in
    `folder` as a reader and reading one document, in a process of its own
    started by the driver (a process started by a worker would inherit the
    worker's peak memory)."""
    command = [sys.executable, os.path.abspath(__file__), "--open-worker", side, folder, str(n), str(ident)]
    out = subprocess.run(command, check=True, capture_output=True, text=True, env=side_environment(side))
    report = json.loads(out.stdout.strip().splitlines()[-1])
    return report["seconds"], report["maxrss_kib"], report["result"]


def open_worker_main(side, folder, n, ident):
    open_store, _, _, read, _ = local_sides(side, folder, n)  # imports first: not timed
    start = time.perf_counter()
    store = open_store(False)
    result = read(store, ident)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "result": result,
                      "maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))


# ---------------------------------------------------------------- driver

WORKLOADS = {
    "lexicon-index": (lexicon_index_worker, "SQLite"),
    "lexicon": (lexicon_worker, "dict"),
    "term-index": (term_index_worker, "SQLite"),
    "local-index": (local_index_worker, "SQLite"),
}


TULM_SIDES = ("tulm", "before")


def side_environment(side):
    """The environment of a side's subprocess: the "before" side imports
    tulm from the --before package folder (TULM_BENCH_BEFORE)."""
    env = dict(os.environ)
    if side == "before":
        env["PYTHONPATH"] = env["TULM_BENCH_BEFORE"]
    return env


def worker_main(name, side, n, short, folder):
    worker = WORKLOADS[name][0]
    timer, digest = worker(side, n, folder, short=True) if short else worker(side, n, folder)
    print(json.dumps({"rows": timer.rows, "size": folder_size(folder), "digest": digest.hex(),
                      "extra": timer.extra, "maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}),
          flush=True)


class SideProcess:
    """One side of a workload: its worker subprocess, which writes JSON lines
    (a round's announcement, a slice's seconds, its final report) and waits
    for "go" (time the next slice) or "next" (leave the round) on stdin."""

    def __init__(self, name, side, n, short, folder):
        command = ([sys.executable, os.path.abspath(__file__), "--worker", name, side, str(n), "--folder", folder,
                    "--rounds", str(ROUNDS), "--rows", ",".join(ROWS)] + (["--short"] if short else []))
        self.side = side
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=side_environment(side))
        self.message = self.read()

    def read(self):
        line = self.process.stdout.readline()
        if not line:
            self.process.wait()
            raise SystemExit(f"bench: the {self.side} worker stopped (exit status {self.process.returncode})")
        return json.loads(line)

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.read()

    def finish(self):
        self.process.stdin.close()
        self.process.stdout.close()
        if self.process.wait() != 0:
            raise SystemExit(f"bench: the {self.side} worker failed (exit status {self.process.returncode})")
        return self.message


def run_sides(name, sides, n, short):
    """The sides of one workload, each in a subprocess and a folder of its
    own. Each side's writes run alone, one side after the other; every read
    row then runs in ROUNDS slices, the sides taking turns slice by slice
    (the first side alternating), so that a change of the machine's load
    reaches every side alike; what follows the reads runs one side after the
    other again. For the local index, each side's index is then opened in a
    fresh process. Returns the final report of each side."""
    with contextlib.ExitStack() as stack:
        folders = {side: stack.enter_context(tempfile.TemporaryDirectory(dir=os.environ.get("TULM_BENCH_DIR")))
                   for side in sides}
        workers = {}
        for side in sides:  # each runs up to its first read row (or to its end) before the next starts
            workers[side] = SideProcess(name, side, n, short, folders[side])
        while any("round" in w.message for w in workers.values()):
            heads = {(w.message.get("round"), w.message.get("count")) for w in workers.values()}
            if len(heads) != 1:
                raise SystemExit(f"bench: the sides of {name} are out of step: {sorted(map(str, heads))}")
            for turn in range(workers[sides[0]].message["count"]):
                for side in (sides if turn % 2 == 0 else sides[::-1]):
                    workers[side].send("go")
            for side in sides:
                workers[side].message = workers[side].send("next")
        results = {side: workers[side].finish() for side in sides}
        for side, result in results.items():
            if "probe" in result["extra"]:
                seconds, maxrss, answer = open_in_fresh_process(side, folders[side], n, result["extra"]["probe"])
                result["rows"]["open reader + first get, fresh process" + (" (short docs)" if short else "")] = (
                    1, seconds)
                result["extra"]["fresh_open_maxrss_kib"] = maxrss
                result["extra"]["fresh_answer"] = answer
    return results


def round_ratios(ours, peer, label):
    """Per-slice ratios of a read row (peer seconds / our seconds: the sides
    ran the same calls), or None for a row timed once."""
    mine, theirs = ours["extra"]["rounds"].get(label), peer["extra"]["rounds"].get(label)
    if not mine or not theirs or len(mine) != len(theirs):
        return None
    return [t / m for m, t in zip(mine, theirs) if m > 0]


def ratio_text(ours, peer, label, rate, peer_rate):
    """(ratio, spread): the median of the per-slice ratios and their
    quartiles and extremes for a read row; the ratio of the rates and no
    spread for a row timed once."""
    ratios = round_ratios(ours, peer, label)
    if not ratios:
        return rate / peer_rate, "—"
    if len(ratios) < 4:
        return statistics.median(ratios), f"({min(ratios):.2f}–{max(ratios):.2f})"
    q1, _, q3 = statistics.quantiles(ratios, n=4)
    return statistics.median(ratios), f"{q1:.2f}–{q3:.2f} ({min(ratios):.2f}–{max(ratios):.2f})"


def rate_text(count, seconds):
    return f"{seconds * 1000:,.1f} ms" if count == 1 else f"{count / seconds:,.0f}"


def compare(name, n, short, lines, before):
    """Runs the sides of one workload (the "before" tulm first when given,
    then tulm, then the peer; read rows interleaved, see run_sides) and
    prints the table. For a read row the ratio columns give the median of
    the per-slice ratios, and "spread" their quartiles (and extremes) of
    tulm / peer; ops/s are over all slices."""
    peer_name = WORKLOADS[name][1]
    sides = (["before"] if before else []) + ["tulm", "peer"]
    results = run_sides(name, sides, n, short)
    ours, peer = results["tulm"], results["peer"]
    answers = {json.dumps(r["extra"].get("fresh_answer")) for r in results.values()}
    same = "same results" if len({r["digest"] for r in results.values()}) == 1 and len(answers) == 1 else "RESULTS DIFFER"
    mib = lambda kib: f"{kib / 1024:.0f} MiB"
    sizes = " vs ".join(f"{results[s]['size']:,} B" for s in sides)
    memory = " vs ".join(mib(results[s]["maxrss_kib"]) for s in sides)
    fresh = [s for s in sides if "fresh_open_maxrss_kib" in results[s].get("extra", {})]
    fresh_text = ("; peak memory of the fresh opening " + " vs ".join(
        mib(results[s]["extra"]["fresh_open_maxrss_kib"]) for s in fresh)) if fresh else ""
    lines.append(f"\n{name}, size {n:,}{' (short documents)' if short else ''}: {same}; "
                 f"files {sizes} ({'/'.join(sides).replace('tulm', 'after' if before else 'tulm')}); "
                 f"peak memory {memory}{fresh_text}")
    spread_head = f"spread of tulm/{peer_name}"
    if before:
        lines.append(f"| {'operation':<44} | {'calls':>9} | {'before':>12} | {'after':>12} | {peer_name:>12} "
                     f"| {'before/' + peer_name:>13} | {'after/' + peer_name:>12} | {'after/before':>12} "
                     f"| {spread_head:>25} |")
        lines.append(f"|{'-' * 46}|{'-' * 10}:|{'-' * 13}:|{'-' * 13}:|{'-' * 13}:|{'-' * 14}:|{'-' * 13}:|{'-' * 13}:"
                     f"|{'-' * 26}:|")
    else:
        lines.append(f"| {'operation':<44} | {'calls':>9} | {'tulm ops/s':>12} | {peer_name + ' ops/s':>12} "
                     f"| {'tulm/' + peer_name:>11} | {spread_head:>25} |")
        lines.append(f"|{'-' * 46}|{'-' * 10}:|{'-' * 13}:|{'-' * 13}:|{'-' * 12}:|{'-' * 26}:|")
    shown = 0
    for label, (count, seconds) in ours["rows"].items():
        if not wanted_row(label):
            continue
        shown += 1
        peer_count, peer_seconds = peer["rows"][label]
        rate, peer_rate = count / seconds, peer_count / peer_seconds
        ratio, spread = ratio_text(ours, peer, label, rate, peer_rate)
        if before:
            old = results["before"]
            old_count, old_seconds = old["rows"].get(label, (count, float("nan")))
            old_rate = old_count / old_seconds
            old_ratio, _ = ratio_text(old, peer, label, old_rate, peer_rate)
            after_before, _ = ratio_text(ours, old, label, rate, old_rate)
            lines.append(f"| {label:<44} | {count:>9,} | {rate_text(old_count, old_seconds):>12} "
                         f"| {rate_text(count, seconds):>12} | {rate_text(peer_count, peer_seconds):>12} "
                         f"| {old_ratio:>13.2f} | {ratio:>12.2f} | {after_before:>12.2f} | {spread:>25} |")
        else:
            lines.append(f"| {label:<44} | {count:>9,} | {rate_text(count, seconds):>12} "
                         f"| {rate_text(peer_count, peer_seconds):>12} | {ratio:>11.2f} | {spread:>25} |")
    print("\n".join(lines[-(shown + 3):]), flush=True)


def main():
    global ROUNDS, ROWS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000,1000000", help="comma-separated sizes (default 10000,1000000)")
    parser.add_argument("--quick", action="store_true", help="one small size, for a smoke run")
    parser.add_argument("--only", default=",".join(WORKLOADS), help="comma-separated workloads")
    parser.add_argument("--before", default="", metavar="PKG_DIR",
                        help="also run every workload on the tulm package in PKG_DIR")
    parser.add_argument("--rounds", type=int, default=ROUNDS,
                        help=f"slices of every read row, the sides taking turns (default {ROUNDS})")
    parser.add_argument("--rows", default="",
                        help="comma-separated words: only the rows whose name holds one of them are run (reads)"
                             " or shown (writes, which the reads need); all rows when empty")
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--open-worker", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--short", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--folder", help=argparse.SUPPRESS)
    args = parser.parse_args()
    ROUNDS = max(1, args.rounds)
    ROWS = [word for word in args.rows.split(",") if word]
    if args.worker:
        worker_main(args.worker[0], args.worker[1], int(args.worker[2]), args.short, args.folder)
        return
    if args.open_worker:
        side, folder, n, ident = args.open_worker
        open_worker_main(side, folder, int(n), int(ident))
        return
    sizes = [2000] if args.quick else [int(s) for s in args.sizes.split(",")]
    import tulm  # noqa: F401  (fail early when tulm is not importable)
    print(f"python {sys.version.split()[0]}, sqlite {sqlite3.sqlite_version}, tulm from {os.path.dirname(tulm.__file__)}"
          + (f", before: tulm from {os.path.abspath(args.before)}" if args.before else ""))
    if args.before:
        os.environ["TULM_BENCH_BEFORE"] = os.path.abspath(args.before)
    lines = []
    for name in args.only.split(","):
        for n in sizes:
            if name == "local-index" and n > LOCAL_FULL_CAP:
                if LOCAL_FULL_CAP not in sizes:  # else measured at its own size
                    compare(name, LOCAL_FULL_CAP, False, lines, bool(args.before))
                compare(name, n, True, lines, bool(args.before))
            else:
                compare(name, n, False, lines, bool(args.before))


if __name__ == "__main__":
    main()
