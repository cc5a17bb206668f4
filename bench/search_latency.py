"""Query latency of tulm's search beside SQLite FTS5 with snippets, in one run.

    python3 bench/search_latency.py CORPUS_DIR [--work DIR] [--queries 200] [--seed 16]

(with tulm importable: PYTHONPATH=build-NAME/pkg). CORPUS_DIR is a folder of
text files, for instance the manual pages rendered by bench/man_corpus.py.

1. The corpus is indexed by `tulm index` (a subprocess) into WORK/idx, and
   loaded into an FTS5 table (`docs(body)`, tokeniser unicode61 with `_` as
   a word character and accents kept, as `tulm index` cuts words; rowid = the
   document identifier of `tulm index`) in WORK/fts.db; both are kept for
   the next run.
2. Queries are drawn from the texts with a fixed seed, words of letters a-z
   only (both tokenisers then cut them alike): one word (a word held by at
   least two documents), two words (AND, both from one document), a phrase
   (two words next to each other in one document, only spaces and
   punctuation between them), and the word "the" (in nearly every document).
3. Each query runs once on each side untimed (warm caches), then once timed,
   the sides taking turns query by query (a change in the machine's load
   falls on all of them); the table gives the median and the 90th percentile
   over the queries.

   tulm:      a Searcher kept open (its opening, the first BM25 search,
              which reads the stored document lengths, and the first phrase
              search, which reads every document's word order from the
              local index, are timed apart); a query is built from the words
              (lexicon look-ups) and searched, 10 hits ranked by BM25 with
              their passage windows ("windows"); then the same with the
              passage text cut from each hit's file ("with text").
   tulm.Index: the library, an Index kept open: index.search(text) with the
              query as text (a phrase in quotes), 10 Hit records with their
              passages cut from the files and the matched spans, as
              `tulm search` prints them.
   FTS5:      SELECT rowid, snippet(docs, 0, '[', ']', '…', 24) FROM docs
              WHERE docs MATCH ? ORDER BY rank LIMIT 10, every row fetched.

The number of matching documents is compared per query (tulm's exact count:
every candidate checked), and so is the best document. Last, `tulm search`
runs as a process a few times per kind, beside `python3 -c pass` and
`python3 -c "import tulm"` (the interpreter's own start-up and the import of
the package); with --before, an earlier `tulm` package (a copy of
python/tulm from another commit, with a built _native beside it) runs beside
it. Whether each package has its compiled bytecode cached is said first: a
package without it (PYTHONDONTWRITEBYTECODE set) is compiled anew by every
process. --cli-only times the processes alone.
"""

from __future__ import annotations

import argparse
import os
import random
import re
import sqlite3
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable

import tulm
from tulm import _native
from tulm.corpus import read_text

WORD = re.compile(r"[a-z]+")
SEPARATOR = re.compile(r"[^\w]+")  # between the words of a phrase: no letter, digit or underscore
CONTEXT = 50


def documents_of(idx: Path) -> dict[int, Path]:
    """Document identifier -> file, for the first part of every file (the man pages are one part each)."""
    import json

    sidecar = json.loads((idx / "docs.json").read_text())
    corpus, seen, out = Path(sidecar["corpus"]), set(), {}
    for ident, rel in sorted((int(k), v) for k, v in sidecar["documents"].items()):
        if rel not in seen:
            seen.add(rel)
            out[ident] = corpus / rel
    return out


def build(corpus: Path, work: Path) -> tuple[dict[int, str], float, float]:
    """The document texts by identifier, and the seconds taken to index them on each side."""
    idx = work / "idx"
    tulm_seconds = fts_seconds = 0.0
    if not (idx / "docs.json").exists():
        start = time.perf_counter()
        subprocess.run([sys.executable, "-m", "tulm", "index", str(corpus), "--out", str(idx), "--quiet"], check=True)
        tulm_seconds = time.perf_counter() - start
    texts = {ident: read_text(path) or "" for ident, path in documents_of(idx).items()}
    db = work / "fts.db"
    if not db.exists():
        start = time.perf_counter()
        connection = sqlite3.connect(db.with_suffix(".tmp"))
        # Words as `tulm index` cuts them: underscores inside words, accents kept.
        connection.execute(
            "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize = \"unicode61 remove_diacritics 0 tokenchars '_'\")"
        )
        with connection:
            connection.executemany(
                "INSERT INTO docs(rowid, body) VALUES (?, ?)", texts.items()
            )
        connection.execute("INSERT INTO docs(docs) VALUES ('optimize')")
        connection.commit()
        connection.close()
        os.replace(db.with_suffix(".tmp"), db)
        fts_seconds = time.perf_counter() - start
    return texts, tulm_seconds, fts_seconds


def draw_queries(by_ident: dict[int, str], count: int, seed: int) -> dict[str, list[list[str]]]:
    rng = random.Random(seed)
    texts = list(by_ident.values())
    tokens = [[(m.group().lower(), m.start(), m.end()) for m in re.finditer(r"\w+", t)] for t in texts]
    document_frequency: dict[str, int] = {}
    for doc in tokens:
        for word in {w for w, _, _ in doc}:
            document_frequency[word] = document_frequency.get(word, 0) + 1
    vocabulary = sorted(w for w, n in document_frequency.items() if n >= 2 and WORD.fullmatch(w))
    one = [[rng.choice(vocabulary)] for _ in range(count)]
    two: list[list[str]] = []
    phrase: list[list[str]] = []
    while len(two) < count or len(phrase) < count:
        d = rng.randrange(len(texts))
        doc = tokens[d]
        if len(doc) < 2:
            continue
        words = sorted({w for w, _, _ in doc if WORD.fullmatch(w)})
        if len(two) < count and len(words) >= 2:
            two.append(rng.sample(words, 2))
        i = rng.randrange(len(doc) - 1)
        (a, _, end), (b, start, _) = doc[i], doc[i + 1]
        if len(phrase) < count and a != b and WORD.fullmatch(a) and WORD.fullmatch(b):
            if SEPARATOR.fullmatch(texts[d], end, start):
                phrase.append([a, b])
    return {"one word": one, "two words (AND)": two, "phrase": phrase, "the": [["the"]] * count}


def fts_match(kind: str, words: list[str]) -> str:
    if kind == "phrase":
        return '"' + " ".join(words) + '"'
    return " AND ".join(f'"{w}"' for w in words)


class Tulm:
    def __init__(self, idx: Path, texts: dict[int, str]) -> None:
        start = time.perf_counter()
        self.searcher = _native.Searcher(str(idx / "tulm"), list(texts))
        self.open_seconds = time.perf_counter() - start
        start = time.perf_counter()
        self.search("one word", ["the"])  # reads the stored lengths
        self.lengths_seconds = time.perf_counter() - start
        start = time.perf_counter()
        self.search("phrase", ["see", "also"])  # reads the word order
        self.words_seconds = time.perf_counter() - start
        self.paths = documents_of(idx)

    def query(self, kind: str, words: list[str]) -> _native.SearchQuery:
        query = _native.SearchQuery()
        if kind == "phrase":
            query.add_phrase([self.searcher.word_id([w]) for w in words])
        else:
            for w in words:
                query.add_term(self.searcher.word_id([w]))
        return query

    def search(self, kind: str, words: list[str], limit: int = 10) -> _native.SearchResults:
        return self.searcher.search(self.query(kind, words), limit)

    def with_text(self, kind: str, words: list[str]) -> list[str]:
        passages = []
        for hit in self.search(kind, words).hits:
            text = read_text(self.paths[hit.document]) or ""
            passages.append(text[max(0, hit.window_start - CONTEXT) : hit.window_end + CONTEXT])
        return passages

    def count(self, kind: str, words: list[str]) -> tuple[int, int]:
        hits = self.search(kind, words, 1 << 30).hits
        return len(hits), hits[0].document if hits else 0


def index_query(kind: str, words: list[str]) -> str:
    """The query text of tulm.Index.search."""
    return '"' + " ".join(words) + '"' if kind == "phrase" else " ".join(words)


class Library:
    """tulm.Index kept open: the library's search, Hit records with passages."""

    def __init__(self, idx: Path) -> None:
        start = time.perf_counter()
        self.index = tulm.Index(idx)
        self.index.search('"see also"')  # the word order, read once
        self.first_seconds = time.perf_counter() - start

    def search(self, kind: str, words: list[str]) -> list[tulm.Hit]:
        return self.index.search(index_query(kind, words))


class Fts:
    SQL = "SELECT rowid, snippet(docs, 0, '[', ']', '…', 24) FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 10"

    def __init__(self, db: Path) -> None:
        self.connection = sqlite3.connect(db)

    def search(self, kind: str, words: list[str]) -> list[tuple[int, str]]:
        return self.connection.execute(self.SQL, (fts_match(kind, words),)).fetchall()

    def count(self, kind: str, words: list[str]) -> tuple[int, int]:
        match = fts_match(kind, words)
        n = self.connection.execute("SELECT count(*) FROM docs WHERE docs MATCH ?", (match,)).fetchone()[0]
        best = self.connection.execute("SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 1", (match,)).fetchone()
        return n, best[0] if best else 0


def timed(sides: dict[str, Callable[[str, list[str]], object]], kind: str,
          queries: list[list[str]]) -> dict[str, list[float]]:
    """Seconds of every query on every side. The sides take turns query by
    query, so that a change in the machine's load falls on all of them."""
    for words in queries:
        for run in sides.values():
            run(kind, words)  # warm
    out: dict[str, list[float]] = {name: [] for name in sides}
    for words in queries:
        for name, run in sides.items():
            start = time.perf_counter()
            run(kind, words)
            out[name].append(time.perf_counter() - start)
    return out


def ms(values: list[float], q: float) -> str:
    ordered = sorted(values)
    return f"{ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1000:.3f}"


def _resident_mib() -> float:
    """The resident memory of this process now (Linux)."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def process_seconds(command: list[str], runs: int, package: Path | None = None) -> tuple[list[float], list[float]]:
    """Seconds of each run of a Python process, on the clock and of processor
    time (user + system: what the process itself spent, whatever else the
    machine ran meanwhile); `package`: a folder holding another `tulm`."""
    import resource

    env = dict(os.environ)
    if package is not None:
        env["PYTHONPATH"] = str(package)
    wall, cpu = [], []
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run([sys.executable, *command], check=True, capture_output=True, env=env)
        wall.append(time.perf_counter() - start)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu.append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    return wall, cpu


def cli_latency(idx: Path, words: list[str], runs: int, package: Path | None = None) -> tuple[list[float], list[float]]:
    """Seconds of each `tulm search` process (clock, processor)."""
    return process_seconds(["-m", "tulm", "search", str(idx), *words], runs, package)


def medians(seconds: tuple[list[float], list[float]]) -> str:
    wall, cpu = seconds
    return f"{statistics.median(wall) * 1000:.0f} ms ({statistics.median(cpu) * 1000:.0f} ms of processor)"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("corpus", type=Path)
    parser.add_argument("--work", type=Path, default=Path("build-bench/search"))
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--seed", type=int, default=16)
    parser.add_argument("--cli-runs", type=int, default=20, help="`tulm search` processes timed per query kind")
    parser.add_argument(
        "--before", type=Path, default=None,
        help="a folder holding an earlier `tulm` package, whose `tulm search` is timed beside this one",
    )
    parser.add_argument("--cli-only", action="store_true", help="time the processes only, not the queries in one process")
    args = parser.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)

    texts, tulm_build, fts_build = build(args.corpus, args.work)
    size = sum(len(t.encode("utf-8")) for t in texts.values())
    print(f"corpus: {len(texts)} documents, {size / 1e6:.1f} MB of text")
    if tulm_build:
        print(f"built: `tulm index` {tulm_build:.1f} s, FTS5 table {fts_build:.1f} s")
    queries = draw_queries(texts, args.queries, args.seed)
    if args.cli_only:
        time_processes(args, queries)
        return 0
    before = _resident_mib()
    tulm = Tulm(args.work / "idx", texts)
    grown = _resident_mib() - before
    library = Library(args.work / "idx")
    fts = Fts(args.work / "fts.db")
    print(f"tulm Searcher: opened in {tulm.open_seconds * 1000:.1f} ms (stored lengths: "
          f"{tulm.searcher.stored_lengths}); first BM25 search {tulm.lengths_seconds * 1000:.1f} ms; "
          f"first phrase search (reads every word order) {tulm.words_seconds * 1000:.1f} ms")
    print(f"tulm.Index: opened and first phrase search {library.first_seconds * 1000:.1f} ms")
    print(f"resident memory of the process grew by {grown:.0f} MiB while the Searcher opened and ran those two searches")

    print()
    print("| query kind | tulm windows median | tulm with text median | tulm.Index.search median "
          "| FTS5 with snippets median | tulm windows p90 | tulm.Index.search p90 | FTS5 p90 | same count "
          "| same best | Index = Searcher |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for kind, qs in queries.items():
        seconds = timed({"native": lambda k, w: tulm.search(k, w), "text": tulm.with_text,
                         "hits": library.search, "peer": fts.search}, kind, qs)
        native, text, hits, peer = (seconds[name] for name in ("native", "text", "hits", "peer"))
        distinct = {tuple(w): (tulm.count(kind, w), fts.count(kind, w)) for w in qs}
        counts = [distinct[tuple(w)] for w in qs]
        same_count = sum(1 for a, b in counts if a[0] == b[0])
        same_best = sum(1 for a, b in counts if a[1] == b[1])
        agree = sum(1 for w in qs if [h.doc_id for h in library.search(kind, w)]
                    == [h.document for h in tulm.search(kind, w).hits])
        print(f"| {kind} | {ms(native, 0.5)} | {ms(text, 0.5)} | {ms(hits, 0.5)} | {ms(peer, 0.5)} "
              f"| {ms(native, 0.9)} | {ms(hits, 0.9)} | {ms(peer, 0.9)} | {same_count}/{len(qs)} "
              f"| {same_best}/{len(qs)} | {agree}/{len(qs)} |")

    if args.cli_runs:
        time_processes(args, queries)
    return 0


def bytecode(package: Path) -> str:
    """Whether the modules of the `tulm` package in ``package`` have their
    compiled bytecode cached beside them, as in an installed package; without
    it (PYTHONDONTWRITEBYTECODE set, a fresh copy) every process compiles
    the modules it imports from source."""
    import importlib.util

    sources = list((package / "tulm").rglob("*.py"))
    cached = sum(1 for source in sources if Path(importlib.util.cache_from_source(str(source))).exists())
    return "bytecode cached" if cached == len(sources) else f"bytecode cached for {cached} of {len(sources)} modules"


def time_processes(args: argparse.Namespace, queries: dict[str, list[list[str]]]) -> None:
    """The start-up of Python processes, and `tulm search` as one (beside an earlier package's with --before)."""
    print()
    package = Path(tulm.__file__).resolve().parent.parent
    print(f"this tulm: {package} ({bytecode(package)})"
          + (f"; before: {args.before} ({bytecode(args.before)})" if args.before is not None else ""))
    print(f"start-up of a Python process, median of {args.cli_runs} runs:")
    for name, command in (("python3 -c pass", ["-c", "pass"]), ("python3 -c 'import tulm'", ["-c", "import tulm"]),
                          ("tulm --help", ["-m", "tulm", "--help"])):
        print(f"  {name}: {medians(process_seconds(command, args.cli_runs))}")
    print(f"`tulm search` as a process (BM25, passages from the files), median of {args.cli_runs} runs:")
    for kind, words in (("one word", queries["one word"][0]), ("two words", queries["two words (AND)"][0]),
                        ("phrase", [" ".join(queries["phrase"][0])]), ("the", ["the"])):
        line = f"  {kind} {' '.join(words)!r}: {medians(cli_latency(args.work / 'idx', words, args.cli_runs))}"
        if args.before is not None:
            earlier = cli_latency(args.work / "idx", words, args.cli_runs, args.before)
            line += f"; before: {medians(earlier)}"
        print(line)


if __name__ == "__main__":
    sys.exit(main())
