"""Ranking quality and latency on a relevance-judged test collection (CISI):
tulm.Index with match="any" beside SQLite FTS5 (an OR query ranked by its
bm25) and the peers that pip installs here (Tantivy, bm25s), every one fed
the same words of each query (the native tokeniser's), run as a disjunction.

    python3 bench/judged.py [--archive ../shared/judged/cisi.tar.xz] [--rounds 5] [--repeated-words]

Each query is given as its distinct words, in order (tulm counts a word
repeated in a query once; FTS5 and bm25s would weigh it once per repetition);
--repeated-words gives every system the words as they come, repetitions too.

Quality: nDCG@10, MAP, P@10 and Recall@100 from the TREC judgements, by
ir-measures (pytrec_eval underneath), averaged over every judged query (a
query with no result scores 0). Latency: one query at a time in this
process, limit 10, every judged query `--rounds` times; p50 and p95 in
milliseconds, tulm with and without passages, FTS5 with and without
snippets. Prints a Markdown table.
"""

from __future__ import annotations

import argparse
import importlib.util
import shutil
import sqlite3
import statistics
import tarfile
import tempfile
import time
from pathlib import Path
from typing import Callable

import tulm
from tulm import _native
from tulm.indexing import build_index

REPO = Path(__file__).resolve().parent.parent
DEFAULT_ARCHIVE = REPO.parent / "shared" / "judged" / "cisi.tar.xz"


def load(archive: Path, into: Path) -> tuple[Path, dict[str, str], dict[str, str], dict[str, dict[str, int]]]:
    """The documents' folder, their texts by id, the judged queries by id, the judgements."""
    with tarfile.open(archive) as tar:
        tar.extractall(into, filter="data")
    root = next(p.parent for p in into.rglob("qrels.txt"))
    docs = {p.stem: p.read_text(encoding="utf-8") for p in (root / "docs").glob("*.txt")}
    qrels: dict[str, dict[str, int]] = {}
    for line in (root / "qrels.txt").read_text().splitlines():
        if line.strip():
            qid, _, doc, rel = line.split()
            qrels.setdefault(qid, {})[doc] = int(rel)
    queries = {}
    for line in (root / "queries.tsv").read_text(encoding="utf-8").splitlines():
        qid, _, text = line.partition("\t")
        if qid in qrels:
            queries[qid] = text
    return root / "docs", docs, queries, qrels


Run = dict[str, list[tuple[str, float]]]  # query -> (doc, score), best first


def evaluate(run: Run, qrels: dict[str, dict[str, int]]) -> dict[str, float]:
    import ir_measures
    from ir_measures import AP, P, R, nDCG

    measures = [nDCG @ 10, AP, P @ 10, R @ 100]
    judged = [ir_measures.Qrel(q, d, r) for q, docs in qrels.items() for d, r in docs.items()]
    scored = [ir_measures.ScoredDoc(q, d, s) for q, found in run.items() for d, s in found]
    per_query: dict[str, dict[str, float]] = {str(m): {} for m in measures}
    for metric in ir_measures.iter_calc(measures, judged, scored):
        per_query[str(metric.measure)][metric.query_id] = metric.value
    # Every judged query counts; one without a result scores 0.
    return {name: sum(values.get(q, 0.0) for q in qrels) / len(qrels) for name, values in per_query.items()}


def latency(search: Callable[[str], object], queries: list[str], rounds: int) -> tuple[float, float]:
    samples = []
    for query in queries:  # warm-up
        search(query)
    for _ in range(rounds):
        for query in queries:
            start = time.perf_counter()
            search(query)
            samples.append((time.perf_counter() - start) * 1000)
    samples.sort()
    return statistics.median(samples), samples[int(0.95 * (len(samples) - 1))]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--archive", type=Path, default=DEFAULT_ARCHIVE)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeated-words", action="store_true", help="keep the words a query repeats")
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="judged-"))
    try:
        run(args.archive, work, args.rounds, args.repeated_words)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(archive: Path, work: Path, rounds: int, repeated: bool) -> None:
    folder, docs, queries, qrels = load(archive, work / "collection")
    words = {q: _native.Tokeniser.words(text) for q, text in queries.items()}
    if not repeated:
        words = {q: list(dict.fromkeys(w)) for q, w in words.items()}
    texts = {q: " ".join(w) for q, w in words.items()}
    ordered = [texts[q] for q in sorted(texts)]
    rows: list[tuple[str, dict[str, float], tuple[float, float], tuple[float, float] | None]] = []

    # tulm: an index folder of the documents' files (passages cut from them).
    build_index(folder, work / "tulm")
    with tulm.Index(work / "tulm") as index:
        stem = {doc: Path(path).stem for doc, path in index.documents.items() if path}
        for label, floor in (("tulm (`match=\"any\"`)", None), ("tulm (`match=\"any\"`, `idf_floor=0`)", 0.0)):
            found: Run = {q: [(stem[h.doc_id], h.score) for h in index.search(texts[q], 100, match="any",
                                                                                passages=False, idf_floor=floor)]
                          for q in texts}
            bare = latency(lambda t: index.search(t, 10, match="any", passages=False, idf_floor=floor), ordered, rounds)
            shown = latency(lambda t: index.search(t, 10, match="any", idf_floor=floor), ordered, rounds)
            rows.append((label, evaluate(found, qrels), bare, shown))

    # SQLite FTS5: an OR of the words, ranked by bm25().
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    db.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)", ((int(d), t) for d, t in docs.items()))

    def fts(text: str, limit: int) -> list[tuple[int, float]]:
        match = " OR ".join(f'"{w}"' for w in text.split())
        return db.execute("SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT ?",
                          (match, limit)).fetchall()

    def fts_snippets(text: str) -> list[tuple[int, str]]:
        match = " OR ".join(f'"{w}"' for w in text.split())
        return db.execute("SELECT rowid, snippet(docs, 0, '[', ']', '…', 24) FROM docs WHERE docs MATCH ? "
                          "ORDER BY rank LIMIT 10", (match,)).fetchall()

    found = {q: [(str(d), -s) for d, s in fts(texts[q], 100)] for q in texts}
    rows.append(("SQLite FTS5 (bm25, OR)", evaluate(found, qrels), latency(lambda t: fts(t, 10), ordered, rounds),
                 latency(fts_snippets, ordered, rounds)))

    if importlib.util.find_spec("tantivy"):
        import tantivy

        builder = tantivy.SchemaBuilder()
        builder.add_text_field("body", stored=True)
        builder.add_text_field("doc", stored=True, tokenizer_name="raw")
        schema = builder.build()
        tindex = tantivy.Index(schema)
        writer = tindex.writer()
        for d, t in docs.items():
            writer.add_document(tantivy.Document(body=t, doc=d))
        writer.commit()
        tindex.reload()
        searcher = tindex.searcher()

        def tantivy_search(text: str, limit: int) -> list[tuple[str, float]]:
            hits = searcher.search(tindex.parse_query(text, ["body"]), limit).hits
            return [(str(searcher.doc(address)["doc"][0]), score) for score, address in hits]

        found = {q: tantivy_search(texts[q], 100) for q in texts}
        rows.append(("Tantivy (OR)", evaluate(found, qrels), latency(lambda t: tantivy_search(t, 10), ordered, rounds),
                     None))

    if importlib.util.find_spec("bm25s"):
        import bm25s

        ids = list(docs)
        retriever = bm25s.BM25()
        retriever.index(bm25s.tokenize([docs[d] for d in ids], stopwords=None, show_progress=False),
                        show_progress=False)

        def bm25s_search(text: str, limit: int) -> list[tuple[str, float]]:
            tokens = bm25s.tokenize([text], stopwords=None, show_progress=False)
            results, scores = retriever.retrieve(tokens, k=limit, show_progress=False)
            return [(ids[i], float(s)) for i, s in zip(results[0], scores[0]) if s > 0]

        found = {q: bm25s_search(texts[q], 100) for q in texts}
        rows.append(("bm25s", evaluate(found, qrels), latency(lambda t: bm25s_search(t, 10), ordered, rounds), None))

    print(f"CISI: {len(docs)} documents, {len(queries)} judged queries, "
          f"{sum(len(w) for w in words.values()) / len(words):.1f} {'' if repeated else 'distinct '}words a query "
          "on average; "
          f"latency over {rounds} rounds of every query, limit 10\n")
    print("| system | nDCG@10 | MAP | P@10 | Recall@100 | p50 ms | p95 ms | p50 ms with passages/snippets | p95 ms with |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for label, figures, bare, shown in rows:
        with_text = f"{shown[0]:.3f} | {shown[1]:.3f}" if shown else "— | —"
        print(f"| {label} | {figures['nDCG@10']:.3f} | {figures['AP']:.3f} | {figures['P@10']:.3f} | "
              f"{figures['R@100']:.3f} | {bare[0]:.3f} | {bare[1]:.3f} | {with_text} |")


if __name__ == "__main__":
    main()
