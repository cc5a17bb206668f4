"""Searching an index folder: the documents matching a query, best first.

A query is text in the query language of ``_native.parse_query`` (parsed
natively; the grammar is in docs/user-guide.md, "Queries"):

    word              a word; a run of characters holding several words
                      (``e-mail``, ``x86-64``) is the phrase of them
    "a phrase"        words one right after the other (checked on positions)
    "a b"~k, NEAR(a b, k)
                      every word within a span holding at most k other words
    prefix*           any word of the vocabulary beginning with ``prefix``
    a AND b, a OR b, NOT a, -a, ( ... )

Terms side by side must all hold with ``match="all"`` (the default, as
``tulm search`` has always read a query) and any of them with
``match="any"`` (a disjunction ranked by BM25, as natural-language queries
are run). Query text is cut into words exactly as documents are (the native
tokeniser), and a term given twice counts once. What a query cannot mean is a
ValueError naming the character where.

The native searcher (``_native.Searcher``) keeps the documents matching the
query and ranks them by BM25 over the words of the query that are not
excluded:

    score(d) = sum over the words t of the query that d holds of
               idf(t) * tf * (k1 + 1) / (tf + k1 * (1 - b + b * dl / avgdl))
    idf(t)   = ln((N + 1) / (df(t) + 0.5))

where tf is the word's frequency in d, df the number of documents holding
it, N the number of documents, dl the length of d in words and avgdl the
mean length (lengths are read from the folder's document lengths file). A
phrase's words are scored as words; the phrase only filters. Ties go to the
smaller document identifier.

Each hit comes with its best passage (unless ``passages=False``): the window
of ``WINDOW`` characters that holds the most distinct clauses (then the most
occurrences), cut from the document's file when it still holds the indexed
words there (natively, ``_native.cut_passage``; here for a file that was not
UTF-8, whose text is the encoding detector's guess), otherwise rebuilt from
the local index, each simple word spelled back by the lexicon.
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
    """A term of a query (a leaf of its tree): as written, its words (a
    prefix: the prefix), their identifiers (0: not in the lexicon; a prefix:
    those of the words found), whether it is a phrase, and the documents
    holding its words (for a phrase or near, those holding its rarest word; for
    a prefix, the sum over its words: upper bounds). ``kind`` is "word",
    "phrase", "near" or "prefix"; ``negated`` says it stands under a NOT (its
    words are not scored and ``documents`` is 0); ``expansions`` are the words
    a prefix stands for."""

    text: str
    words: tuple[str, ...]
    idents: tuple[int, ...]
    phrase: bool
    documents: int = 0
    kind: str = "word"
    negated: bool = False
    distance: int = 0
    expansions: tuple[str, ...] = ()

    @property
    def in_lexicon(self) -> bool:
        return all(self.idents)


@dataclass(frozen=True, slots=True)
class QueryResult:
    """A search in full: the clauses, the hits best first, the number of
    documents matching (before the limit) and the number of documents of the
    index. ``total`` is exact when ``exact`` is True; otherwise it is an
    upper bound (phrase or near clauses checked only as far as the hits
    needed, or documents skipped by the top-k ranking): ask ``count=True``
    (or ``Index.count``) for the exact figure. ``conjunction``: every clause
    must hold and none is excluded (the query of plain words and phrases
    with ``match="all"``)."""

    index: str
    clauses: tuple[Clause, ...]
    hits: list[Hit]
    total: int
    documents: int
    scoring: str = field(default="BM25")
    exact: bool = True
    query: str = ""
    match: str = "all"
    conjunction: bool = True

    def to_json(self) -> dict[str, Any]:
        return {
            "index": self.index,
            "documents_indexed": self.documents,
            "terms": [
                {"query": c.text, "words": list(c.words), "idents": list(c.idents), "phrase": c.phrase,
                 "documents": c.documents, "kind": c.kind, "negated": c.negated}
                for c in self.clauses
            ],
            "query": self.query,
            "match": self.match,
            "total": self.total,
            "total_exact": self.exact,
            "results": [
                {
                    "rank": rank,
                    "ident": h.doc_id,
                    "path": h.path,
                    "score": h.score,
                    "frequencies": h.frequencies,
                    "passage": h.passage.marked() if h.passage else "",
                    "passage_text": h.passage.text if h.passage else "",
                    "passage_spans": [list(span) for span in h.passage.spans] if h.passage else [],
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
    check_query(query)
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


_SYNTAX = re.compile(r'["()~]|\*(\s|$)|(^|\s)(AND|OR|NOT)(\s|$)|(^|\s)-\w')


def query_of_words(words: list[str]) -> str:
    """The query text of a list of words, as a command line gives them: a
    word holding spaces (quoted for the shell) is a phrase, unless it holds
    the query language's syntax (quotes, parentheses, AND, OR, NOT, a
    prefix's *), when it is query text; a word beginning with ``-`` (given
    after ``--``) is that word, not an exclusion (exclude with NOT)."""
    parts = []
    for word in words:
        if len(word.split()) > 1 and not _SYNTAX.search(word):
            parts.append('"' + word.replace('"', " ") + '"')
        elif word.startswith("-"):
            parts.append("\\" + word)
        else:
            parts.append(word)
    return " ".join(parts)


def check_query(query: str) -> None:
    """TypeError for a query that is no str; ValueError for one holding a lone surrogate."""
    if not isinstance(query, str):
        raise TypeError(f"a query is a str, not {type(query).__name__}")
    try:
        query.encode("utf-8")
    except UnicodeEncodeError as error:
        # A lone surrogate (a command-line byte that is not UTF-8): no text indexed holds it.
        raise ValueError(f"the query holds {query[error.start]!r} at character {error.start}, "
                         "which is not a character of any text (not UTF-8)") from None


def is_conjunction(tree: _native.QueryNode) -> bool:
    """Whether a parsed query is words, phrases and NEAR groups that must all hold."""
    plain = ("word", "phrase", "near")
    return tree.kind in plain or (tree.kind == "and" and all(c.kind in plain for c in tree.children))


def check_match(match: str) -> None:
    if match not in ("all", "any"):
        raise ValueError(f"match must be 'all' or 'any', not {match!r}")


@dataclass(frozen=True, slots=True)
class Leaf:
    """A leaf of a query planned on one index, read once from the native plan."""

    text: str
    kind: str
    words: tuple[str, ...]
    idents: tuple[int, ...]
    distance: int
    position: int
    negated: bool
    clauses: tuple[int, ...]
    expansions: tuple[str, ...]


@dataclass(frozen=True, slots=True)
class Planned:
    """A query planned on one index: the native query and its leaves."""

    query: _native.SearchQuery
    leaves: tuple[Leaf, ...]

    @staticmethod
    def of(plan: _native.QueryPlan) -> Planned:
        return Planned(plan.query, tuple(Leaf(*row) for row in plan.leaf_rows))


def clause_words(plan: Planned) -> dict[int, list[str]]:
    """The words of every clause of a planned query, by clause number (a
    prefix's clauses: the word found)."""
    words: dict[int, list[str]] = {}
    for leaf in plan.leaves:
        if leaf.kind == "prefix":
            for number, word in zip(leaf.clauses, leaf.expansions):
                words.setdefault(number, [word])
            for number in leaf.clauses:
                words.setdefault(number, list(leaf.words))
        else:
            for number in leaf.clauses:
                words.setdefault(number, list(leaf.words))
    return words


def term_words(plan: Planned) -> dict[str, int]:
    """Word -> identifier on this index for every word of the query that is
    scored (leaves not under a NOT; a prefix's words found)."""
    out: dict[str, int] = {}
    for leaf in plan.leaves:
        if leaf.negated:
            continue
        words = leaf.expansions if leaf.kind == "prefix" else leaf.words
        for word, ident in zip(words, leaf.idents):
            if ident:
                out.setdefault(word, ident)
    return out


def leaf_clause(leaf: Leaf, holding: dict[str, int], ident: dict[str, int] | None = None) -> Clause:
    """The Clause record of a leaf; ``holding``: documents holding each word
    (scored words only); ``ident``: identifiers to show instead of the leaf's."""
    kind = leaf.kind
    words = leaf.words
    expansions = leaf.expansions
    looked_up = expansions if kind == "prefix" else words
    idents = leaf.idents if ident is None else tuple(ident.get(w, 0) for w in looked_up)
    if leaf.negated:
        documents = 0
    elif kind == "prefix":
        documents = sum(holding.get(w, 0) for w in expansions)
    else:
        documents = min(holding.get(w, 0) for w in words)
    phrase = len(words) > 1 and kind != "near"
    return Clause(leaf.text, words, idents, phrase, documents, kind, leaf.negated, leaf.distance, expansions)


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


def check_limit(limit: int) -> None:
    if isinstance(limit, bool) or not isinstance(limit, int) or limit < 1:
        raise ValueError(f"limit must be an integer of at least 1, not {limit!r}")
    if limit > MAX_LIMIT:
        raise ValueError(f"limit must be an integer of at most {MAX_LIMIT}, not {limit}")


def make_hit(index: IndexSet, counted: list[tuple[str, tuple[int, ...]]], found: _native.SearchHit,
             words: dict[int, list[str]], passages: bool) -> Hit:
    """The Hit of a native hit: the occurrences of the leaves ``counted`` (text,
    distinct clauses) by text, its passage when asked."""
    document, occurrences = found.document, found.frequencies  # each read converts: once
    counts = {text: occurrences[numbers[0]] if len(numbers) == 1 else sum(occurrences[n] for n in numbers)
              for text, numbers in counted}
    passage = _passage(index, found, words) if passages else None
    return Hit(document, index.path_of(document) or None, found.score, counts, passage)


def counted_leaves(plan: Planned) -> list[tuple[str, tuple[int, ...]]]:
    """(text, distinct clause numbers) of every leaf not under a NOT."""
    return [(leaf.text, tuple(dict.fromkeys(leaf.clauses))) for leaf in plan.leaves if not leaf.negated]


def scoring_of(k1: float, b: float, idf_floor: float | None) -> _native.Scoring:
    """BM25 (k1, b), its idf floored at ``idf_floor`` unless None."""
    scoring = _native.Scoring.bm25(k1, b)
    if idf_floor is None:
        return scoring
    if isinstance(idf_floor, bool) or not isinstance(idf_floor, (int, float)):
        raise TypeError(f"idf_floor must be a number or None, not {type(idf_floor).__name__}")
    return scoring.with_idf_floor(idf_floor)


def run_query(index: IndexSet, query: str, limit: int = 10, k1: float = DEFAULT_K1, b: float = DEFAULT_B, *,
              match: str = "all", passages: bool = True, count: bool = False,
              exhaustive: bool = False, idf_floor: float | None = None, clauses: bool = True) -> QueryResult:
    """The best ``limit`` documents of the index matching ``query``; without
    ``clauses``, the result's clauses are left empty (a search that returns
    the hits alone)."""
    check_limit(limit)
    check_query(query)
    check_match(match)
    scoring = scoring_of(k1, b, idf_floor)
    searcher = index.searcher
    plan = Planned.of(_native.prepare_query(searcher, query, match))
    native = plan.query
    results = searcher.search(native, limit, scoring, positions=passages, count=count, exhaustive=exhaustive)
    records: tuple[Clause, ...] = ()
    if clauses:
        frequencies = results.statistics.document_frequencies
        holding = {word: frequencies.get(ident, 0) for word, ident in term_words(plan).items()}
        records = tuple(leaf_clause(leaf, holding) for leaf in plan.leaves)
    words = clause_words(plan) if passages else {}
    counted = counted_leaves(plan)
    hits = [make_hit(index, counted, found, words, passages) for found in results.hits]
    return QueryResult(str(index.folder.path), records, hits, results.candidates,
                       int(results.statistics.document_count), exact=results.exact, query=query, match=match,
                       conjunction=native.is_conjunction() and all(leaf.kind != "prefix" for leaf in plan.leaves))


def count_query(index: IndexSet, query: str, match: str = "all") -> int:
    """The exact number of documents of the index matching ``query``."""
    check_query(query)
    check_match(match)
    searcher = index.searcher
    return _native.count_matches(searcher, _native.prepare_query(searcher, query, match).query)
