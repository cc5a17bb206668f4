"""tulm.Index, the library over an index folder: writing and reading back,
BM25 on a small example computed by hand, phrases on positions, the data
underneath, folders shared with `tulm index`, check and repair, and the
refusals (library errors, never a print or an exit)."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tulm
from tulm import Index, IndexFolderError, _native
from tulm.indexing import build_index

ROOT = Path(__file__).resolve().parents[2]

# Three documents of 3, 2 and 3 words: N = 3, average length 8/3.
SMALL = {1: "cat cat dog", 2: "cat bird", 3: "dog bird fish"}


def written(path: Path, texts: dict[int, str]) -> Path:
    with Index(path, "w") as index:
        index.add_many(texts.items())
    return path


def scores(hits: list[tulm.Hit]) -> list[tuple[int, float]]:
    return [(hit.doc_id, hit.score) for hit in hits]


def test_bm25_order_and_scores_on_a_small_example_computed_by_hand(tmp_path: Path) -> None:
    index = Index(written(tmp_path / "idx", SMALL))
    # "cat": df = 2, weight = ln((3 + 1) / (2 + 0.5)) = ln 1.6 = 0.4700036.
    # Document 1: tf 2, length 3: 2 * 2.2 / (2 + 1.2 * (0.25 + 0.75 * 3 / (8/3))) = 4.4 / 3.3125 = 1.3283019.
    # Document 2: tf 1, length 2: 2.2 / (1 + 1.2 * (0.25 + 0.75 * 2 / (8/3))) = 2.2 / 1.975 = 1.1139241.
    # Scores: 0.4700036 * 1.3283019 = 0.6243067 and 0.4700036 * 1.1139241 = 0.5235483.
    assert scores(index.search("cat")) == [(1, pytest.approx(0.6243067)), (2, pytest.approx(0.5235483))]
    # b = 0: no length normalisation; k1 = 1.2: 4.4 / 3.2 = 1.375 and 2.2 / 2.2 = 1.
    assert scores(index.search("cat", b=0.0)) == [(1, pytest.approx(0.6462550)), (2, pytest.approx(0.4700036))]
    # "bird fish" needs both words: document 3 alone. "bird": df 2, "fish": df 1, weight ln(4 / 1.5) = 0.9808293;
    # length 3: each tf 1 gives 2.2 / (1 + 1.2 * 1.09375) = 2.2 / 2.3125 = 0.9513514.
    assert scores(index.search("bird fish")) == [(3, pytest.approx((0.4700036 + 0.9808293) * 0.9513514))]
    assert scores(index.search("cat", limit=1)) == [(1, pytest.approx(0.6243067))]
    index.close()


@pytest.mark.parametrize(
    ("query", "found"),
    [
        ('"see also"', [1, 3]),  # adjacent in 1 and 3
        ('"also see"', []),  # both words in 1, 2 and 3, never in this order
        ('"the cat"', [1, 2]),
        ('"cat the"', []),  # document 2 holds "the cat" and "cat the" nowhere
        ('"see also" dog', [1, 3]),
        ("see also", [1, 2, 3]),  # two words, no phrase
        ("e-mail", [4]),  # a word with a hyphen is the phrase of its words
        ('"e mail"', [4]),
    ],
)
def test_a_phrase_matches_adjacent_words_only(tmp_path: Path, query: str, found: list[int]) -> None:
    texts = {
        1: "see also: the cat and the dog",
        2: "also the cat, see the dog",
        3: "see also the dog",
        4: "send an e-mail, or mail an e-card",
    }
    with Index(written(tmp_path / "idx", texts)) as index:
        hits = index.search(query)
        assert sorted(hit.doc_id for hit in hits) == found
        for hit in hits:
            assert hit.passage is not None
            marked = [hit.passage.text[s:e] for s, e in hit.passage.spans]
            assert marked and all(tulm.corpus.query_words(m) for m in marked)


def test_writing_reading_back_and_the_data_underneath(tmp_path: Path) -> None:
    path = tmp_path / "idx"
    with Index(path, "w") as index:
        index.add(1, "The cat sat on the mat.")
        assert index.add_many((i, f"document {i} about dogs") for i in range(2, 6)) == 4
        index.commit()
        assert [h.doc_id for h in index.search("dogs")] == [2, 3, 4, 5]
        index.add(2, "now about a cat")  # replaces document 2
        assert index.remove(3) is True
        assert index.remove(99) is False
        # Until the commit, searches see the last commit, here as elsewhere.
        assert [h.doc_id for h in index.search("cat")] == [1]
        assert sorted(h.doc_id for h in index.search("dogs")) == [2, 3, 4, 5]
        index.commit()
        assert [h.doc_id for h in index.search("cat")] == [2, 1]  # as often in a shorter document
        assert sorted(h.doc_id for h in index.search("dogs")) == [4, 5]

    with Index(path) as index:
        assert index.documents == {1: None, 2: None, 4: None, 5: None}
        assert len(index) == 4
        cat = index.word_id("Cat")
        assert cat == index.word_id(["cat"]) and cat > 0
        assert index.words(cat) == ("cat",)
        assert index.word_id("unicorn") == 0 and index.words(10**6) is None
        assert [(p.doc_id, p.frequency) for p in index.postings("cat")] == [(1, 1), (2, 1)]
        assert index.postings("unicorn") == []
        terms = index.document_terms(1)
        assert sorted(p for t in terms if t.words == ("the",) for p in t.places) == [(0, 3), (15, 3)]
        assert {t.category for t in terms if t.words == ("the",)} == {1, 3}  # "The" is capitalised
        assert [t.places for t in terms if t.words == ("mat",)] == [((19, 3),)]
        assert index.document_terms(3) == []
        [hit] = index.search("mat")
        assert hit.path is None and hit.passage is not None and hit.passage.source == "index"
        assert hit.passage.marked() == "… the cat sat on the [mat] …"


def test_add_many_reads_its_iterable_as_it_goes(tmp_path: Path) -> None:
    taken = []

    def documents():  # more documents than one batch
        for i in range(1, 601):
            taken.append(i)
            yield i, f"word{i % 7} common text"

    with Index(tmp_path / "idx", "w") as index:
        assert index.add_many(documents()) == 600
    with Index(tmp_path / "idx") as index:
        assert len(index.search("common", limit=1000)) == 600
        assert len(index.search("word3", limit=1000)) == len([i for i in range(1, 601) if i % 7 == 3])


def test_a_folder_of_tulm_index_opens_and_takes_documents_and_back(tmp_path: Path) -> None:
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    (corpus / "a.txt").write_text("the cat sat on the mat\n")
    (corpus / "b.txt").write_text("a dog and a cat\n")
    build_index(corpus, tmp_path / "idx")
    with Index(tmp_path / "idx") as index:
        [hit] = index.search("dog")
        assert hit.path == "b.txt" and hit.passage is not None and hit.passage.source == "file"
        assert hit.passage.marked() == "a [dog] and a cat"
    with Index(tmp_path / "idx", "w") as index:
        index.add(10, "a cat of the library")
    with Index(tmp_path / "idx", "w") as index:  # a second commit: appended to the commit log
        index.add(1, "a.txt replaced by the library")
        index.remove(2)
    with Index(tmp_path / "idx") as index:
        assert index.documents == {1: None, 10: None}  # the library gave document 1 no file
        assert index.search("sat") == [] and [h.doc_id for h in index.search("replaced")] == [1]
    with Index(tmp_path / "idx", "w") as index:
        index.add(1, "the cat sat on the mat", "a.txt")
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, "-m", "tulm", "search", str(tmp_path / "idx"), "cat", "--json"],
                          capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert sorted((r["ident"], r["path"]) for r in json.loads(proc.stdout)["results"]) == [
        (1, "a.txt"), (10, None)]
    # `tulm index` brings the folder back to its corpus: the library's document leaves,
    # and a new file takes an identifier after it.
    (corpus / "c.txt").write_text("one more cat\n")
    build_index(corpus, tmp_path / "idx")
    # The files whose documents the library changed are read again: a.txt
    # keeps its identifier, b.txt (its document removed) takes a new one.
    with Index(tmp_path / "idx") as index:
        assert index.documents == {1: "a.txt", 11: "b.txt", 12: "c.txt"}
        assert sorted(h.doc_id for h in index.search("cat")) == [1, 11, 12]
        assert index.search("replaced") == []


def test_with_blocks_close_and_keep_what_was_added(tmp_path: Path) -> None:
    path = tmp_path / "idx"
    with pytest.raises(KeyError):
        with Index(path, "w") as index:
            index.add(1, "kept before the error")
            raise KeyError("inside")
    assert index.closed
    with Index(path) as reader:
        assert [h.doc_id for h in reader.search("kept")] == [1]
    for call in (lambda: reader.search("kept"), lambda: reader.word_id("kept"), lambda: len(reader),
                 reader.__enter__, lambda: index.add(2, "x"), index.commit):
        with pytest.raises(ValueError, match="I/O operation on closed Index"):
            call()
    reader.close()  # again: nothing


def test_refusals(tmp_path: Path) -> None:
    path = written(tmp_path / "idx", SMALL)
    (tmp_path / "file.txt").write_text("text\n")
    reader = Index(path)
    writer = Index(path, "w")
    cases = [
        (lambda: Index(tmp_path / "missing"), IndexFolderError, "index folder not found"),
        (lambda: Index(tmp_path / "file.txt"), IndexFolderError, "is a file, not an index folder"),
        (lambda: Index(path, "a"), ValueError, "mode must be 'r' or 'w'"),
        (lambda: Index(path, "w"), IndexFolderError, "another writer"),
        (lambda: reader.add(4, "x"), ValueError, "open it with mode 'w'"),
        (lambda: reader.search("cat", limit=0), ValueError, "limit must be an integer of at least 1"),
        (lambda: reader.search("!!!"), ValueError, "no word in the search term '!!!'"),
        (lambda: reader.search("  "), ValueError, "no word to search"),
        (lambda: reader.search("cat", k1=-1), ValueError, "k1 must be a finite number"),
        (lambda: reader.document_terms(0), ValueError, "out of range"),
        (lambda: writer.add(2**32, "x"), ValueError, "out of range"),
        (lambda: writer.add("7", "x"), ValueError, "is an int"),
        (lambda: writer.add(7, b"bytes"), ValueError, "is a str"),
        (lambda: writer.add(7, "nul\0"), ValueError, "NUL"),
        (lambda: writer.add(7, "lone \ud800"), ValueError, "document 7: a lone surrogate"),
        (lambda: reader.postings(-1), ValueError, "out of range"),
        (lambda: reader.postings(2**32), ValueError, "out of range"),
        (lambda: reader.postings(True), TypeError, "not a bool"),
        (lambda: reader.word_id([1]), TypeError, "list of its words"),
        (lambda: reader.search("cat", k1="x"), TypeError, "k1 must be a number"),
        (lambda: reader.search("cat", limit=10**23), ValueError, "at most"),
        (lambda: Index(tmp_path / "other", "w", threads=10**6), ValueError, "threads must be from 0 to"),
        (lambda: Index(tmp_path / "other", "w", memory_budget=-1), ValueError, "at least 1 MiB"),
        (lambda: Index(tmp_path / "other", "w", memory_budget=1 << 60), ValueError, "more than the"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind, match=message):
            call()
    assert issubclass(IndexFolderError, tulm.TulmError)
    writer.close()
    reader.close()


class _Number:
    """An integer type of another library (as numpy's): taken through operator.index."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


@pytest.mark.parametrize("bad, message", [
    ((0, "x"), "out of range"),
    ((2**32, "x"), "out of range"),
    ((2**70, "x"), "out of range"),
    ((True, "x"), "not bool"),
    ((4.0, "x"), "is an int"),
    ((4, "nul\0 inside"), "document 4: a NUL character"),
    ((4, "lone \udc80"), "document 4: a lone surrogate"),
    ((4, "é" * (tulm.index.MAX_TEXT_BYTES // 2 + 1)), "document 4: .* bytes, more than the"),
    ((4, b"bytes"), "is a str"),
    ((4,), "not 1 items"),
])
def test_add_many_refuses_a_document_by_name_and_keeps_those_before(tmp_path: Path, bad: tuple, message: str) -> None:
    """Pairs of an int and a str are checked without Python work per document;
    a refused one, whatever its kind, is named, and ends the call with the
    documents before it pending."""
    path = tmp_path / "idx"
    with Index(path, "w") as writer:
        with pytest.raises(ValueError, match=message):
            writer.add_many([(1, "first été"), (_Number(2), "second"), (3, "third", "/some/file"), bad, (5, "never")])
    with Index(path) as reader:
        assert sorted(reader.documents) == [1, 2, 3]
        assert [h.doc_id for h in reader.search("été")] == [1]
        assert reader.documents[3] == "/some/file"


def test_check_names_the_file_that_does_not_belong_and_repair(tmp_path: Path) -> None:
    path = written(tmp_path / "idx", SMALL)
    other = written(tmp_path / "other", {1: "zebra"})
    assert Index.check(path) == []
    shutil.copy(other / "tulm.tulmtermindex", path / "tulm.tulmtermindex")
    [problem] = Index.check(path)
    assert problem.startswith("tulm.tulmtermindex carries identification") and "does not belong" in problem
    (path / "tulm.tulmlocalindex").write_bytes(b"\x08\0\0\0/" + b"\xff" * 40)
    assert any(p.startswith("tulm.tulmlocalindex: the local index does not analyse") for p in Index.check(path))
    assert Index.check(tmp_path / "missing") == [f"{tmp_path / 'missing'}: no index folder there"]

    fresh = written(tmp_path / "fresh", SMALL)
    assert Index.repair(fresh) == 0
    (fresh / "tulm.tulmretrolexicon").unlink()
    assert Index.repair(fresh) > 0
    assert Index.check(fresh) == []
    with Index(fresh) as index:
        assert index.words(index.word_id("bird")) == ("bird",)


def test_the_searcher_reads_the_stored_lengths(tmp_path: Path) -> None:
    path = written(tmp_path / "idx", SMALL)
    base, documents = str(path / "tulm"), list(SMALL)
    query = tulm.SearchQuery()
    with tulm.Searcher(base, documents) as stored:
        query.add_term(stored.word_id(["cat"]))
        assert stored.stored_lengths is True
        with_file = [(h.document, h.score) for h in stored.search(query).hits]
    (path / "tulm.doclengths").rename(tmp_path / "aside")
    with tulm.Searcher(base, documents) as counted:
        assert counted.stored_lengths is False
        assert [(h.document, pytest.approx(h.score)) for h in counted.search(query).hits] == with_file
    # A lengths file of another state is not used either.
    shutil.copy(written(tmp_path / "other", {1: "zebra"}) / "tulm.doclengths", path / "tulm.doclengths")
    with tulm.Searcher(base, documents) as other:
        assert other.stored_lengths is False


def test_example_script_builds_and_searches_a_folder(tmp_path: Path) -> None:
    corpus = tmp_path / "notes"
    corpus.mkdir()
    (corpus / "one.txt").write_text("Indexes map words to documents.\n")
    (corpus / "two.txt").write_text("A phrase query checks positions: words must be adjacent.\n")
    proc = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "index_a_folder.py"), str(corpus), str(tmp_path / "idx"),
         '"words must"'],
        capture_output=True, text=True, timeout=60, env=dict(os.environ),
    )
    assert proc.returncode == 0, proc.stderr
    assert "indexed 2 files" in proc.stdout
    [first, hit] = proc.stdout.splitlines()
    assert hit.endswith("two.txt: A phrase query checks positions: [words must] be adjacent.")


def test_a_reader_parses_the_sidecar_only_as_far_as_it_needs(tmp_path: Path) -> None:
    """Readers stop after the members they use (written first); the bookkeeping
    of re-runs after them is parsed by `tulm index` alone (a library writer
    reads the state before the table, and the table when it rewrites it)."""
    path = written(tmp_path / "idx", SMALL)
    sidecar = path / "docs.json"
    text = sidecar.read_text()
    head, files = text.split(',"files":')
    cases = [
        ("members in another order", json.dumps(dict(reversed(json.loads(text).items()))), True),
        ("the bookkeeping damaged", head + ',"files":{"x": [', True),
        ("the documents damaged", text.replace('"documents":{', '"documents":{,'), None),
    ]
    for name, content, writer_opens in cases:
        sidecar.write_text(content)
        if writer_opens is None:
            # Opening reads the state before the table; the table, when read.
            with Index(path) as index, pytest.raises(IndexFolderError, match="cannot read the sidecar"):
                index.documents
            continue
        with Index(path) as index:
            assert [h.doc_id for h in index.search("cat")] == [1, 2], name
            assert index.documents == {1: None, 2: None, 3: None}, name
        if writer_opens:
            Index(path, "w").close()
        else:
            with pytest.raises(IndexFolderError, match="cannot read the sidecar"):
                Index(path, "w")


def test_threads_sharing_one_index_take_turns(tmp_path: Path) -> None:
    """One writer object fed by four threads, one reader object searched by
    four threads while it commits: every call completes, every search sees
    a whole commit, and every document arrives."""
    import threading

    path = tmp_path / "idx"
    writer = Index(path, "w")
    writer.add(1, "seed words")
    writer.commit()
    reader = Index(path)
    errors: list[BaseException] = []
    seen: list[int] = []

    def add(start: int) -> None:
        try:
            for n in range(start, start + 200):
                writer.add(n, f"shared words {n}")
                if n % 50 == 0:
                    writer.commit()
        except BaseException as error:  # reported below
            errors.append(error)

    def search() -> None:
        try:
            for _ in range(100):
                result = reader.query("words", limit=1000)
                assert len(result.hits) == result.total == result.documents
                seen.append(result.documents)
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=add, args=(s,)) for s in (2, 202, 402, 602)]
    threads += [threading.Thread(target=search) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    writer.close()
    assert errors == []
    assert len(reader) == 801 and len(reader.search("shared", limit=1000)) == 800
    assert len(seen) == 400
    reader.close()


def test_the_largest_document_identifier_costs_what_a_document_costs(tmp_path: Path) -> None:
    # Identifiers are the user's (hashes, database keys): one at the top of
    # the range must not make a file, or the memory of a search, as large as
    # the range below it.
    big = 4294967294
    path = tmp_path / "idx"
    lengths_file = path / "tulm.doclengths"
    with Index(path, "w") as index:
        index.add(big, "one small document")
        index.add_many({1: "another small document", 7: "a third text"}.items())
        index.commit()
        assert lengths_file.stat().st_size < 4096 and lengths_file.read_bytes()[1] == 2
        assert [hit.doc_id for hit in index.search("one")] == [big]
        assert sorted(hit.doc_id for hit in index.search("small document")) == [1, big]
        assert index.search('"one small"')[0].doc_id == big
        index.add(big, "one changed text")
    with Index(path) as reader:
        assert [hit.doc_id for hit in reader.search("small")] == [1]
        assert [hit.doc_id for hit in reader.search("changed")] == [big]
        assert sorted(reader.documents) == [1, 7, big]
    lengths = _native.DocumentLengths(str(lengths_file))
    assert [lengths.length(i) for i in (1, 7, big, big - 1)] == [3, 3, 3, None]
    with Index(path, "w") as index:
        assert index.remove(big)
    with Index(path) as reader:
        assert reader.search("changed") == [] and sorted(reader.documents) == [1, 7]
    assert lengths_file.stat().st_size < 4096
    assert sum(f.stat().st_size for f in path.rglob("*") if f.is_file()) < 1 << 20
    # No identifier is left above it: a new file of `tulm index` is refused
    # before anything is written, and the folder stays as it was.
    with Index(path, "w") as index:
        index.add(big, "the last one again")
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    (corpus / "a.txt").write_text("a new file\n")
    with pytest.raises(IndexFolderError, match="no document identifier left"):
        build_index(corpus, path)
    with Index(path) as reader:
        assert [hit.doc_id for hit in reader.search("again")] == [big]
