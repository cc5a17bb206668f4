"""The query language: its parse trees and the errors that say where, the
documents each operator matches on a small index against a brute-force
reading of the texts, exact counts, the top-k ranking against exhaustive
scoring, searches without passages, and sharded searches hit for hit against
one index."""

from __future__ import annotations

import json
import math
import random
from pathlib import Path
from typing import Any

import pytest

import tulm
from tulm import _native, sharding
from tulm.cli.main import main
from tulm.indexing import IndexOptions, build_index
from tulm.sharding import ShardedIndex, build_sharded

# ------------------------------------------------------------------ grammar


@pytest.mark.parametrize(
    "query,all_tree,any_tree",
    [
        ("cat", "cat", "cat"),
        ("cat dog", "AND(cat, dog)", "OR(cat, dog)"),
        ("cat OR dog", "OR(cat, dog)", "OR(cat, dog)"),
        ("cat AND dog", "AND(cat, dog)", "AND(cat, dog)"),
        ("cat dog OR fish", "OR(AND(cat, dog), fish)", "OR(cat, dog, fish)"),
        ("a b AND c", "AND(a, b, c)", "AND(OR(a, b), c)"),
        ("(a OR b) c", "AND(OR(a, b), c)", "OR(a, b, c)"),
        ('"see also" -dog', 'AND("see also", NOT(dog))', 'AND("see also", NOT(dog))'),
        ("a b -c NOT d", "AND(a, b, NOT(c), NOT(d))", "AND(OR(a, b), NOT(c), NOT(d))"),
        ("NEAR(exit status, 3)", "NEAR(exit status, 3)", "NEAR(exit status, 3)"),
        ("NEAR(exit status)", "NEAR(exit status, 10)", "NEAR(exit status, 10)"),
        ('"exit status"~2 code', "AND(NEAR(exit status, 2), code)", "OR(NEAR(exit status, 2), code)"),
        ("Default*", "default*", "default*"),
        ("e-mail x86-64", 'AND("e mail", "x86 64")', 'OR("e mail", "x86 64")'),
        ("f(x) y", 'AND("f x", y)', 'OR("f x", y)'),
        (r"\-cat --dog", "AND(cat, dog)", "OR(cat, dog)"),  # an escaped - and a double one are words
        ("cat - dog !!!", "AND(cat, dog)", "OR(cat, dog)"),  # parts without a word are left out
        ("or and not", "AND(or, and, not)", "OR(or, and, not)"),  # operators in capitals only
        ('"cat"', "cat", "cat"),
        ("(((cat)))", "cat", "cat"),
    ],
)
def test_parse_trees(query: str, all_tree: str, any_tree: str) -> None:
    assert _native.parse_query(query).render() == all_tree
    assert _native.parse_query(query, "any").render() == any_tree


@pytest.mark.parametrize(
    "query,message,position",
    [
        ('cat "dog', "unmatched quote", 4),
        ("(cat dog", "unmatched opening parenthesis", 0),
        ("cat dog)", "unmatched closing parenthesis", 7),
        ("cat NOT", "NOT has nothing to negate", 4),
        ("NOT", "NOT has nothing to negate", 0),
        ("-cat -dog", "the query only excludes", 0),
        ("cat OR -dog", "an alternative of OR only excludes", 7),
        ("OR cat", "OR has nothing before it", 0),
        ("cat AND", "AND has nothing after it", 4),
        ("* cat", "a prefix needs at least one letter or digit", 0),
        ("cat e-ma*", "a prefix is one word", 4),
        ("NEAR(cat, 3)", "NEAR needs at least two words", 0),
        ("NEAR(cat dog, x)", "NEAR needs a whole number", 13),
        ("NEAR(cat dog, 3", "NEAR( is not closed", 0),
        ('"cat dog"~x', "~ after a phrase needs a whole number", 9),
        ("cat -(-dog)", "excludes an exclusion", 4),
        ("é (", "unmatched opening parenthesis", 2),  # positions in characters, not bytes
        ("   ", "no word to search", 0),
        ("!!!", "no word in the search term '!!!'", 0),
    ],
)
def test_what_a_query_cannot_mean_is_an_error_saying_where(query: str, message: str, position: int) -> None:
    with pytest.raises(ValueError) as raised:
        _native.parse_query(query)
    assert message in str(raised.value)
    if "no word" not in message:
        assert f"at character {position}" in str(raised.value)


# ------------------------------------------------------------------ a small index and its brute force

VOCABULARY = ["exit", "status", "code", "see", "also", "the", "master", "file", "files", "filter", "cat", "dog"]


def random_texts(count: int, seed: int) -> dict[int, str]:
    rng = random.Random(seed)
    weights = [1 / (rank + 1) for rank in range(len(VOCABULARY))]
    return {doc: " ".join(rng.choices(VOCABULARY, weights, k=rng.randint(3, 40))) for doc in range(1, count + 1)}


def make_index(folder: Path, texts: dict[int, str]) -> Path:
    with tulm.Index(folder, "w") as index:
        index.add_many(texts.items())
    return folder


def near(words: list[str], wanted: list[str], distance: int) -> bool:
    """Whether a span of ``words`` holds every word wanted (as often as listed) with at most ``distance`` others."""
    for start in range(len(words)):
        need = list(wanted)
        for end in range(start, len(words)):
            if words[end] in need:
                need.remove(words[end])
            if not need:
                if end - start + 1 - len(wanted) <= distance:
                    return True
                break
    return False


def holds(node: _native.QueryNode, words: list[str]) -> bool:
    """The query tree read on a document's words, as the index should read it."""
    kind = node.kind
    if kind == "and":
        return all(holds(c, words) for c in node.children)
    if kind == "or":
        return any(holds(c, words) for c in node.children)
    if kind == "not":
        return not holds(node.children[0], words)
    if kind == "prefix":
        return any(w.startswith(node.words[0]) for w in words)
    wanted = list(node.words)
    if kind == "near":
        return near(words, wanted, node.distance)
    n = len(wanted)
    return any(words[i : i + n] == wanted for i in range(len(words) - n + 1))


def matching(texts: dict[int, str], query: str, match: str = "all") -> set[int]:
    tree = _native.parse_query(query, match)
    return {doc for doc, text in texts.items() if holds(tree, _native.Tokeniser.words(text))}


QUERIES = [
    "exit", "exit status", '"exit status"', "exit OR status", "exit -status", "exit NOT status",
    '"see also" -cat', '-"see also" cat', "NEAR(exit code, 0)", "NEAR(exit code, 2)", '"code exit"~1',
    "fil*", "fil* -files", "(cat OR dog) AND NOT (see also)", '"the master" OR "master the"',
    "master the dog", "cat dog -\"cat dog\"", "NEAR(the the, 1)", '"the the"', "zebra OR cat", "zebra",
    "exit AND (status OR code) -\"exit status\"", 'fil* "see also"~3',
]


@pytest.fixture(scope="module")
def small(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, dict[int, str]]:
    texts = random_texts(120, seed=3)
    return make_index(tmp_path_factory.mktemp("small") / "idx", texts), texts


@pytest.mark.parametrize("match", ["all", "any"])
@pytest.mark.parametrize("query", QUERIES)
def test_documents_matched_and_counted_as_the_texts_say(small: tuple[Path, dict[int, str]], query: str,
                                                        match: str) -> None:
    folder, texts = small
    expected = matching(texts, query, match)
    with tulm.Index(folder) as index:
        found = index.query(query, 200, match=match, passages=False)
        assert {h.doc_id for h in found.hits} == expected
        assert index.count(query, match) == len(expected)
        counted = index.query(query, 1, match=match, count=True)
        assert (counted.total, counted.exact) == (len(expected), True)
        if found.exact:
            assert found.total == len(expected)
        else:
            assert found.total >= len(expected)


def bm25(texts: dict[int, str], words: list[str], k1: float = 1.2, b: float = 0.75,
         floor: float | None = None) -> dict[int, float]:
    """The BM25 score, over the words each document holds, of every document holding one of them;
    with a floor, the classic idf floored there."""
    split = {d: _native.Tokeniser.words(t) for d, t in texts.items()}
    average = sum(len(w) for w in split.values()) / len(split)
    df = {w: sum(1 for s in split.values() if w in s) for w in words}
    n = len(split)
    idf = {w: math.log((n + 1) / (df[w] + 0.5)) if floor is None else max(floor, math.log((n - df[w] + 0.5) / (df[w] + 0.5)))
           for w in words}
    out = {}
    for d, s in split.items():
        parts = [(w, s.count(w)) for w in words if w in s]
        if parts:
            norm = k1 * (1 - b + b * len(s) / average)
            out[d] = sum(idf[w] * c * (k1 + 1) / (c + norm) for w, c in parts)
    return out


@pytest.mark.parametrize("floor", [None, 0.0, 0.1])
def test_any_ranks_by_bm25_over_the_words_each_document_holds(small: tuple[Path, dict[int, str]],
                                                              floor: float | None) -> None:
    folder, texts = small
    words = ["exit", "status", "master", "zebra", "dog", "the"]  # "the" is in more than half the documents
    expected = bm25(texts, words, floor=floor)
    order = sorted(expected, key=lambda d: (-expected[d], d))[:15]
    with tulm.Index(folder) as index:
        hits = index.search(" ".join(words), 15, match="any", idf_floor=floor)
    assert [h.doc_id for h in hits] == order
    assert [h.score for h in hits] == pytest.approx([expected[d] for d in order], rel=1e-12)


def test_an_idf_floor_is_refused_out_of_range(small: tuple[Path, dict[int, str]]) -> None:
    folder, _ = small
    with tulm.Index(folder) as index:
        for floor, error in ((-1.0, ValueError), (math.inf, ValueError), ("0", TypeError)):
            with pytest.raises(error):
                index.search("exit", idf_floor=floor)  # type: ignore[arg-type]
    assert repr(_native.Scoring.bm25().with_idf_floor(0.25)) == "Scoring.bm25(k1=1.2, b=0.75, idf_floor=0.25)"


def test_plain_queries_rank_as_before_in_match_all(small: tuple[Path, dict[int, str]]) -> None:
    """Words and phrases keep their scores: those of the documents holding them all."""
    folder, texts = small
    expected = bm25(texts, ["exit", "status"])
    both = {d: s for d, s in expected.items() if {"exit", "status"} <= set(_native.Tokeniser.words(texts[d]))}
    order = sorted(both, key=lambda d: (-both[d], d))
    with tulm.Index(folder) as index:
        hits = index.search("exit status", 200)
    assert [h.doc_id for h in hits] == order
    assert [h.score for h in hits] == pytest.approx([both[d] for d in order], rel=1e-12)


# ------------------------------------------------------------------ top-k ranking against exhaustive scoring

PRUNED = ["exit status code see also", "the master file files filter cat dog", "fil*", "exit OR cat OR dog",
          "exit status -cat", "see also the master", "code", "zebra exit"]


@pytest.mark.parametrize("limit", [1, 3, 10, 50])
@pytest.mark.parametrize("query", PRUNED)
def test_top_k_ranking_equals_exhaustive_scoring(small: tuple[Path, dict[int, str]], query: str, limit: int) -> None:
    folder, texts = small
    searcher = _native.Searcher(str(folder / "tulm"), list(texts))
    with searcher:
        for scoring in (_native.Scoring.bm25(), _native.Scoring.bm25(2.0, 0.3),
                        _native.Scoring.bm25().with_idf_floor(0.0)):
            plan = _native.prepare_query(searcher, query, "any")
            pruned = searcher.search(plan.query, limit, scoring, False)
            full = searcher.search(plan.query, limit, scoring, False, True)
            assert [(h.document, h.score) for h in pruned.hits] == [(h.document, h.score) for h in full.hits]


# ------------------------------------------------------------------ without passages, JSON, the command

def test_passages_false_gives_the_same_hits_without_passages(small: tuple[Path, dict[int, str]]) -> None:
    folder, _ = small
    with tulm.Index(folder) as index:
        for query in ("exit status", '"see also"', "exit OR cat"):
            with_passages = index.search(query, 10, match="any")
            without = index.search(query, 10, match="any", passages=False)
            assert [(h.doc_id, h.score) for h in without] == [(h.doc_id, h.score) for h in with_passages]
            assert all(h.passage is None for h in without)
            assert all(h.passage is not None for h in with_passages)


def test_the_command_takes_any_count_and_gives_spans_as_offsets(small: tuple[Path, dict[int, str]],
                                                               capsys: pytest.CaptureFixture[str]) -> None:
    folder, texts = small
    assert main(["search", str(folder), "exit", "zebra", "--any", "--json", "--count"]) == 0
    result = json.loads(capsys.readouterr().out)
    assert result["match"] == "any" and result["total_exact"] is True
    assert result["total"] == len(matching(texts, "exit zebra", "any"))
    for hit in result["results"]:
        text = hit["passage_text"]
        assert hit["passage_spans"]
        assert all(text[s:e].lower() == "exit" for s, e in hit["passage_spans"])
    assert main(["search", str(folder), '"see also"', "--json"]) == 0
    result = json.loads(capsys.readouterr().out)
    assert result["total_exact"] is False  # the phrase checked only as far as the hits needed
    assert main(["search", str(folder), "exit", "OR", "(cat"]) == 1
    assert "unmatched opening parenthesis at character 8" in capsys.readouterr().err


# ------------------------------------------------------------------ sharded, hit for hit

def write_corpus(root: Path, texts: dict[int, str]) -> Path:
    root.mkdir(parents=True)
    for doc, text in texts.items():
        (root / f"t{doc:04d}.txt").write_text(text + "\n")
    return root


SHARDED = ['"master the"', '"the master"', "NEAR(exit code, 1)", '"see also"~2 -cat', "exit -status",
           "cat OR dog", "master OR the OR file", "fil* -\"the file\"", "exit status code"]


@pytest.fixture(scope="module")
def shards(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Path]:
    root = tmp_path_factory.mktemp("sharded")
    corpus = write_corpus(root / "corpus", random_texts(150, seed=11))
    options = IndexOptions(threads=1, min_count=1000)  # no collocations: the same words in every shard
    build_index(corpus, root / "one", options)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(sharding, "dask_available", lambda: False)
        build_sharded(corpus, root / "three", 3, options)
    return root / "one", root / "three"


@pytest.mark.parametrize("match", ["all", "any"])
@pytest.mark.parametrize("query", SHARDED)
def test_three_shards_give_the_hits_of_one_index(shards: tuple[Path, Path], query: str, match: str) -> None:
    one, three = shards
    with tulm.Index(one) as reference, ShardedIndex(three) as sharded:
        for limit, floor in ((1, None), (4, None), (7, 0.0), (30, None)):
            expected = reference.query(query, limit, match=match, count=True, idf_floor=floor)
            found = sharded.query(query, limit, match=match, count=True, idf_floor=floor)
            assert [h.doc_id for h in found.hits] == [h.doc_id for h in expected.hits], (query, limit)
            assert [h.score for h in found.hits] == pytest.approx([h.score for h in expected.hits], abs=1e-9, rel=0)
            assert [(h.frequencies, h.passage) for h in found.hits] == [(h.frequencies, h.passage) for h in expected.hits]
            assert (found.total, found.exact) == (expected.total, True)
            assert [(c.text, c.kind, c.documents) for c in found.clauses] == \
                [(c.text, c.kind, c.documents) for c in expected.clauses]
            assert len(found.hits) == min(limit, expected.total)
            ranked = sharded.search(query, limit, match=match, passages=False, idf_floor=floor)  # top k, no count
            assert [(h.doc_id, h.passage) for h in ranked] == [(h.doc_id, None) for h in expected.hits]


def test_a_frequent_phrase_on_three_shards_fills_its_limit(shards: tuple[Path, Path]) -> None:
    """The shards' candidates were cut to the limit before the phrase filter: 4 hits instead of 7."""
    one, three = shards
    with tulm.Index(one) as reference, ShardedIndex(three) as sharded:
        total = reference.count('"master the"')
        assert total >= 7
        for limit in (3, 5, 7):
            assert len(sharded.search('"master the"', limit)) == limit


def test_a_prefix_past_its_bound_is_refused(tmp_path: Path) -> None:
    texts: dict[Any, str] = {i + 1: f"word{i:04d}" for i in range(_native.MAX_EXPANSION + 1)}
    folder = make_index(tmp_path / "idx", texts)
    with tulm.Index(folder) as index:
        with pytest.raises(ValueError, match="stands for more than 512 words"):
            index.search("word*")
        assert len(index.search("word000*", 20)) == 10


def test_the_shards_searched_on_a_dask_cluster_give_the_hits_of_one_index(shards: tuple[Path, Path]) -> None:
    distributed = pytest.importorskip("distributed")
    one, three = shards
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")
    try:
        with tulm.Index(one) as reference, ShardedIndex(three, scheduler=cluster.scheduler_address) as sharded:
            for query, match in (('"master the" -cat', "all"), ("exit OR NEAR(see also, 1)", "all"), ("fil* dog", "any")):
                expected = reference.query(query, 7, match=match, count=True)
                found = sharded.query(query, 7, match=match, count=True)
                assert [(h.doc_id, h.passage) for h in found.hits] == [(h.doc_id, h.passage) for h in expected.hits]
                assert [h.score for h in found.hits] == pytest.approx([h.score for h in expected.hits], abs=1e-9)
                assert found.total == expected.total
    finally:
        cluster.close()
