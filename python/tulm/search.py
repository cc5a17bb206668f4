"""Searching an index folder: documents holding every clause of a query, best first.

A query is text. A part in double quotes is a phrase: its words must occur
one right after the other in a document, checked against the positions in
the local index. Outside quotes, every run of non-space characters is a
clause: a word, or, when it holds several words (``e-mail``, ``x86-64``), a
phrase of them. Query text is cut into words exactly as documents are (the
native tokeniser), and a clause given twice counts once.

The native searcher (``_native.Searcher``) keeps the documents holding every
clause and ranks them by BM25 over the words of the query:

    score(d) = sum over the words t of
               ln((N + 1) / (df(t) + 0.5)) * tf * (k1 + 1) / (tf + k1 * (1 - b + b * dl / avgdl))

where tf is the word's frequency in d, df the number of documents holding
it, N the number of documents, dl the length of d in words and avgdl the
mean length (lengths are read from the folder's document lengths file). A
phrase's words are scored as words; the phrase only filters. Ties go to the
smaller document identifier.

Each hit comes with its best passage: the window of ``WINDOW`` characters
that holds the most distinct clauses (then the most occurrences), cut from
the document's file when it still holds the indexed words there (natively,
``_native.cut_passage``; here for a file that was not UTF-8, whose text is the
encoding detector's guess), otherwise rebuilt from the local index, each
simple word spelled back by the lexicon.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from typing import Any

from tulm import _native
from tulm.indexfolder import IndexSet
from tulm.limits import MAX_LIMIT
from tulm.paths import native_path

WINDOW = 160  # characters of the window that picks the best passage
CONTEXT = 50  # characters shown before the window and after its last match
DEFAULT_K1 = 1.2
DEFAULT_B = 0.75

_SPACES = re.compile(r"\s+")


# ------------------------------------------------------------------ records


@dataclass(frozen=True, slots=True)
class Passage:
    """A piece of a document's text, with the matched words as (start, end)
    offsets into ``text``; ``source`` is "file" (cut from the document's file)
    or "index" (rebuilt from the local index)."""

    text: str
    spans: tuple[tuple[int, int], ...]
    source: str

    def marked(self, before: str = "[", after: str = "]") -> str:
        """The text with every matched span between ``before`` and ``after``."""
        pieces: list[str] = []
        cursor = 0
        for start, end in self.spans:
            pieces += [self.text[cursor:start], before, self.text[start:end], after]
            cursor = end
        pieces.append(self.text[cursor:])
        return "".join(pieces)


@dataclass(frozen=True, slots=True)
class Hit:
    """A document found: its identifier, its file's path relative to the
    corpus (None for a document added without one), its BM25 score, the
    occurrences of each clause of the query in it, and its best passage (None
    when the index holds no position for it)."""

    doc_id: int
    path: str | None
    score: float
    frequencies: dict[str, int]
    passage: Passage | None


@dataclass(frozen=True, slots=True)
class Clause:
    """A clause of a query: as written, its words, their identifiers (0: not
    in the lexicon), whether it is a phrase, and the documents holding its
    words (for a phrase, those holding its rarest word: an upper bound)."""

    text: str
    words: tuple[str, ...]
    idents: tuple[int, ...]
    phrase: bool
    documents: int = 0

    @property
    def in_lexicon(self) -> bool:
        return all(self.idents)


@dataclass(frozen=True, slots=True)
class QueryResult:
    """A search in full: the clauses, the hits best first, the number of
    documents holding every word (before the limit; with a phrase, an upper
    bound: phrases are checked only as far as the hits need) and the number
    of documents of the index."""

    index: str
    clauses: tuple[Clause, ...]
    hits: list[Hit]
    total: int
    documents: int
    scoring: str = field(default="BM25")

    def to_json(self) -> dict[str, Any]:
        return {
            "index": self.index,
            "documents_indexed": self.documents,
            "terms": [
                {"query": c.text, "words": list(c.words), "idents": list(c.idents), "phrase": c.phrase,
                 "documents": c.documents}
                for c in self.clauses
            ],
            "total": self.total,
            "results": [
                {
                    "rank": rank,
                    "ident": h.doc_id,
                    "path": h.path,
                    "score": h.score,
                    "frequencies": h.frequencies,
                    "passage": h.passage.marked() if h.passage else "",
                    "passage_source": h.passage.source if h.passage else "",
                }
                for rank, h in enumerate(self.hits, start=1)
            ],
        }


# ------------------------------------------------------------------ the query


def parse_query(query: str) -> list[tuple[str, list[str]]]:
    """The clauses of a query as (text as written, words): quoted parts are
    phrases, other runs of non-space characters one clause each. A quote
    left open runs to the end. ValueError when no word is left."""
    if not isinstance(query, str):
        raise TypeError(f"a query is a str, not {type(query).__name__}")
    try:
        query.encode("utf-8")
    except UnicodeEncodeError as error:
        # A lone surrogate (a command-line byte that is not UTF-8): no text indexed holds it.
        raise ValueError(f"the query holds {query[error.start]!r} at character {error.start}, "
                         "which is not a character of any text (not UTF-8)") from None
    clauses: list[tuple[str, list[str]]] = []
    for number, piece in enumerate(query.split('"')):
        chunks = [piece.strip()] if number % 2 else piece.split()
        for chunk in chunks:
            words = _native.Tokeniser.words(chunk)  # cut as the documents were
            if words:
                clauses.append((f'"{chunk}"' if number % 2 else chunk, words))
    if not clauses:
        if query.strip():
            raise ValueError(f"no word in the search term {query.strip()!r}")
        raise ValueError("no word to search")
    return clauses


def query_of_words(words: list[str]) -> str:
    """The query text of a list of words, as a command line gives them: a
    word holding spaces (quoted for the shell) is a phrase."""
    parts = []
    for word in words:
        word = word.replace('"', " ")
        parts.append(f'"{word}"' if len(word.split()) > 1 else word)
    return " ".join(parts)


def _native_query(searcher: _native.Searcher, parsed: list[tuple[str, list[str]]]) -> tuple[_native.SearchQuery, list[Clause], list[int]]:
    """The native query, the clauses, and each clause's index in the native query."""
    query = _native.SearchQuery()
    clauses: list[Clause] = []
    numbers: list[int] = []
    for text, words in parsed:
        idents: tuple[int, ...]
        if len(words) == 1:
            idents = (searcher.word_id(words),)
            numbers.append(query.add_term(idents[0]))
        else:
            idents = tuple(searcher.word_id([w]) for w in words)
            numbers.append(query.add_phrase(list(idents)) if all(idents) else query.add_term(0))
        clauses.append(Clause(text, tuple(words), idents, len(words) > 1))
    return query, clauses, numbers


# ------------------------------------------------------------------ passages

# A located occurrence of a clause: (position, length, clause number).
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


def _assemble(pieces: list[tuple[str, bool]], head: bool, tail: bool, source: str) -> Passage:
    """A passage of text pieces, each marked or not; spaces folded."""
    text = "… " if head else ""
    spans: list[tuple[int, int]] = []
    for piece, marked in pieces:
        piece = _SPACES.sub(" ", piece)
        if text.endswith(" ") and piece.startswith(" "):
            piece = piece[1:]
        if not text and not marked:
            piece = piece.lstrip()
        if marked:
            spans.append((len(text), len(text) + len(piece)))
        text += piece
    if not tail:
        stripped = text.rstrip()
        text = stripped
    else:
        text = text.rstrip() + " …"
    return Passage(text, tuple(spans), source)


def _from_text(text: str, window: list[Located], clause_words: dict[int, list[str]]) -> Passage | None:
    for position, length, clause in window:
        if _native.Tokeniser.words(text[position : position + length]) != clause_words[clause]:
            return None  # the file changed since it was indexed
    spans = _spans(window)
    start = max(0, spans[0][0] - CONTEXT)
    end = min(len(text), max(spans[-1][1] + CONTEXT, spans[0][0] + WINDOW))
    while start > 0 and start < spans[0][0] and not text[start - 1].isspace():
        start += 1  # do not start in the middle of a word
    while end < len(text) and end > spans[-1][1] and not text[end].isspace():
        end -= 1
    pieces: list[tuple[str, bool]] = []
    cursor = start
    for s, e in spans:
        pieces += [(text[cursor:s], False), (text[s:e], True)]
        cursor = e
    pieces.append((text[cursor:end], False))
    return _assemble(pieces, start > 0, end < len(text), "file")


def _from_index(index: IndexSet, doc: int, window: list[Located]) -> Passage:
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
    pieces: list[tuple[str, bool]] = []
    open_span: tuple[int, int] | None = None
    for position in sorted(words):
        span = next((s for s in spans if s[0] <= position < s[1]), None)
        if span is not None and span == open_span:
            pieces[-1] = (pieces[-1][0] + " " + words[position], True)
        else:
            pieces += [(" ", False), (words[position], span is not None)]
        open_span = span
    return _assemble(pieces, True, True, "index")


def _file_text(path: str) -> str | None:
    """A document's text as `tulm index` read it; None when the file cannot be read."""
    from tulm.corpus import decode  # the encoding detector: files that are not UTF-8 only

    try:
        with open(path, "rb") as handle:
            return decode(handle.read())
    except OSError:
        return None


def _passage(index: IndexSet, found: _native.SearchHit, clause_words: dict[int, list[str]]) -> Passage | None:
    """The passage of a hit: cut from its document's file (natively, when the
    file is UTF-8), otherwise rebuilt from the local index."""
    rel = index.path_of(found.document)
    path = os.path.join(index.corpus, rel) if rel else None
    if path is not None and found.window_end > 0:  # a passage's end; 0 for a hit without one
        by_clause = [clause_words[n] for n in range(len(clause_words))]
        status, text, spans = _native.cut_passage(native_path(path), found, by_clause)
        if status == "cut":
            return Passage(text, tuple(spans), "file")
        if status == "not utf-8":
            decoded = _file_text(path)
            window = _window(found.spans)
            passage = _from_text(decoded, window, clause_words) if decoded is not None else None
            if passage is not None:
                return passage
    window = _window(found.spans)
    return _from_index(index, found.document, window) if window else None


def _window(spans: list[_native.MatchedSpan]) -> list[Located]:
    return [(span.position, span.length, span.clause) for span in spans]


# ------------------------------------------------------------------ searching


def run_query(index: IndexSet, query: str, limit: int = 10, k1: float = DEFAULT_K1, b: float = DEFAULT_B) -> QueryResult:
    """The best ``limit`` documents of the index holding every clause of ``query``."""
    if isinstance(limit, bool) or not isinstance(limit, int) or limit < 1:
        raise ValueError(f"limit must be an integer of at least 1, not {limit!r}")
    if limit > MAX_LIMIT:
        raise ValueError(f"limit must be an integer of at most {MAX_LIMIT}, not {limit}")
    scoring = _native.Scoring.bm25(k1, b)
    searcher = index.searcher
    native, clauses, numbers = _native_query(searcher, parse_query(query))
    results = searcher.search(native, limit, scoring)
    holding = results.statistics.document_frequencies
    clauses = [
        Clause(c.text, c.words, c.idents, c.phrase, min(holding.get(i, 0) for i in c.idents))
        for c in clauses
    ]
    clause_words = {n: list(c.words) for n, c in zip(numbers, clauses)}
    hits = []
    for found in results.hits:
        document, occurrences = found.document, found.frequencies  # each read converts: once
        counts = {c.text: occurrences[n] for n, c in zip(numbers, clauses)}
        hits.append(Hit(document, index.path_of(document) or None, found.score, counts,
                        _passage(index, found, clause_words)))
    return QueryResult(str(index.folder.path), tuple(clauses), hits, results.candidates,
                       int(results.statistics.document_count))
