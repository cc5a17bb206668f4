"""`tulm search`: documents holding every query term, best first.

Each argument of the query is one term: a single word, or a compound word
when it holds several words ("list comprehension"). Terms are looked up in the
lexicon index, their documents read from the term index (all category groups
together), and the documents holding every term are ranked by tf-idf:

    score(d) = sum over the terms t of (1 + ln tf(t, d)) * ln(1 + N / df(t))

where tf is the term's frequency in the document, df the number of documents
holding it and N the number of indexed documents. Ties go to the smaller
document identifier.

Each result comes with its best passage: the window of ``WINDOW`` characters
that holds the most distinct query terms (then the most occurrences), found
from the positions in the local index. The passage text is read from the
document's file when it still holds the indexed words at those positions;
otherwise it is rebuilt from the local index, each simple word spelled back by
the retro lexicon.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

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
    postings: dict[int, int] = field(default_factory=dict)  # document -> frequency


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
                {"query": t.text, "words": t.words, "ident": t.ident, "documents": len(t.postings)}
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


def idf(document_count: int, document_frequency: int) -> float:
    """ln(1 + N / df): positive even for a term in every document."""
    return math.log(1.0 + document_count / document_frequency)


def score(frequencies: list[int], document_frequencies: list[int], document_count: int) -> float:
    return sum((1.0 + math.log(tf)) * idf(document_count, df) for tf, df in zip(frequencies, document_frequencies))


def _query_terms(index: IndexSet, queries: list[str]) -> list[QueryTerm]:
    terms = []
    for text in queries:
        words = query_words(text)
        if not words:
            raise CliError(f"no word in the search term {text!r}")
        ident = index.lexicon.get_word_id(words)
        term = QueryTerm(text, words, ident)
        groups = index.terms.get_term_def(ident) if ident else None
        for group in groups or []:
            for doc in group.documents:
                term.postings[doc.ident] = term.postings.get(doc.ident, 0) + doc.frequency
        terms.append(term)
    return terms


# A located occurrence of a query term: (position, length, query term index).
Located = tuple[int, int, int]


def _located(index: IndexSet, doc: int, terms: list[QueryTerm]) -> list[Located]:
    wanted = {t.ident: i for i, t in enumerate(terms)}
    found: list[Located] = []
    for record in index.locals.get_local_def(doc) or []:
        if record.term in wanted:
            found.extend((loc.position, loc.length, wanted[record.term]) for loc in record.localisation)
    return sorted(found)


def best_window(located: list[Located], width: int = WINDOW) -> list[Located]:
    """The occurrences of the best window: most distinct terms, then most occurrences, then earliest."""
    best: list[Located] = []
    best_key = (0, 0)
    for i, (start, _, _) in enumerate(located):
        inside = [o for o in located[i:] if o[0] + o[1] <= start + width] or [located[i]]
        key = (len({o[2] for o in inside}), len(inside))
        if key > best_key:
            best, best_key = inside, key
    return best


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


def _from_text(text: str, window: list[Located], terms: list[QueryTerm]) -> str | None:
    for position, length, i in window:
        if query_words(text[position : position + length]) != terms[i].words:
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


def _passage(index: IndexSet, doc: int, terms: list[QueryTerm]) -> tuple[str, str]:
    window = best_window(_located(index, doc, terms))
    if not window:
        return "", ""
    path = index.corpus_path(doc)
    try:
        text = read_text(path) if path is not None else None
    except OSError:
        text = None
    passage = _from_text(text, window, terms) if text is not None else None
    if passage is not None:
        return passage, "file"
    return _from_index(index, doc, window), "index"


def run_search(index_dir: Path, queries: list[str], limit: int) -> SearchResult:
    if not queries:
        raise CliError("no word to search")
    index = open_index_set(index_dir)
    terms = _query_terms(index, queries)
    count = len(index.sidecar.documents)
    common = set.intersection(*(set(t.postings) for t in terms))
    ranked = sorted(
        (
            -score([t.postings[d] for t in terms], [len(t.postings) for t in terms], count),
            d,
        )
        for d in common
    )
    hits = []
    for negative, doc in ranked[:limit]:
        hit = Hit(doc, index.sidecar.documents.get(doc, "?"), -negative, {t.text: t.postings[doc] for t in terms})
        hit.passage, hit.passage_source = _passage(index, doc, terms)
        hits.append(hit)
    return SearchResult(str(index_dir), count, terms, hits, len(common))
