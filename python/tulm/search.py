"""`tulm search`: documents holding every query term, best first.

Each argument of the query is one term: a single word, or a compound word
when it holds several words ("list comprehension"). Terms are looked up in the
lexicon index; the native searcher (``_native.Searcher``) reads their
documents from the term index (all category groups together), keeps the
documents holding every term and ranks them by tf-idf:

    score(d) = sum over the terms t of (1 + ln tf(t, d)) * ln(1 + N / df(t))

where tf is the term's frequency in the document, df the number of documents
holding it and N the number of indexed documents. A term given twice counts
once. Ties go to the smaller document identifier.

Each result comes with its best passage: the window of ``WINDOW`` characters
that holds the most distinct query terms (then the most occurrences), chosen
by the searcher from the positions in the local index. The passage text is
read from the document's file when it still holds the indexed words at those
positions; otherwise it is rebuilt from the local index, each simple word
spelled back by the retro lexicon.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tulm import _native
from tulm.corpus import query_words, read_text
from tulm.indexfolder import CliError, IndexSet, open_index_set

WINDOW = 160  # characters of the window that picks the best passage
CONTEXT = 50  # characters shown before the window and after its last match

_SPACES = re.compile(r"\s+")


@dataclass
class QueryTerm:
    text: str  # the argument as given
    words: list[str]
    ident: int  # 0 when the lexicon does not hold it
    clause: int = 0  # its clause in the native query; a repeated term shares one
    documents: int = 0  # documents holding it


@dataclass
class Hit:
    ident: int
    path: str
    score: float
    frequencies: dict[str, int]
    passage: str = ""
    passage_source: str = ""  # "file", "index" or "" when no position was found


@dataclass
class SearchResult:
    index: str
    documents_indexed: int
    terms: list[QueryTerm]
    hits: list[Hit]
    total: int  # documents holding every term, before the limit

    def to_json(self) -> dict[str, Any]:
        return {
            "index": self.index,
            "documents_indexed": self.documents_indexed,
            "terms": [
                {"query": t.text, "words": t.words, "ident": t.ident, "documents": t.documents}
                for t in self.terms
            ],
            "total": self.total,
            "results": [
                {
                    "rank": rank,
                    "ident": h.ident,
                    "path": h.path,
                    "score": h.score,
                    "frequencies": h.frequencies,
                    "passage": h.passage,
                    "passage_source": h.passage_source,
                }
                for rank, h in enumerate(self.hits, start=1)
            ],
        }


def _query(searcher: _native.Searcher, queries: list[str]) -> tuple[_native.SearchQuery, list[QueryTerm]]:
    query = _native.SearchQuery()
    terms = []
    for text in queries:
        words = query_words(text)
        if not words:
            raise CliError(f"no word in the search term {text!r}")
        ident = searcher.word_id(words)
        terms.append(QueryTerm(text, words, ident, query.add_term(ident)))
    return query, terms


# A located occurrence of a query term: (position, length, clause).
Located = tuple[int, int, int]


def _spans(window: list[Located]) -> list[tuple[int, int]]:
    """The union of the window's occurrences as sorted, disjoint (start, end) spans."""
    spans: list[tuple[int, int]] = []
    for position, length, _ in sorted(window):
        if spans and position <= spans[-1][1]:
            spans[-1] = (spans[-1][0], max(spans[-1][1], position + length))
        else:
            spans.append((position, position + length))
    return spans


def _bounds(text_length: int, spans: list[tuple[int, int]]) -> tuple[int, int]:
    start = max(0, spans[0][0] - CONTEXT)
    end = min(text_length, max(spans[-1][1] + CONTEXT, spans[0][0] + WINDOW))
    return start, end


def _from_text(text: str, window: list[Located], clause_words: dict[int, list[str]]) -> str | None:
    for position, length, clause in window:
        if query_words(text[position : position + length]) != clause_words[clause]:
            return None  # the file changed since it was indexed
    spans = _spans(window)
    start, end = _bounds(len(text), spans)
    while start > 0 and start < spans[0][0] and not text[start - 1].isspace():
        start += 1  # do not start in the middle of a word
    while end < len(text) and end > spans[-1][1] and not text[end].isspace():
        end -= 1
    pieces, cursor = [], start
    for s, e in spans:
        pieces += [text[cursor:s], "[", text[s:e], "]"]
        cursor = e
    pieces.append(text[cursor:end])
    passage = _SPACES.sub(" ", "".join(pieces)).strip()
    return ("… " if start > 0 else "") + passage + (" …" if end < len(text) else "")


def _from_index(index: IndexSet, doc: int, window: list[Located]) -> str:
    spans = _spans(window)
    start, end = spans[0][0] - CONTEXT, spans[-1][1] + CONTEXT
    words: dict[int, str] = {}
    spelled: dict[int, list[str | bytes] | None] = {}
    for record in index.locals.get_local_def(doc) or []:
        if record.term not in spelled:
            spelled[record.term] = index.lexicon.get_components(record.term)
        components = spelled[record.term]
        if components is None or len(components) != 1:
            continue  # compounds overlap their words: spell the simple words only
        for loc in record.localisation:
            if start <= loc.position < end:
                word = components[0]  # bytes only when added as bytes that are not UTF-8
                words[loc.position] = word if isinstance(word, str) else word.decode("utf-8", "replace")
    out, open_span = [], None
    for position in sorted(words):
        span = next((s for s in spans if s[0] <= position < s[1]), None)
        if span != open_span and open_span is not None:
            out[-1] += "]"
        word = ("[" if span is not None and span != open_span else "") + words[position]
        out.append(word)
        open_span = span
    if open_span is not None:
        out[-1] += "]"
    return "… " + " ".join(out) + " …"


def _passage(index: IndexSet, hit: _native.SearchHit, terms: list[QueryTerm]) -> tuple[str, str]:
    window = [(span.position, span.length, span.clause) for span in hit.spans]
    if not window:
        return "", ""
    path = index.corpus_path(hit.document)
    try:
        text = read_text(path) if path is not None else None
    except OSError:
        text = None
    clause_words = {t.clause: t.words for t in terms}
    passage = _from_text(text, window, clause_words) if text is not None else None
    if passage is not None:
        return passage, "file"
    return _from_index(index, hit.document, window), "index"


def run_search(index_dir: Path, queries: list[str], limit: int) -> SearchResult:
    if not queries:
        raise CliError("no word to search")
    index = open_index_set(index_dir)
    try:
        searcher = _native.Searcher(index.folder.base, list(index.sidecar.documents))
    except _native.TulmError as error:
        raise CliError(f"{index_dir}: the index files do not belong together or are damaged: {error}") from None
    query, terms = _query(searcher, queries)
    results = searcher.search(query, limit, _native.Scoring.tf_idf())
    frequencies = results.statistics.document_frequencies
    for term in terms:
        term.documents = frequencies.get(term.ident, 0)
    hits = []
    for found in results.hits:
        counts = {t.text: found.frequencies[t.clause] for t in terms}
        hit = Hit(found.document, index.sidecar.documents.get(found.document, "?"), found.score, counts)
        hit.passage, hit.passage_source = _passage(index, found, terms)
        hits.append(hit)
    return SearchResult(str(index_dir), len(index.sidecar.documents), terms, hits, results.candidates)
