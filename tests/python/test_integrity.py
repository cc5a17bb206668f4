"""The integrity check (tulm.integrity, `tulm check`) and what `tulm index`
does with a folder that does not check clean: damages that every read
answered from without a word, each found; the re-run repairs what the corpus
can rebuild and says so, refuses the rest with the reason."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from tulm import Index, _native
from tulm.indexfolder import IndexFolder
from tulm.integrity import check_sharded
from tulm.sharding import build_sharded
from tulm.indexing import IndexOptions


def tulm(*args: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tulm", *map(str, args)], capture_output=True, text=True,
                          timeout=300, env=dict(os.environ))


WORDS = ("river stone light water fire wind earth north south silver golden glass paper letter house garden "
         "window door table street city bridge tower wall road ship island ocean storm cloud rain snow").split()


def make_corpus(root: Path, files: int = 24) -> Path:
    root.mkdir(parents=True)
    for n in range(files):
        words = [WORDS[(n * 7 + i * i) % len(WORDS)] for i in range(30 + n)]
        (root / f"f{n:02d}.txt").write_text(" ".join(words) + ". See also the exit status.\n", encoding="utf-8")
    return root


@pytest.fixture
def built(tmp_path: Path) -> tuple[Path, Path]:
    corpus = make_corpus(tmp_path / "corpus")
    idx = tmp_path / "idx"
    done = tulm("index", corpus, "--out", idx, "--quiet")
    assert done.returncode == 0, done.stderr
    return corpus, idx


def answers(idx: Path) -> dict:
    with Index(idx) as index:
        return {"documents": index.documents,
                **{q: [(h.doc_id, round(h.score, 6)) for h in index.search(q, limit=50)]
                   for q in ("river", "golden glass", '"exit status"', "storm")}}


def test_a_sound_folder_checks_clean_in_both_modes(built: tuple[Path, Path]) -> None:
    _, idx = built
    assert Index.check(idx) == [] and Index.check(idx, fast=True) == []
    done = tulm("check", idx)
    assert done.returncode == 0 and "sound (full check)" in done.stdout
    report = json.loads(tulm("check", idx, "--json", "--fast").stdout)
    assert report["sound"] and report["mode"] == "fast" and report["problems"] == []


def test_the_walk_reads_every_definition(built: tuple[Path, Path]) -> None:
    _, idx = built
    folder = IndexFolder(idx)
    report = _native.IndexSetWalk.walk(folder.base, str(folder.lengths_path), 2)
    assert report.problems == [] and report.more_problems == 0
    with Index(idx) as index:
        assert report.documents == len(index) == len(report.document_idents)
        assert sorted(index.documents) == report.document_idents
    lengths = _native.DocumentLengths(str(folder.lengths_path))
    assert report.simple_occurrences == lengths.total_words and report.occurrences == lengths.total_occurrences
    assert report.terms > 0 and report.words >= report.terms and report.postings > 0


def _term_of(idx: Path, word: str) -> tuple[int, list]:
    with Index(idx) as index:
        term = index.word_id(word)
    with _native.TulmTermIndex(IndexFolder(idx).base, False, _native.Identification(), 2) as terms:
        return term, terms.get_term_def(term)


def test_a_posting_changed_in_the_term_index_is_found_and_the_rerun_rebuilds(built: tuple[Path, Path]) -> None:
    """A frequency that still decodes: every read answers from it (a BM25
    score changes), the fast check cannot see it, the walk does."""
    corpus, idx = built
    before = answers(idx)
    term, groups = _term_of(idx, "river")
    groups[0].documents[0].frequency += 1
    groups[0].frequency += 1
    folder = IndexFolder(idx)
    with _native.TulmLexiconIndex(folder.base, False) as lexicon:
        ident = lexicon.get_identification()
    with _native.TulmTermIndex(folder.base, True, ident, 2, 4096) as terms:
        terms.set_term_def(term, groups, ident, terms.get_specific_words())
    assert answers(idx) != before  # answered from, without a word
    assert Index.check(idx, fast=True) == []
    found = Index.check(idx)
    assert any(f"the documents of term {term} (river) are not those whose local definitions hold it" in p
               for p in found), found
    done = tulm("check", idx)
    assert done.returncode == 1 and all(line.startswith(f"{idx}: ") for line in done.stdout.splitlines())
    rerun = tulm("index", corpus, "--out", idx, "--quiet")
    assert rerun.returncode == 0, rerun.stderr
    assert "notice: repaired: the term index, the local index and the document lengths rebuilt" in rerun.stdout
    assert Index.check(idx) == [] and answers(idx) == before


def test_a_changed_path_in_the_document_table_is_found_and_the_rerun_refuses(built: tuple[Path, Path]) -> None:
    """docs.json still reads but was changed: its seal says so; `tulm index`
    cannot rebuild what only the table knows (the identifiers) and refuses."""
    corpus, idx = built
    table = idx / "docs.json"
    text = table.read_text(encoding="utf-8")
    assert '"f03.txt"' in text
    table.write_text(text.replace('"4":"f03.txt"', '"4":"f30.txt"'), encoding="utf-8")
    found = Index.check(idx)
    assert "docs.json does not match its digest: it was changed after it was written" in found
    assert "docs.json: the table names document 4 'f30.txt', its file's record 'f03.txt'" in found
    rerun = tulm("index", corpus, "--out", idx, "--quiet")
    assert rerun.returncode == 1
    assert "its document table is damaged, and it alone names the documents: " in rerun.stderr
    assert "docs.json does not match its digest" in rerun.stderr and "Traceback" not in rerun.stderr


def test_a_changed_line_of_the_commit_log_is_found(built: tuple[Path, Path]) -> None:
    _, idx = built
    with Index(idx, "w") as index:
        index.add(500, "A golden river.")
    log = idx / "docs.log"
    text = log.read_text(encoding="utf-8")
    assert '"documents":{},"spans":[[500,500]]' in text
    log.write_text(text.replace('"documents":{},"spans":[[500,500]]', '"documents":{"500":"f01.txt"}'), encoding="utf-8")
    found = Index.check(idx)
    assert "docs.log, line 1: does not match its digest: it was changed after it was written" in found
    assert "the folder's state counts 24 documents with a file, its document table 25" in found


def test_a_word_whose_retro_record_differs_is_found(built: tuple[Path, Path]) -> None:
    _, idx = built
    folder = IndexFolder(idx)
    with Index(idx) as index:
        river, stone = index.word_id("river"), index.word_id("stone")
    with _native.TulmLexiconIndex(folder.base, False) as lexicon:
        ident = lexicon.get_identification()
    with _native.TulmRetrolexicon(folder.base, True, ident, 4096) as retro:
        retro.add_retro_words([_native.RetroWord(river, "stone")], ident)
    found = Index.check(idx)
    assert f"tulm.tulmretrolexicon: the record of {river} (river) is not what the lexicon index holds" in found
    assert stone != river


def test_an_occurrence_longer_than_its_word_is_found(built: tuple[Path, Path]) -> None:
    """A place's length that still decodes and overlaps nothing (the word at
    the end of the document)."""
    _, idx = built
    folder = IndexFolder(idx)
    with Index(idx) as index:
        status = index.word_id("status")
    with _native.TulmLexiconIndex(folder.base, False) as lexicon:
        ident = lexicon.get_identification()
    with _native.TulmLocalIndex(folder.base, True, ident, 1024) as local:
        terms = local.get_local_def(3)
        for term in terms:
            if term.term == status:
                places = term.localisation
                places[-1].length += 1
                term.localisation = places
        local.set_local_def(3, terms, ident)
    found = Index.check(idx)
    assert any("document 3: an occurrence of" in p and "(status)" in p and "is 7 characters long" in p
               for p in found), found


def test_a_rerun_never_exits_0_over_a_folder_it_leaves_broken(built: tuple[Path, Path]) -> None:
    """The lexicon index truncated: the re-run rebuilds every file and the answers are those of the corpus."""
    corpus, idx = built
    before = answers(idx)
    lexicon = idx / "tulm.tulmlexiconindex"
    os.truncate(lexicon, lexicon.stat().st_size // 2)
    assert any("tulm.tulmlexiconindex" in p for p in Index.check(idx))
    rerun = tulm("index", corpus, "--out", idx, "--quiet")
    assert rerun.returncode == 0, rerun.stderr
    assert "notice: repaired: every index file rebuilt from the corpus" in rerun.stdout
    assert Index.check(idx) == [] and answers(idx) == before


def test_a_shard_marked_unfinished_is_rebuilt_by_the_next_sharded_run(tmp_path: Path) -> None:
    """The reproducer of issue 35, point 3: one shard's docs.json marked
    incomplete made search say to re-run while `tulm index --shards 3`
    exited 0 without touching that shard."""
    corpus = make_corpus(tmp_path / "corpus", 30)
    out = tmp_path / "sharded"
    build_sharded(corpus, out, 3, IndexOptions())
    assert check_sharded(out) == []
    shard = sorted(p for p in out.iterdir() if p.name.startswith("shard-001"))[0]
    folder = IndexFolder(shard)
    sidecar = folder.read_sidecar()
    assert sidecar is not None
    sidecar.state = "incomplete"
    folder.write_sidecar(sidecar)
    searched = tulm("search", out, "river")
    assert searched.returncode == 1 and "run `tulm index` again" in searched.stderr
    assert any("the last index run did not finish" in p for p in check_sharded(out))
    assert tulm("check", out).returncode == 1
    rerun = tulm("index", corpus, "--out", out, "--shards", 3, "--quiet")
    assert rerun.returncode == 0, rerun.stderr
    assert "notice: repaired: shard 1 rebuilt, it did not check clean" in rerun.stdout
    assert "shards rebuilt  1 " in rerun.stdout
    assert check_sharded(out) == [] and tulm("check", out).returncode == 0
    assert tulm("search", out, "river").returncode == 0


def _rewrite_local(idx: Path, document: int, change) -> None:
    folder = IndexFolder(idx)
    with _native.TulmLexiconIndex(folder.base, False) as lexicon:
        ident = lexicon.get_identification()
    with _native.TulmLocalIndex(folder.base, True, ident, 1024) as local:
        terms = local.get_local_def(document)
        for term in terms:
            places = term.localisation
            for place in places:
                change(place)
            term.localisation = places
        local.set_local_def(document, terms, ident)


def test_a_document_whose_places_all_moved_is_found(built: tuple[Path, Path]) -> None:
    """Every position of a document moved alike (one bit of the first step of
    its positions): the places still hold together; they lie beyond the file."""
    _, idx = built

    def moved(place: _native.Localisation) -> None:
        place.position += 2048

    _rewrite_local(idx, 2, moved)
    found = Index.check(idx)
    assert any("document 2 has an occurrence ending at" in p and "beyond its file's" in p for p in found), found


def test_a_compound_whose_place_no_longer_spans_its_words_is_found(tmp_path: Path) -> None:
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    (corpus / "a.txt").write_text("The exit status of the command. An exit status again.\n", encoding="utf-8")
    compounds = tmp_path / "compounds.txt"
    compounds.write_text("exit status\n", encoding="utf-8")
    idx = tmp_path / "idx"
    assert tulm("index", corpus, "--out", idx, "--quiet", "--compounds", compounds).returncode == 0
    with Index(idx) as index:
        compound = index.word_id("exit status")
    assert compound != 0 and Index.check(idx) == []
    folder = IndexFolder(idx)
    with _native.TulmLexiconIndex(folder.base, False) as lexicon:
        ident = lexicon.get_identification()
    with _native.TulmLocalIndex(folder.base, True, ident, 1024) as local:
        terms = local.get_local_def(1)
        for term in terms:
            if term.term == compound:
                places = term.localisation
                places[-1].length += 3
                term.localisation = places
        local.set_local_def(1, terms, ident)
    found = Index.check(idx)
    assert any(f"an occurrence of {compound} (compound ending in status) does not span occurrences of its words"
               in p for p in found), found
