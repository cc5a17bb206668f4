"""Closing the native objects that own files.

Each class is opened as a writer from one table, which also lists a call of
every method; after close() each of them raises ValueError as Python's own
files do, close() may be repeated, `with` closes, and a closed writer leaves
no descriptor behind, so that a new writer opens and finds what was written.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from tulm import _native
from tulm._native import Identification, RetroWord, Term, TermCG

ANY = Identification()


def open_lexicon_index(base: str) -> Any:
    return _native.TulmLexiconIndex(base, True, True, 64, 16)


def open_term_index(base: str) -> Any:
    return _native.TulmTermIndex(base, True, ANY, 1, 16)


def open_local_index(base: str) -> Any:
    return _native.TulmLocalIndex(base, True, ANY, 16)


def open_retrolexicon(base: str) -> Any:
    return _native.TulmRetrolexicon(base, True, ANY, 16)


def open_lexicon(base: str) -> Any:
    return _native.TulmLexicon(base + ".lex", True)


# class name -> (opening a writer, a call of every method with valid arguments,
# a write and the check that a later object finds it)
Write = Callable[[Any], object]
CLASSES: dict[str, tuple[Callable[[str], Any], dict[str, tuple[Any, ...]], Write, Write]] = {
    "TulmLexiconIndex": (
        open_lexicon_index,
        {
            "add_word": (["x"],),
            "add_words": ([["x"], ["y", "z"]],),
            "get_word_id": (["x"],),
            "get_identification": (),
            "get_components": (1,),
            "get_retrolexicon_file_name": (),
            "get_file_name": (),
            "analyse_pad_file": (),
            "analyse_index": (),
        },
        lambda o: o.add_word(["see", "also"]),
        lambda o: o.get_components(o.get_word_id(["see", "also"])) == ["see", "also"],
    ),
    "TulmTermIndex": (
        open_term_index,
        {
            "get_term_def": (1,),
            "get_specific_words": (),
            "set_term_def": (1, [TermCG(1, 1)], ANY, [0]),
            "set_term_defs": ([(1, [TermCG(1, 1)])], ANY, [0]),
            "get_file_name": (),
            "analyse_pad_file": (),
            "analyse_index": (),
        },
        lambda o: o.set_term_def(5, [TermCG(2, 9)], ANY, [7]),
        lambda o: [(g.cg, g.frequency) for g in o.get_term_def(5)] == [(2, 9)] and o.get_specific_words() == [7],
    ),
    "TulmLocalIndex": (
        open_local_index,
        {
            "get_local_def": (1,),
            "get_local_length": (1,),
            "get_term_idents": (1,),
            "set_local_def": (1, [Term(1, 1)], ANY),
            "get_doc_count": (),
            "get_file_name": (),
            "analyse_pad_file": (),
            "analyse_index": (),
            "get_companion_file_name": (),
            "analyse_companion": (),
        },
        lambda o: o.set_local_def(5, [Term(3, 1), Term(4, 2)], ANY),
        lambda o: o.get_term_idents(5) == {3, 4},
    ),
    "TulmRetrolexicon": (
        open_retrolexicon,
        {
            "add_retro_words": ([RetroWord(1, "x")], ANY),
            "get_components": (1,),
            "get_file_name": (),
            "analyse_pad_file": (),
        },
        lambda o: o.add_retro_words([RetroWord(1, "see"), RetroWord(2, "also"), RetroWord(3, 1, 2)], ANY),
        lambda o: o.get_components(3) == ["see", "also"],
    ),
    "TulmLexicon": (
        open_lexicon,
        {
            "add_word": (["x"],),
            "get_id": (["x"],),
            "add_words": ([["x"], ["y", "z"]],),
            "get_ids": ([["x"]],),
            "get_identification": (),
            "integrity_and_counts": (),
            "dump": (),
        },
        lambda o: o.add_word(["see", "also"]),
        lambda o: o.get_id(["see", "also"]) == 3,
    ),
}
# close is tested apart; the others are static.
NOT_ON_AN_OBJECT = {"close", "repair_retrolexicon", "looks_like_lexicon_file"}


def public_methods(cls: type) -> set[str]:
    return {name for name in dir(cls) if not name.startswith("_") and callable(getattr(cls, name))}


def descriptors_under(folder: Path) -> set[str]:
    """The files under `folder` that this process holds open."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the descriptor of the listing itself
        if target.startswith(str(folder) + os.sep):
            found.add(target)
    return found


@pytest.mark.parametrize("name", CLASSES)
def test_every_call_after_close_raises_value_error(tmp_path: Path, name: str) -> None:
    opener, calls, _, _ = CLASSES[name]
    cls = getattr(_native, name)
    assert set(calls) == public_methods(cls) - NOT_ON_AN_OBJECT, "the table must call every method"
    obj = opener(str(tmp_path / "set"))
    for method, args in calls.items():
        getattr(obj, method)(*args)  # every call works while open
    assert obj.closed is False
    obj.close()
    assert obj.closed is True
    message = f"I/O operation on closed {name}"
    for method, args in calls.items():
        with pytest.raises(ValueError) as raised:
            getattr(obj, method)(*args)
        assert str(raised.value) == message, method
    with pytest.raises(ValueError) as raised:
        obj.__enter__()
    assert str(raised.value) == message
    obj.close()  # again: nothing
    assert obj.closed is True


@pytest.mark.parametrize("name", CLASSES)
def test_with_block_closes_and_lets_exceptions_through(tmp_path: Path, name: str) -> None:
    opener, _, write, _ = CLASSES[name]
    base = str(tmp_path / "set")
    with opener(base) as obj:
        assert obj.closed is False
        write(obj)
    assert obj.closed is True

    other = opener(base)
    with pytest.raises(KeyError, match="inside"), other as entered:
        assert entered is other
        raise KeyError("inside")
    assert other.closed is True


@pytest.mark.parametrize("name", CLASSES)
def test_closing_a_writer_releases_its_files_for_a_new_writer(tmp_path: Path, name: str) -> None:
    opener, _, write, written = CLASSES[name]
    base = str(tmp_path / "set")
    first = opener(base)
    write(first)
    assert descriptors_under(tmp_path), "an open writer holds its files"
    first.close()
    assert descriptors_under(tmp_path) == set()
    with opener(base) as second:
        assert written(second)
        write(second)  # the new writer writes too
        assert written(second)
    assert descriptors_under(tmp_path) == set()


def test_an_opening_that_fails_on_a_foreign_file_holds_nothing(tmp_path: Path) -> None:
    (tmp_path / "set.tulmtermindex").write_bytes(b"not an index file " * 64)
    with pytest.raises(_native.TulmError):
        _native.TulmTermIndex(str(tmp_path / "set"), True, ANY, 1, 16)
    assert descriptors_under(tmp_path) == set()


def test_a_closed_searcher_refuses_every_call_and_holds_no_file(tmp_path: Path) -> None:
    import tulm

    with tulm.Index(tmp_path / "idx", "w") as index:
        index.add(1, "see also the cat")
    searcher = _native.Searcher(str(tmp_path / "idx" / "tulm"), [1])
    query = _native.SearchQuery()
    query.add_term(searcher.word_id(["cat"]))
    candidates = searcher.candidates(query)
    calls: dict[str, tuple[Any, ...]] = {
        "word_id": (["cat"],),
        "candidates": (query,),
        "rank": (candidates, candidates.statistics),
        "hit": (query, _native.ScoredDocument(1, 1.0)),
        "search": (query,),
    }
    properties = ("identification", "stored_lengths")
    assert set(calls) | set(properties) == public_methods(_native.Searcher) - {"close"} | set(properties)
    assert [h.document for h in searcher.search(query).hits] == [1]
    assert descriptors_under(tmp_path), "an open searcher holds its files"
    with searcher as entered:
        assert entered is searcher and not searcher.closed
    assert searcher.closed and descriptors_under(tmp_path) == set()
    for method, args in calls.items():
        with pytest.raises(ValueError, match="^I/O operation on closed Searcher$"):
            getattr(searcher, method)(*args)
    for name in properties:
        with pytest.raises(ValueError, match="^I/O operation on closed Searcher$"):
            getattr(searcher, name)
    searcher.close()  # again: nothing
