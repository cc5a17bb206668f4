"""The `tulm` command end to end, each run in a process of its own.

Every command runs as `python -m tulm` in a subprocess with this process's
environment (the native library replaces the SIGINT handler of any process
that opens an index, so the test process itself opens none). The indexes are
read back in yet another process by a small dumper, and compared with a
plain-Python computation of the same postings and positions.
"""

from __future__ import annotations

import json
import math
import os
import re
import shutil
import subprocess
import sys
import tomllib
from collections import defaultdict
from pathlib import Path

import pytest

from tulm import Index
from tulm._native import Identification, TulmLocalIndex


ROOT = Path(__file__).resolve().parents[2]
EXTENSIONS = (".tulmlexiconindex", ".tulmretrolexicon", ".tulmtermindex", ".tulmlocalindex")


def tulm(*args: object, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "tulm", *map(str, args)],
        capture_output=True, text=True, timeout=timeout, env=dict(os.environ),
    )


def ok(*args: object) -> str:
    proc = tulm(*args)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr
    return proc.stdout


# Reads an index folder through the library in a fresh process: every term
# with its postings, every document with its terms and places, documents
# named by their paths (docs.json maps identifiers to paths).
DUMPER = r"""
import json, sys, tulm
folder = sys.argv[1]
base = folder + "/tulm"
paths = {int(k): v for k, v in json.load(open(folder + "/docs.json"))["documents"].items()}
lex = tulm.TulmLexiconIndex(base, False, True)
ident = lex.get_identification()
terms = tulm.TulmTermIndex(base, False, ident, 2)
local = tulm.TulmLocalIndex(base, False, ident)
lengths = tulm.DocumentLengths(base + ".doclengths")
name = lambda i: " ".join(lex.get_components(i))
ids, postings, places, records, words = {}, {}, {}, {}, {}
for i in range(1, ident.lexicon_words_nb + 1):
    ids[name(i)] = i
    groups = terms.get_term_def(i)
    if groups is not None:
        postings[name(i)] = [[g.cg, g.frequency, {paths[d.ident]: d.frequency for d in g.documents}] for g in groups]
for doc, path in paths.items():
    found = local.get_local_def(doc)
    words[path] = lengths.length(doc)
    if found is not None:
        places[path] = sorted([name(r.term), r.cg, l.position, l.length] for r in found for l in r.localisation)
        records[path] = [[name(r.term), r.cg, len(r.localisation)] for r in found]
print(json.dumps({
    "identification": [ident.lexicon_words_nb, ident.lexicon_time],
    "ids": ids, "postings": postings, "places": places, "records": records, "documents": paths,
    "doc_count": local.get_doc_count(), "specifics": terms.get_specific_words(), "words": words,
    "average_length": lengths.average_length, "lengths_identification": [lengths.identification.lexicon_words_nb,
                                                                        lengths.identification.lexicon_time],
}))
"""


def dump(folder: Path) -> dict:
    proc = subprocess.run(
        [sys.executable, "-c", DUMPER, str(folder)],
        capture_output=True, text=True, timeout=60, env=dict(os.environ),
    )
    assert proc.returncode == 0, proc.stderr
    found = json.loads(proc.stdout)
    found["documents"] = {int(k): v for k, v in found["documents"].items()}
    return found


def answers(found: dict) -> dict:
    """What searches can see, whatever the document identifiers."""
    return {k: found[k] for k in ("postings", "places", "records", "doc_count", "specifics", "words")}


# ------------------------------------------------------------------ corpus

# Texts whose words are separated by single spaces or line breaks, with
# capitalised words adjacent only in "Ada Lovelace": the reference below
# tokenises them with str.split.
CORPUS = {
    "a.txt": "the cat sat on the mat\nthe cat ate 42 fish\n",
    "b.txt": "Ada Lovelace wrote the first program\nthe program computed 42 numbers with a list comprehension\n",
    "sub/c.txt": "a cat and a dog met Ada Lovelace in a list comprehension about the cat\n",
    "d.txt": "Cat " + "dog " * 300 + "x" * 300 + " end\n",  # 300 dogs: two records; a word too long
}
COMPOUNDS = {("ada", "lovelace"), ("list", "comprehension")}  # a capitalised run, and one of the user's list


def write_corpus(folder: Path, texts: dict[str, str]) -> None:
    for rel, text in texts.items():
        (folder / rel).parent.mkdir(parents=True, exist_ok=True)
        (folder / rel).write_text(text, encoding="utf-8")


@pytest.fixture
def corpus(tmp_path: Path) -> Path:
    folder = tmp_path / "corpus"
    write_corpus(folder, CORPUS)
    (folder / ".hidden.txt").write_text("secret words\n")
    (folder / "image.bin").write_bytes(b"\x89PNG\0\0binary")
    return folder


@pytest.fixture
def compounds(tmp_path: Path) -> Path:
    """The user's list: the folder keeps it for the runs that do not name it."""
    path = tmp_path / "compounds.txt"
    path.write_text("# compound words\nlist comprehension\n\n")
    return path


def category(word: str) -> int:
    return 2 if word.isdigit() else 3 if word[0].isupper() else 1


def reference(texts: dict[str, str]) -> tuple[dict, dict, dict[str, int]]:
    """Postings, places and lengths computed with plain Python, by word text and path."""
    postings: dict = defaultdict(lambda: defaultdict(lambda: defaultdict(int)))
    places: dict = defaultdict(list)
    words: dict[str, int] = {}
    for path in sorted(texts):
        text = texts[path]
        tokens = [(m.group(), m.start()) for m in re.finditer(r"\S+", text) if len(m.group()) <= 254]
        found = [(w.lower(), category(w), p, len(w)) for w, p in tokens]
        words[path] = len(found)
        for (w1, p1), (w2, p2) in zip(tokens, tokens[1:]):
            if (w1.lower(), w2.lower()) in COMPOUNDS and p2 == p1 + len(w1) + 1:
                found.append((f"{w1.lower()} {w2.lower()}", category(w1), p1, p2 + len(w2) - p1))
        for term, cg, position, length in found:
            postings[term][cg][path] += 1
            places[path].append([term, cg, position, length])
    as_lists = {
        term: [[cg, sum(docs.values()), dict(docs)] for cg, docs in sorted(groups.items())]
        for term, groups in postings.items()
    }
    return as_lists, {path: sorted(p) for path, p in places.items()}, words


def expected_ranking(texts: dict[str, str], query: list[str]) -> list[tuple[str, float]]:
    """BM25 (k1 1.2, b 0.75) over the words of the query; an argument of several
    words is a phrase, which must occur as it is written."""
    postings, _, lengths = reference(texts)
    paths = sorted(texts)
    average = sum(lengths.values()) / len(paths)
    words = list(dict.fromkeys(w for q in query for w in q.split()))
    tf = {w: {d: sum(g[2].get(d, 0) for g in postings.get(w, [])) for d in paths} for w in words}
    df = {w: sum(1 for f in tf[w].values() if f) for w in words}
    holding = [d for d in paths if all(tf[w][d] for w in words)
               and all(re.search(r"\b" + r"\s+".join(q.split()) + r"\b", texts[d].lower()) for q in query)]
    scores = {
        d: sum(math.log((len(paths) + 1) / (df[w] + 0.5)) * tf[w][d] * 2.2
               / (tf[w][d] + 1.2 * (0.25 + 0.75 * lengths[d] / average)) for w in words)
        for d in holding
    }
    return [(d, scores[d]) for d in sorted(holding, key=lambda d: (-scores[d], paths.index(d)))]


# ------------------------------------------------------------------ tests


def test_index_matches_plain_python_postings_in_another_process(corpus: Path, compounds: Path, tmp_path: Path) -> None:
    out = ok("index", corpus, "--out", tmp_path / "idx", "--compounds", compounds)
    assert "indexed 4 documents" in out and "1 binary skipped" in out

    found = dump(tmp_path / "idx")
    postings, places, words = reference(CORPUS)
    assert found["postings"] == postings
    assert found["places"] == places
    assert found["words"] == words
    assert found["average_length"] == pytest.approx(sum(words.values()) / 4)
    assert found["doc_count"] == 4
    assert found["specifics"] == [4, sum(len(p) for p in places.values())]
    # 300 occurrences of "dog" in one document: records of at most 255 places.
    assert [r for r in found["records"]["d.txt"] if r[0] == "dog"] == [["dog", 1, 255], ["dog", 1, 45]]
    sidecar = json.loads((tmp_path / "idx" / "docs.json").read_text())
    # Identifiers in path order at the first run; the binary file takes none.
    assert sidecar["documents"] == {"1": "a.txt", "2": "b.txt", "3": "d.txt", "4": "sub/c.txt"}
    assert sidecar["identification"] == found["identification"] == found["lengths_identification"]
    assert sidecar["state"] == "complete"


@pytest.mark.parametrize(
    "query",
    [["cat"], ["cat", "dog"], ["ada lovelace"], ["the", "42"], ["list comprehension", "cat"]],
)
def test_search_ranks_by_bm25(corpus: Path, compounds: Path, tmp_path: Path, query: list[str]) -> None:
    ok("index", corpus, "--out", tmp_path / "idx", "--quiet", "--compounds", compounds)
    result = json.loads(ok("search", tmp_path / "idx", *query, "--json"))
    expected = expected_ranking(CORPUS, query)
    assert [(r["path"], pytest.approx(r["score"])) for r in result["results"]] == expected
    assert result["total"] == len(expected)
    for hit in result["results"]:
        assert hit["passage_source"] == "file"
        marked = {" ".join(m.lower().split()) for m in re.findall(r"\[([^\]]+)\]", hit["passage"])}
        assert marked & set(w for q in query for w in [q, *q.split()]), hit["passage"]


def test_search_output_unknown_word_and_rebuilt_passage(corpus: Path, tmp_path: Path) -> None:
    ok("index", corpus, "--out", tmp_path / "idx", "--quiet")
    text = ok("search", tmp_path / "idx", "cat", "--limit", "1")
    assert text.splitlines()[0] == "3 of 4 documents hold 'cat'; best 1 by BM25:"
    assert "[cat]" in text
    assert "not in the lexicon" in ok("search", tmp_path / "idx", "unicorn")
    assert "no document holds all of" in ok("search", tmp_path / "idx", "fish", "program")

    # The file changed after indexing: the passage is rebuilt from the index.
    (corpus / "a.txt").write_text("completely different now\n")
    result = json.loads(ok("search", tmp_path / "idx", "fish", "--json"))
    [hit] = result["results"]
    assert hit["passage_source"] == "index"
    assert hit["passage"] == "… the cat sat on the mat the cat ate 42 [fish] …"


def test_rerun_gives_what_a_fresh_run_gives_and_keeps_identifiers(corpus: Path, compounds: Path, tmp_path: Path) -> None:
    idx = tmp_path / "idx"
    ok("index", corpus, "--out", idx, "--compounds", compounds)
    first = dump(idx)
    assert "0 read and indexed, 4 unchanged" in ok("index", corpus, "--out", idx)
    assert dump(idx) == first  # nothing new: same identification, same everything

    # a.txt leaves the corpus, b.txt changes, e.txt arrives, d.txt is touched
    # but keeps its bytes.
    changed = dict(CORPUS)
    del changed["a.txt"]
    changed["b.txt"] = "Ada Lovelace wrote zebra notes\n"
    changed["e.txt"] = "a new cat called Zebra\n"
    (corpus / "a.txt").unlink()
    write_corpus(corpus, changed)
    summary = ok("index", corpus, "--out", idx)
    gone = set(reference(CORPUS)[0]) - set(reference(changed)[0])
    assert f"erased          {len(gone)} terms and 1 documents" in summary
    assert "2 read and indexed, 2 unchanged" in summary and "incremental run" in summary
    ok("index", corpus, "--out", tmp_path / "fresh", "--compounds", compounds)
    again, fresh = dump(idx), dump(tmp_path / "fresh")

    # Identifiers: the files that stayed keep theirs, the new one takes the
    # next, the one that left gives its own up for good.
    assert {i: p for i, p in first["documents"].items() if p in changed} == {
        i: p for i, p in again["documents"].items() if i in first["documents"]
    }
    assert again["documents"] == {2: "b.txt", 3: "d.txt", 4: "sub/c.txt", 5: "e.txt"}
    assert {w: again["ids"][w] for w in first["ids"]} == first["ids"]
    postings, places, words = reference(changed)
    assert answers(again) == answers(fresh)
    assert again["postings"] == postings and again["places"] == places and again["words"] == words
    assert again["doc_count"] == 4
    assert "fish" not in again["postings"] and "fish" in again["ids"]  # erased, identifier kept
    assert "erased          0 terms and 0 documents" in ok("index", corpus, "--out", idx)

    # Two documents leave: their definitions are erased, not left behind.
    (corpus / "d.txt").unlink()
    (corpus / "e.txt").unlink()
    assert "and 2 documents no longer in the corpus" in ok("index", corpus, "--out", idx)
    last = dump(idx)
    assert sorted(last["places"]) == ["b.txt", "sub/c.txt"] and last["doc_count"] == 2
    assert last["postings"] == reference({k: v for k, v in changed.items() if k in ("b.txt", "sub/c.txt")})[0]
    # A new file after that still gets a new identifier.
    write_corpus(corpus, {"f.txt": "cat\n"})
    ok("index", corpus, "--out", idx)
    assert dump(idx)["documents"] == {2: "b.txt", 4: "sub/c.txt", 6: "f.txt"}


# Runs `tulm index` with a hook that sends SIGINT to the process itself on the
# n-th call of one of the indexing module's functions (one file or three terms
# per call): the interrupt lands at a known step of the run, in a process of
# its own.
INTERRUPTER = r"""
import os, signal, sys
import tulm.indexing as indexing
from tulm.cli import main
name, stop_at = sys.argv[1], int(sys.argv[2])
indexing.FILES_PER_CALL, indexing.TERMS_PER_CALL = 1, 3
real, calls = getattr(indexing, name), []
def interrupting(*args):
    calls.append(1)
    if len(calls) == stop_at:
        os.kill(os.getpid(), signal.SIGINT)
    return real(*args)
setattr(indexing, name, interrupting)
sys.exit(main(sys.argv[3:]))
"""


@pytest.mark.parametrize(
    ("hooked", "stop_at"),
    [("_plan", 1), ("_index_chunk", 2), ("_write_terms_step", 2)],  # before writing, documents, terms
)
def test_interrupted_run_exits_2_and_the_next_run_finishes_it(
    corpus: Path, compounds: Path, tmp_path: Path, hooked: str, stop_at: int
) -> None:
    idx = tmp_path / "idx"
    ok("index", corpus, "--out", idx, "--quiet", "--compounds", compounds)
    changed = dict(CORPUS, **{"b.txt": "Ada Lovelace found a bug\n", "f.txt": "one more cat\n"})
    write_corpus(corpus, changed)
    args = [hooked, str(stop_at), "index", str(corpus), "--out", str(idx), "--quiet"]
    proc = subprocess.run(
        [sys.executable, "-c", INTERRUPTER, *args], capture_output=True, text=True, timeout=60, env=dict(os.environ)
    )
    assert proc.returncode == 2, proc.stderr
    assert "Traceback" not in proc.stderr and proc.stdout == ""
    assert proc.stderr == "tulm: interrupted\n"  # in every step, the native ones included

    if hooked == "_plan":  # interrupted before writing: the old index stands
        assert "3 of 4 documents hold 'cat'" in ok("search", idx, "cat")
    else:  # interrupted while writing: the folder says so
        refused = tulm("search", idx, "cat")
        assert refused.returncode == 1 and "did not finish" in refused.stderr
    ok("index", corpus, "--out", idx, "--quiet")
    ok("index", corpus, "--out", tmp_path / "fresh", "--quiet", "--compounds", compounds)
    again, fresh = dump(idx), dump(tmp_path / "fresh")
    postings, places, _ = reference(changed)
    assert answers(again) == answers(fresh)
    assert again["postings"] == postings and again["places"] == places
    assert again["doc_count"] == 5
    assert not list(idx.glob(".tulm-runs-*"))


def _lexicon_file(path: Path) -> None:
    code = "import sys, tulm; lex = tulm.TulmLexicon(sys.argv[1], True); lex.add_word(['new', 'york']); lex.add_word(['york'])"
    subprocess.run([sys.executable, "-c", code, str(path)], check=True, env=dict(os.environ), timeout=60)


def test_inspect_every_kind_of_file(corpus: Path, compounds: Path, tmp_path: Path) -> None:
    idx = tmp_path / "idx"
    ok("index", corpus, "--out", idx, "--quiet", "--compounds", compounds)
    ident = dump(idx)["identification"]
    words = ident[0]
    reports = {ext: json.loads(ok("inspect", idx / f"tulm{ext}", "--json")) for ext in EXTENSIONS}
    for ext, report in reports.items():
        assert [report["identification"]["lexicon_words_nb"], report["identification"]["lexicon_time"]] == ident
        assert report["file_size"] == (idx / f"tulm{ext}").stat().st_size
        blocks = report["blocks"]
        assert blocks and blocks[0]["block_addr"] == 4
        assert 4 + report["index_total_size"] + report["en_vrac_total_size"] + report["specifics_size"] + 10 == report["file_size"]
    lexicon, retro, terms, local = (reports[e] for e in EXTENSIONS)
    assert lexicon["kind"] == "lexicon index" and lexicon["details"]["keys"] == lexicon["blocks"][0]["entries_total"]
    assert retro["kind"] == "retro lexicon" and retro["blocks"][0]["entries_used"] == words and "index" not in retro
    assert terms["kind"] == "term index" and terms["details"]["specific_words"][0] == 4
    assert terms["index"]["used_count"] == len(reference(CORPUS)[0])
    assert local["kind"] == "local index" and local["details"]["documents"] == 4
    assert local["index"]["used_count"] == 4 and local["index"]["definition_sizes"]["count"] == 4

    for ext in EXTENSIONS:
        table = ok("inspect", idx / f"tulm{ext}")
        assert table.startswith(reports[ext]["kind"])
        assert "block  header at  entries used" in table and f"{words} words" in table

    lexicon_file = tmp_path / "words.lexicon"
    _lexicon_file(lexicon_file)
    report = json.loads(ok("inspect", lexicon_file, "--json"))
    assert report["kind"] == "lexicon file"
    assert report["identification"]["lexicon_words_nb"] == 3
    assert report["details"] == {"simple_words": 2, "compound_words": 1, "words_nb": 3, "consistent": True}
    assert "simple words: 2" in ok("inspect", lexicon_file)

    folder = json.loads(ok("inspect", idx, "--json"))
    assert folder["identification"] == ident and len(folder["files"]) == 4
    assert "all at identification" in ok("inspect", idx)


def test_inspect_the_companion_of_the_local_index(corpus: Path, tmp_path: Path) -> None:
    idx = tmp_path / "idx"
    ok("index", corpus, "--out", idx, "--quiet")
    companion = idx / "tulm.tulmlocalmap"
    read = dump(idx)
    local = json.loads(ok("inspect", idx / "tulm.tulmlocalindex", "--json"))
    assert local["details"]["companion"].startswith("matches (")
    report = json.loads(ok("inspect", companion, "--json"))
    assert report["kind"] == "local index companion" and report["file_size"] == companion.stat().st_size
    assert [report["identification"]["lexicon_words_nb"], report["identification"]["lexicon_time"]] == (
        read["identification"])
    details = report["details"]
    assert details["stamp"]["doc_count"] == 4
    assert details["stamp"]["index_size"] == (idx / "tulm.tulmlocalindex").stat().st_size
    assert details["pairs"] + details["changes"] >= 4
    assert "companion: matches" in ok("inspect", companion)

    companion.write_bytes(companion.read_bytes()[:-3])  # a change cut short
    assert "does not match: written for another state" in ok("inspect", companion)
    local = json.loads(ok("inspect", idx / "tulm.tulmlocalindex", "--json"))
    assert local["details"]["companion"].startswith("does not match")
    assert dump(idx) == read  # the index reads the same without it
    companion.unlink()
    assert "companion: missing" in ok("inspect", idx / "tulm.tulmlocalindex")
    (tmp_path / "alone.tulmlocalmap").write_bytes(b"G")
    proc = tulm("inspect", tmp_path / "alone.tulmlocalmap")
    assert proc.returncode == 1 and "no alone.tulmlocalindex beside it" in proc.stderr


def _other_index(tmp_path: Path) -> Path:
    other = tmp_path / "other"
    write_corpus(other / "corpus", {"x.txt": "zebra yak cat\n"})
    ok("index", other / "corpus", "--out", other / "idx", "--quiet")
    return other / "idx"


def _snapshot(folder: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


@pytest.mark.parametrize("swapped", [".tulmtermindex", ".tulmlocalindex", ".tulmretrolexicon"])
def test_folder_whose_files_do_not_belong_together_is_refused(corpus: Path, tmp_path: Path, swapped: str) -> None:
    idx = tmp_path / "idx"
    ok("index", corpus, "--out", idx, "--quiet")
    shutil.copy(_other_index(tmp_path) / f"tulm{swapped}", idx / f"tulm{swapped}")
    before = _snapshot(idx)
    for args in (["search", idx, "cat"], ["inspect", idx]):
        proc = tulm(*args)
        assert proc.returncode == 1, (args, proc.stderr)
        assert "do not belong together" in proc.stderr and "Traceback" not in proc.stderr
        assert proc.stdout == ""
    assert _snapshot(idx) == before  # refused before anything was written
    assert "Incompatible file" in tulm("search", idx, "cat").stderr  # the library's own check
    proc = tulm("check", idx)
    assert proc.returncode == 1 and "does not belong with the others" in proc.stdout
    # `tulm index` rebuilds the index files from the corpus, says so, and leaves a sound folder.
    done = ok("index", corpus, "--out", idx, "--quiet")
    assert "notice: repaired:" in done and "does not belong with the others" in done
    assert tulm("check", idx).returncode == 0
    assert "cat" in ok("search", idx, "cat")


def test_bad_input_exit_1_with_a_message(corpus: Path, tmp_path: Path) -> None:
    idx = tmp_path / "idx"
    ok("index", corpus, "--out", idx, "--quiet")
    garbage = tmp_path / "garbage.tulmtermindex"
    garbage.write_bytes(b"\x08\0\0\0/" + b"\xff" * 40)
    text = tmp_path / "notes.txt"
    text.write_text("just text\n")
    empty = tmp_path / "empty"
    empty.mkdir()
    foreign = tmp_path / "foreign"
    foreign.mkdir()
    shutil.copy(idx / "tulm.tulmtermindex", foreign / "tulm.tulmtermindex")
    cases = [
        (["index", tmp_path / "missing", "--out", tmp_path / "o"], "corpus folder not found"),
        (["index", empty, "--out", tmp_path / "o"], "holds no text file"),
        (["index", corpus, "--out", text], "not a folder"),
        (["index", corpus, "--out", foreign], "not written by `tulm index`"),
        (["index", corpus, "--out", corpus], "must not be the corpus folder"),
        (["search", tmp_path / "missing", "cat"], "index folder not found"),
        (["search", empty, "cat"], "is not a tulm index folder"),
        (["search", idx, "!!!"], "no word in the search term"),
        (["search", idx, "--", "--"], "no word to search"),
        (["search", idx, "cat", "--limit", "0"], "--limit must be at least 1"),
        (["search", idx, "cat", "--limit", "99999999999999999999999"], "--limit must be at most"),
        (["inspect", tmp_path / "missing.tulmtermindex"], "file not found"),
        (["inspect", text], "is not a tulm file"),
        (["inspect", garbage], "is not a term index file"),
        (["inspect", empty], "holds no tulm index file"),
        ([], "required"),
        (["index", corpus], "--out"),
    ]
    for args, message in cases:
        proc = tulm(*args)
        assert proc.returncode == 1, (args, proc.stderr)
        assert message in proc.stderr, (args, proc.stderr)
        assert "Traceback" not in proc.stderr
    assert not (tmp_path / "o").exists()


def test_a_document_hidden_by_a_damaged_companion_is_found_and_stored_once(tmp_path: Path) -> None:
    """One flipped bit in the external identifier of document 145's change in
    the companion named another document, yet the companion's stamp still
    matched: the search missed 145, its terms read [], the companion was said
    to match, and storing 145 again left a second definition of it."""
    corpus = tmp_path / "many"
    write_corpus(corpus, {f"d{n:03}.txt": f"common word{n} here\n" for n in range(1, 200)})
    idx = tmp_path / "idx"
    ok("index", corpus, "--out", idx, "--quiet")
    assert "[145]" in ok("search", idx, "word145")
    companion = idx / "tulm.tulmlocalmap"
    data = bytearray(companion.read_bytes())
    pairs = int.from_bytes(data[1:5], "little")
    changes = range(26 + 8 * pairs, len(data), 29)  # flag, internal (3), external (4), stamp (21)
    [change] = [at for at in changes if int.from_bytes(data[at + 4:at + 8], "little") == 145]
    data[change + 6] ^= 8
    companion.write_bytes(bytes(data))

    assert "[145]" in ok("search", idx, "word145")
    with Index(idx) as index:
        assert "word145" in {" ".join(t.words) for t in index.document_terms(145)}
    assert "companion: does not match" in ok("inspect", idx / "tulm.tulmlocalindex")

    with Index(idx, "w") as index:
        index.add(145, "common word145 again")
    local = TulmLocalIndex(str(idx / "tulm"), False, Identification())
    assert (local.get_doc_count(), local.analyse_index().used_count) == (199, 199)
    assert "[145]" in ok("search", idx, "again")
    assert "[145]" in ok("search", idx, "word145")


def test_damaged_index_file_is_reported_not_raised(corpus: Path, tmp_path: Path) -> None:
    idx = tmp_path / "idx"
    ok("index", corpus, "--out", idx, "--quiet")
    term_file = idx / "tulm.tulmtermindex"
    data = bytearray(term_file.read_bytes())
    data[4] = 0  # the first block header loses its flag
    term_file.write_bytes(bytes(data))
    for args in (["inspect", term_file], ["search", idx, "cat"]):
        proc = tulm(*args)
        assert proc.returncode == 1 and "Traceback" not in proc.stderr, proc.stderr
        assert "tulm: error:" in proc.stderr


def test_demo_runs_to_the_end() -> None:
    out = ok("demo")
    assert "demo finished" in out
    assert "$ tulm search" in out and "term index (TulmTermIndex)" in out
    assert re.search(r"all 4 files carry the identification \d+/\d+", out)


def test_example_script_runs() -> None:
    proc = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "library_tour.py")],
        capture_output=True, text=True, timeout=60, env=dict(os.environ),
    )
    assert proc.returncode == 0, proc.stderr
    assert "document 1 spelled back: an index maps words to documents" in proc.stdout


def test_console_script_points_at_main() -> None:
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    module, _, name = scripts["tulm"].partition(":")
    code = f"import sys, {module} as m; sys.exit(m.{name}(['--help']))"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ), timeout=60)
    assert proc.returncode == 0 and "usage: tulm" in proc.stdout


def test_spilled_run_gives_the_same_index_as_one_in_memory(tmp_path: Path) -> None:
    # About 40,000 postings: the smallest budget spills them in several runs.
    import random

    rng = random.Random(5)
    vocabulary = ["".join(rng.choice("abcdefghij") for _ in range(rng.randint(2, 6))) for _ in range(2000)]
    texts = {f"d{i:03}.txt": " ".join(rng.choice(vocabulary) for _ in range(300)) + "\n" for i in range(300)}
    write_corpus(tmp_path / "corpus", texts)
    ok("index", tmp_path / "corpus", "--out", tmp_path / "memory", "--memory-budget", "256")
    ok("index", tmp_path / "corpus", "--out", tmp_path / "spilled", "--memory-budget", "1")
    memory, spilled = dump(tmp_path / "memory"), dump(tmp_path / "spilled")
    assert answers(memory) == answers(spilled)
    assert memory["ids"] == spilled["ids"] and memory["documents"] == spilled["documents"]
    for name in ("tulm.tulmtermindex", "tulm.tulmlocalindex", "tulm.tulmlexiconindex"):
        assert (tmp_path / "memory" / name).stat().st_size == (tmp_path / "spilled" / name).stat().st_size


def test_large_files_non_utf8_and_binary_files_do_not_stop_the_run(tmp_path: Path) -> None:
    corpus = tmp_path / "corpus"
    big = "".join(f"line {i} of the Big File with words\n" for i in range(400))  # 15 KB
    write_corpus(corpus, {"big.txt": big, "small.txt": "just a small text\n"})
    (corpus / "latin1.txt").write_bytes("Le café est très bon, déjà vu.\n".encode("latin-1"))
    (corpus / "image.png").write_bytes(b"\x89PNG\r\n\x1a\n\0\0\0IHDR")
    out = ok("index", corpus, "--out", tmp_path / "idx", "--part-bytes", "4000", "--verbose")
    assert "indexed 6 documents" in out  # four parts of big.txt
    assert f"notice: big.txt: {len(big)} bytes, indexed as 4 documents" in out
    assert "notice: latin1.txt: not UTF-8, read as cp1252" in out
    assert "1 binary skipped" in out and "binary, skipped: image.png" in out
    found = dump(tmp_path / "idx")
    assert sorted(found["documents"].values()) == ["big.txt"] * 4 + ["latin1.txt", "small.txt"]
    assert found["postings"]["café"] == [[1, 1, {"latin1.txt": 1}]]
    assert found["postings"]["très"] == [[1, 1, {"latin1.txt": 1}]]
    # Every part maps back to the file; places count from the start of the file.
    result = json.loads(ok("search", tmp_path / "idx", "399", "--json"))
    [hit] = result["results"]
    assert hit["path"] == "big.txt" and hit["passage_source"] == "file" and "[399]" in hit["passage"]
    # A run without --verbose counts the binary file without naming it.
    assert "image.png" not in ok("index", corpus, "--out", tmp_path / "idx", "--part-bytes", "4000")


def test_learned_collocations_and_their_options(tmp_path: Path) -> None:
    import random

    rng = random.Random(3)
    filler = [f"w{n}" for n in range(300)]
    corpus = tmp_path / "corpus"
    texts = {
        f"t{i}.txt": " ".join(rng.sample(filler, 20)) + " hash table " + " ".join(rng.sample(filler, 20)) + " hash table\n"
        for i in range(30)
    }
    texts["other.txt"] = "hash of a word; table of words\n"
    write_corpus(corpus, texts)
    out = ok("index", corpus, "--out", tmp_path / "idx")
    assert "collocations    1 learned pairs" in out
    assert dump(tmp_path / "idx")["postings"]["hash table"] == [[1, 60, {f"t{i}.txt": 2 for i in range(30)}]]
    sidecar = json.loads((tmp_path / "idx" / "docs.json").read_text())
    assert sidecar["compounds"]["learned"] == [["hash", "table"]]
    # The folder keeps its settings: a plain re-run reuses them.
    assert "incremental run" in ok("index", corpus, "--out", tmp_path / "idx")
    # Other settings: the corpus is read again with the new ones.
    out = ok("index", corpus, "--out", tmp_path / "idx", "--collocation-min-count", "100")
    assert "collocations    0 learned pairs" in out and "full run" in out
    assert "hash table" not in dump(tmp_path / "idx")["postings"]
    out = ok("index", corpus, "--out", tmp_path / "idx", "--collocation-min-count", "5", "--no-collocations")
    assert "collocations    0 learned pairs" in out


def test_bad_compound_list_and_a_second_writer_are_refused(corpus: Path, tmp_path: Path) -> None:
    import fcntl

    bad = tmp_path / "bad.txt"
    bad.write_text("list comprehension\nlonely\n")
    proc = tulm("index", corpus, "--out", tmp_path / "idx", "--compounds", bad)
    assert proc.returncode == 1 and f"{bad}:2: a compound word needs two words or more: 'lonely'" in proc.stderr
    assert not (tmp_path / "idx").exists()

    ok("index", corpus, "--out", tmp_path / "idx")
    before = _snapshot(tmp_path / "idx")
    handle = os.open(tmp_path / "idx", os.O_RDONLY)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX)
        (corpus / "a.txt").write_text("changed\n")
        proc = tulm("index", corpus, "--out", tmp_path / "idx")
    finally:
        os.close(handle)
    assert proc.returncode == 1 and "another writer (`tulm index` or tulm.Index in mode 'w') is writing this folder" in proc.stderr
    assert _snapshot(tmp_path / "idx") == before
    for args, message in [
        (["--memory-budget", "0"], "--memory-budget must be at least 1"),
        (["--memory-budget", "99999999999"], "MiB this machine has"),
        (["--threads", "100000"], "--threads must be at most 256"),
        (["--shards", "100000"], "--shards must be at most"),
        (["--collocation-threshold", "2"], "--collocation-threshold must be between -1 and 1"),
        (["--compounds", tmp_path / "missing.txt"], "cannot read the compound list"),
    ]:
        proc = tulm("index", corpus, "--out", tmp_path / "idx", *args)
        assert proc.returncode == 1 and message in proc.stderr, proc.stderr


def test_damaged_document_lengths_file_is_refused_by_its_reader(corpus: Path, tmp_path: Path) -> None:
    ok("index", corpus, "--out", tmp_path / "idx")
    path = tmp_path / "idx" / "tulm.doclengths"
    data = bytearray(path.read_bytes())
    data[10] += 1  # the document count no longer matches the lengths
    path.write_bytes(bytes(data))
    code = "import sys, tulm; tulm.DocumentLengths(sys.argv[1])"
    proc = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, env=dict(os.environ), timeout=60)
    assert proc.returncode == 1 and "TulmError" in proc.stderr and "totals do not match the lengths" in proc.stderr
    # tulm index notices it and reads the whole corpus again.
    out = ok("index", corpus, "--out", tmp_path / "idx")
    assert "full run" in out and dump(tmp_path / "idx")["doc_count"] == 4


def _mark_unfinished(idx: Path) -> None:
    sidecar = json.loads((idx / "docs.json").read_text())
    sidecar["state"] = "incomplete"
    (idx / "docs.json").write_text(json.dumps(sidecar))


def test_exit_statuses(corpus: Path, tmp_path: Path) -> None:
    """0 done, 1 bad input (with a message, never a traceback), 2 interrupted
    (see test_interrupted_run_exits_2_and_the_next_run_finishes_it)."""
    import fcntl

    idx = tmp_path / "idx"
    ok("index", corpus, "--out", idx, "--quiet")
    running, unfinished = tmp_path / "running", tmp_path / "unfinished"
    shutil.copytree(idx, running)
    shutil.copytree(idx, unfinished)
    _mark_unfinished(running)
    _mark_unfinished(unfinished)
    cases = [
        (["search", idx, "cat"], 0, "3 of 4 documents hold 'cat'"),
        (["search", idx, "--limit", "1", "--", "-cat", "--dog"], 0, "2 of 4 documents hold '-cat', '--dog'"),
        (["search", idx, "the cat"], 0, "at most 2 of 4 documents hold '\"the cat\"'; best 2 by BM25"),
        (["search", "--help"], 0, "Put -- before the words"),
        (["inspect", idx], 0, "all at identification"),
        (["repair", idx], 0, "nothing to repair"),
        (["search", idx / "tulm.tulmtermindex", "cat"], 1, "is a file, not an index folder"),
        (["search", running, "cat"], 1, "an index run is writing this folder; search it once the run is over"),
        (["search", unfinished, "cat"], 1, "did not finish; run `tulm index` again to finish it"),
        (["search", idx, "-cat"], 1, "the following arguments are required: WORD"),
        (["repair", tmp_path / "nothing"], 1, "no lexicon index"),
    ]
    handle = os.open(running, os.O_RDONLY)
    fcntl.flock(handle, fcntl.LOCK_EX)  # as a writer at work holds it
    try:
        for args, status, message in cases:
            proc = tulm(*args)
            assert proc.returncode == status, (args, proc.stderr)
            assert message in (proc.stdout if status == 0 else proc.stderr), (args, proc.stdout, proc.stderr)
            assert "Traceback" not in proc.stderr
        assert "run `tulm index`" not in tulm("search", running, "cat").stderr  # no advice to start a second writer
    finally:
        os.close(handle)


def test_inspect_of_an_interrupted_folder_names_the_file_that_differs(corpus: Path, tmp_path: Path) -> None:
    idx = tmp_path / "idx"
    ok("index", corpus, "--out", idx, "--quiet")
    before = json.loads((idx / "docs.json").read_text())["identification"]
    write_corpus(corpus, {"new.txt": "brand new words arrive\n"})
    args = ["_write_terms_step", "1", "index", str(corpus), "--out", str(idx), "--quiet"]
    proc = subprocess.run([sys.executable, "-c", INTERRUPTER, *args], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ))
    assert proc.returncode == 2 and proc.stderr == "tulm: interrupted\n"
    refused = tulm("inspect", idx)
    assert refused.returncode == 1
    assert f"docs.json carries {before[0]}/{before[1]}" in refused.stderr
    assert "the last index run did not finish" in refused.stderr


def test_summary_says_why_identifiers_outnumber_new_terms(corpus: Path, compounds: Path, tmp_path: Path) -> None:
    out = ok("index", corpus, "--out", tmp_path / "idx", "--compounds", compounds)
    line = next(li for li in out.splitlines() if li.startswith("  terms"))
    assert "new identifiers in the lexicon; the first words of a compound word take an identifier" in line


def test_search_imports_neither_progress_bars_nor_the_indexing_extras(corpus: Path, tmp_path: Path) -> None:
    ok("index", corpus, "--out", tmp_path / "idx", "--quiet")
    proc = subprocess.run([sys.executable, "-X", "importtime", "-m", "tulm", "search", str(tmp_path / "idx"), "cat"],
                          capture_output=True, text=True, timeout=60, env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr
    imported = {line.split("|")[-1].strip() for line in proc.stderr.splitlines() if line.startswith("import time:")}
    assert "tulm.search" in imported  # the measure works
    assert not {"tqdm", "charset_normalizer", "tulm.indexing", "tulm.cli.progress", "tulm.cli.demo",
                "tulm.sharding", "distributed", "tulm.corpus", "tulm.manifest", "hashlib"} & imported


def test_an_interrupt_on_a_terminal_clears_the_bar_line(corpus: Path, tmp_path: Path) -> None:
    import pty

    ok("index", corpus, "--out", tmp_path / "idx", "--quiet")
    write_corpus(corpus, {"new.txt": "brand new words arrive\n"})
    master, slave = pty.openpty()
    args = ["_write_terms_step", "1", "index", str(corpus), "--out", str(tmp_path / "idx")]  # bars shown
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTER, *args], stdout=subprocess.PIPE, stderr=slave,
                            env=dict(os.environ))
    os.close(slave)
    shown = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal closed with the process
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    assert proc.wait(timeout=60) == 2
    assert shown.endswith(b"\r\x1b[Ktulm: interrupted\r\n"), shown[-200:]


def test_names_that_are_not_utf8_are_kept_as_the_file_system_gave_them(tmp_path: Path) -> None:
    """A corpus file, an index folder and a search word that are not UTF-8:
    the file is indexed under its own name, the folder works, the word is a
    clear error."""
    from tulm.index import Index

    corpus = tmp_path / "corpus"
    corpus.mkdir()
    (corpus / "plain.txt").write_text("hello world\n")
    odd = os.fsdecode(b"caf\xe9.txt")  # Latin-1 bytes in a name
    (corpus / odd).write_text("named in latin one\n")
    out = tmp_path / os.fsdecode(b"idx\xff")

    def run(*args: object) -> subprocess.CompletedProcess[str]:
        # The command writes a name's own bytes, as `ls` does.
        return subprocess.run([sys.executable, "-m", "tulm", *map(str, args)], capture_output=True, timeout=120,
                              text=True, errors="surrogateescape")

    indexed = run("index", corpus, "--out", out)
    assert indexed.returncode == 0 and str(out) in indexed.stdout, indexed.stderr
    shown = run("search", out, "latin", "--json")
    assert shown.returncode == 0, shown.stderr
    assert [r["path"] for r in json.loads(shown.stdout)["results"]] == [odd]
    with Index(out) as index:
        [hit] = index.search("latin")
        assert hit.path == odd and hit.passage is not None and hit.passage.source == "file"
        with pytest.raises(ValueError, match="not UTF-8"):
            index.search("la\udcff")
    proc = run("search", out, os.fsdecode(b"la\xff"))
    assert proc.returncode == 1 and "not UTF-8" in proc.stderr and "Traceback" not in proc.stderr
