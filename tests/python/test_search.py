"""The native search from Python: Searcher over a folder written by
`tulm index`, spans that point at the query's words in the files, BM25
scores against the formula computed here from the texts, phrases, repeated
words, shards whose summed statistics rank as one index, several threads on
one searcher, and the refusals."""

from __future__ import annotations

import math
import threading
from pathlib import Path

import pytest

import tulm
from tulm import _native
from tulm.corpus import query_words, tokenise
from tulm.indexing import build_index

CORPUS = {
    "a.txt": "The cat sat on the mat.\nSee also: the dog.\n",
    "b.txt": "See the dog, also the cat; the cat and the cat.\n",
    "c.txt": "A dog. Another dog. See also dogs and the Cat.\n",
    "d.txt": "Nothing about animals here, see?\n",
}


def write(folder: Path, texts: dict[str, str]) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in texts.items():
        (folder / name).write_text(text, encoding="utf-8")


def index(tmp_path: Path, texts: dict[str, str], name: str = "idx") -> tuple[_native.Searcher, dict[int, str]]:
    corpus = tmp_path / (name + "-corpus")
    write(corpus, texts)
    build_index(corpus, tmp_path / name)
    documents = {i: text for i, (_, text) in enumerate(sorted(texts.items()), start=1)}
    return _native.Searcher(str(tmp_path / name / "tulm"), list(documents)), documents


def query_of(searcher: _native.Searcher, *clauses: str, phrase: bool = False) -> _native.SearchQuery:
    query = _native.SearchQuery()
    for clause in clauses:
        words = query_words(clause)
        if phrase:
            query.add_phrase([searcher.word_id([w]) for w in words])
        else:
            query.add_term(searcher.word_id(words))
    return query


def lengths(texts: dict[int, str]) -> dict[int, int]:
    """Simple-word occurrences of each document, from the tokeniser."""
    return {d: sum(1 for o in tokenise(t) if len(o.words) == 1) for d, t in texts.items()}


def bm25(texts: dict[int, str], words: list[str], k1: float = 1.2, b: float = 0.75) -> dict[int, float]:
    """The BM25 score of every document holding all the words, from the formula."""
    length = lengths(texts)
    average = sum(length.values()) / len(texts)
    tf = {d: [sum(1 for o in tokenise(t) if o.words == (w,)) for w in words] for d, t in texts.items()}
    df = [sum(1 for d in texts if tf[d][i]) for i in range(len(words))]
    out = {}
    for d, counts in tf.items():
        if not all(counts):
            continue
        norm = k1 * (1 - b + b * length[d] / average)
        out[d] = sum(
            math.log(1 + (len(texts) - df[i] + 0.5) / (df[i] + 0.5)) * c * (k1 + 1) / (c + norm)
            for i, c in enumerate(counts)
        )
    return out


@pytest.mark.parametrize("words", [["cat"], ["the", "cat"], ["dog", "see", "also"], ["see"]])
@pytest.mark.parametrize("k1,b", [(1.2, 0.75), (0.5, 0.0), (2.0, 1.0)])
def test_bm25_scores_and_order_match_the_formula(tmp_path: Path, words: list[str], k1: float, b: float) -> None:
    searcher, texts = index(tmp_path, CORPUS)
    results = searcher.search(query_of(searcher, *words), 10, _native.Scoring.bm25(k1, b))
    expected = bm25(texts, words, k1, b)
    order = sorted(expected, key=lambda d: (-expected[d], d))
    assert [h.document for h in results.hits] == order
    assert [h.score for h in results.hits] == pytest.approx([expected[d] for d in order], rel=1e-12)
    assert results.candidates == len(expected)
    assert results.statistics.document_count == 4
    assert results.statistics.total_length == sum(lengths(texts).values())


def test_spans_point_at_the_query_words_in_the_files(tmp_path: Path) -> None:
    searcher, texts = index(tmp_path, CORPUS)
    query = query_of(searcher, "cat", "the")
    for hit in searcher.search(query, 10).hits:
        text = texts[hit.document]
        assert hit.spans, hit
        for span in hit.spans:
            assert text[span.position : span.position + span.length].lower() == ["cat", "the"][span.clause]
        assert hit.window_start == hit.spans[0].position
        assert hit.window_end == max(s.position + s.length for s in hit.spans)
        # Every occurrence of both words, counted from the local index.
        assert hit.frequencies == [sum(1 for o in tokenise(text) if o.words == (w,)) for w in ("cat", "the")]


@pytest.mark.parametrize(
    "phrase,documents",
    [
        ("see also", [1, 3]),  # b.txt holds "See the dog, also"
        ("the cat", [1, 2, 3]),  # "The cat", "the Cat": categories do not matter
        ("also the", [1, 2]),  # "also: the": punctuation does not part a phrase
        ("cat the", [2]),
        ("dog also", [2]),
        ("also see", []),
    ],
)
def test_a_phrase_matches_consecutive_words_only(tmp_path: Path, phrase: str, documents: list[int]) -> None:
    searcher, texts = index(tmp_path, CORPUS)
    query = query_of(searcher, phrase, phrase=True)
    assert query.has_phrase()
    results = searcher.search(query, 10)
    assert sorted(h.document for h in results.hits) == documents
    for hit in results.hits:
        [span] = hit.spans[:1]
        assert query_words(texts[hit.document][span.position : span.position + span.length]) == query_words(phrase)


def test_a_word_repeated_in_the_query_counts_once(tmp_path: Path) -> None:
    searcher, _ = index(tmp_path, CORPUS)
    once = query_of(searcher, "cat")
    twice = query_of(searcher, "Cat", "CAT", "cat")
    assert len(twice) == 1 and twice.clauses == once.clauses
    assert [(h.document, h.score) for h in searcher.search(twice, 10).hits] == [
        (h.document, h.score) for h in searcher.search(once, 10).hits
    ]
    assert twice.add_phrase([searcher.word_id(["cat"])]) == 0  # a one-word phrase is the same clause


def test_tf_idf_scores_as_the_first_tulm_search_did(tmp_path: Path) -> None:
    searcher, texts = index(tmp_path, CORPUS)
    results = searcher.search(query_of(searcher, "cat"), 10, _native.Scoring.tf_idf())
    tf = {d: sum(1 for o in tokenise(t) if o.words == ("cat",)) for d, t in texts.items()}
    df = sum(1 for n in tf.values() if n)
    assert {h.document: h.score for h in results.hits} == pytest.approx(
        {d: (1 + math.log(n)) * math.log(1 + 4 / df) for d, n in tf.items() if n}
    )
    assert results.statistics.total_length == 0  # tf-idf reads no length


def test_shards_with_summed_statistics_rank_as_one_index(tmp_path: Path) -> None:
    whole, _ = index(tmp_path, CORPUS, "whole")
    names = sorted(CORPUS)
    # Each shard numbers its documents from 1: shard 2's document i is i + 2.
    shards = [index(tmp_path, {n: CORPUS[n] for n in names[:2]}, "s1")[0],
              index(tmp_path, {n: CORPUS[n] for n in names[2:]}, "s2")[0]]
    words = ["the", "cat"]
    found = [s.candidates(query_of(s, *words)) for s in shards]
    # The shards' lexicons differ: statistics are summed by word.
    by_word: dict[str, int] = {}
    total = _native.SearchStatistics()
    for shard, candidates in zip(shards, found):
        total.document_count += candidates.statistics.document_count
        total.total_length += candidates.statistics.total_length
        for w in words:
            by_word[w] = by_word.get(w, 0) + candidates.statistics.document_frequencies[shard.word_id([w])]
    ranked = []
    for offset, shard, candidates in zip((0, 2), shards, found):
        statistics = _native.SearchStatistics()
        statistics.document_count, statistics.total_length = total.document_count, total.total_length
        statistics.document_frequencies = {shard.word_id([w]): by_word[w] for w in words}
        ranked += [(s.score, s.document + offset) for s in shard.rank(candidates, statistics)]
    expected = [(h.score, h.document) for h in whole.search(query_of(whole, *words), 10).hits]
    ranked.sort(key=lambda r: (-r[0], r[1]))
    assert [d for _, d in ranked] == [d for _, d in expected]
    assert [s for s, _ in ranked] == pytest.approx([s for s, _ in expected], rel=1e-12)

    hit = shards[1].hit(query_of(shards[1], *words), shards[1].rank(found[1], found[1].statistics)[0])
    assert hit is not None and hit.spans


def test_hit_is_none_when_a_phrase_is_missing(tmp_path: Path) -> None:
    searcher, _ = index(tmp_path, CORPUS)
    query = query_of(searcher, "also see", phrase=True)
    candidates = searcher.candidates(query)
    assert candidates.documents == [1, 2, 3]  # every one holds both words
    assert all(searcher.hit(query, s) is None for s in searcher.rank(candidates, candidates.statistics))


def test_threads_share_one_searcher(tmp_path: Path) -> None:
    searcher, _ = index(tmp_path, CORPUS)
    queries = [query_of(searcher, "cat"), query_of(searcher, "see also", phrase=True), query_of(searcher, "the", "dog")]
    expected = [[(h.document, h.score, h.window_start) for h in searcher.search(q, 10).hits] for q in queries]
    failures: list[object] = []

    def hammer(k: int) -> None:
        for i in range(300):
            q = (i + k) % len(queries)
            got = [(h.document, h.score, h.window_start) for h in searcher.search(queries[q], 10).hits]
            if got != expected[q]:
                failures.append((q, got))

    threads = [threading.Thread(target=hammer, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_bad_input_is_refused_with_a_clear_error(tmp_path: Path) -> None:
    searcher, _ = index(tmp_path, CORPUS)
    cases = [
        (lambda: searcher.search(_native.SearchQuery()), ValueError, "the query has no clause"),
        (lambda: _native.SearchQuery().add_phrase([]), ValueError, "a phrase needs at least one word"),
        (lambda: _native.SearchQuery().add_phrase([7] * 1025), ValueError,
         "a query holds at most 1024 words; this one would hold 1025"),
        (lambda: _native.Scoring.bm25(-1.0), ValueError, "k1 must be a finite number of at least 0"),
        (lambda: _native.Scoring.bm25(1.2, 2.0), ValueError, "b must lie between 0 and 1"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind) as caught:
            call()
        assert str(caught.value) == message
    with pytest.raises(TypeError):
        searcher.search(query_of(searcher, "cat"), -1)
    with pytest.raises(_native.TulmError):
        _native.Searcher(str(tmp_path / "missing" / "tulm"), [1])
    assert searcher.word_id(["unicorn"]) == 0
    assert searcher.search(query_of(searcher, "cat", "unicorn"), 10).hits == []


def test_a_long_phrase_of_a_word_repeated_all_through_a_document(tmp_path: Path) -> None:
    """1,000 copies of a word a document holds 1,000,000 times: the phrase
    starts at every word but the last 999 (minutes of work before phrases were
    found in one pass over the positions). A phrase past the bound of the
    query is refused before any search, however long."""
    with tulm.Index(tmp_path / "idx", "w") as writer:
        writer.add(1, "w " * 1_000_000)
        writer.add(2, "w w w")
    with tulm.Index(tmp_path / "idx") as index:
        [hit] = index.search('"' + "w " * 1000 + '"')
        assert (hit.doc_id, list(hit.frequencies.values())) == (1, [999_001])
        assert index.search('"' + "w " * 1024 + '"')[0].doc_id == 1
        for words in (1025, 100_000):
            with pytest.raises(ValueError) as caught:
                index.search('"' + "w " * words + '"')
            assert str(caught.value) == f"a query holds at most 1024 words; this one would hold {words}"


# Texts whose passages exercise the cutting: white space of every kind,
# letters beyond ASCII (positions count characters, not bytes), words near
# both ends and far from them.
SPACES = [" ", "  ", "\t", "\n", "\r\n", "\x0b", "\x1c", "\x85", "\xa0", "\u2003", "\u2028", "\u3000", " \n\t "]
WORDS = ["cat", "dog", "see", "also", "été", "Straße", "naïve", "x86", "日本語", "e\u0301te", "Über", "so", "the"]


def passage_corpus() -> dict[str, str]:
    import random

    rng = random.Random(16)
    texts = {}
    for n in range(12):
        pieces = []
        for _ in range(rng.choice([3, 20, 90, 400])):
            pieces += [rng.choice(WORDS), rng.choice(SPACES) if rng.random() < 0.8 else rng.choice([", ", ". ", "; "])]
        texts[f"t{n:02}.txt"] = rng.choice(["", " ", "\n"]) + "".join(pieces)
    return texts


def test_passages_cut_natively_equal_the_python_cut(tmp_path: Path) -> None:
    """The native cut gives, for every hit of word, two-word and phrase
    queries, the passage the Python cut (kept for files in other encodings)
    gives from the decoded text."""
    from tulm.search import _from_text

    texts = passage_corpus()
    searcher, by_id = index(tmp_path, texts)
    paths = {i: str(tmp_path / "idx-corpus" / name) for i, name in enumerate(sorted(texts), start=1)}
    queries = [[w] for w in WORDS] + [["cat", "dog"], ["été", "the"], ["see", "also"]]
    phrases = [["see", "also"], ["cat", "dog"], ["the", "été"]]
    compared = 0
    for words, phrase in [(q, False) for q in queries] + [(p, True) for p in phrases]:
        clauses = [query_words(w) for w in ([" ".join(words)] if phrase else words)]
        query = query_of(searcher, *(" ".join(c) for c in clauses), phrase=phrase)
        for hit in searcher.search(query, 50).hits:
            window = [(s.position, s.length, s.clause) for s in hit.spans]
            expected = _from_text(by_id[hit.document], window, dict(enumerate(clauses)))
            assert expected is not None
            assert _native.cut_passage(paths[hit.document], hit, clauses) == (
                "cut", expected.text, list(expected.spans))
            compared += 1
    assert compared > 100


def test_passages_not_cut_say_why(tmp_path: Path) -> None:
    searcher, _ = index(tmp_path, {"a.txt": "a dog and a cat\n", "b.txt": "one dog\n"})
    folder = tmp_path / "idx-corpus"
    hits = {h.document: h for h in searcher.search(query_of(searcher, "dog"), 10).hits}
    first, second = hits[1], hits[2]  # a.txt, b.txt
    assert _native.cut_passage(str(folder / "a.txt"), first, [["dog"]])[0] == "cut"
    cases = [
        ("a.txt", b"a cat and a dog\n", "changed"),
        ("a.txt", b"a d", "changed"),
        ("a.txt", "a dog and a café".encode("cp1252"), "not utf-8"),
        ("a.txt", b"a dog\0", "no text"),
        ("gone.txt", None, "no text"),
        ("sub", "folder", "no text"),
    ]
    for name, data, status in cases:
        path = folder / name
        if data == "folder":
            path.mkdir()
        elif data is not None:
            path.write_bytes(data)
        assert _native.cut_passage(str(path), first, [["dog"]]) == (status, "", []), name
    # A file in another encoding is decoded as `tulm index` decoded it, and cut from that text.
    (folder / "a.txt").write_bytes("a dog and a café".encode("cp1252"))
    searcher.close()
    with tulm.Index(tmp_path / "idx") as opened:
        passages = {h.doc_id: h.passage for h in opened.search("dog")}
    assert passages[1] is not None and (passages[1].source, passages[1].marked()) == ("file", "a [dog] and a café")
    with pytest.raises(ValueError):
        _native.cut_passage(str(folder / "b.txt"), second, [])  # no words for clause 0
    with pytest.raises(ValueError):
        _native.cut_passage(str(folder / "b.txt"), _native.SearchHit(), [["dog"]])  # no span
