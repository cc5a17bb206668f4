"""`tulm index`: a corpus folder into an index folder.

The run has four steps, each with its own progress bar:

1. read and tokenise every document (nothing is written yet; every check on
   the corpus and on an existing index folder happens before any write);
2. register every distinct term in the lexicon index (with its retro
   lexicon): known words keep their identifiers, new ones get the next ones;
3. write the term index: for every term, one group per category code with
   the documents and frequencies; terms that no longer occur are erased;
4. write the local index: for every document, its terms with positions and
   lengths; documents that left the corpus are erased.

Every definition is written with the lexicon's identification after step 2,
so the four files end up carrying the same identification. ``docs.json`` is
rewritten before step 2 (marked incomplete, listing every document
identifier the local index may hold) and after step 4 (complete), so that a
run stopped half-way is finished by the next run into the same folder.

Limits of the local index format: a localisation length is one byte (the
tokeniser skips longer occurrences) and a term holds at most 255
localisations per record, so a term that occurs more often in one document is
stored as several consecutive records with the same term and category.
"""

from __future__ import annotations

import sys
from collections import defaultdict
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, TypeVar, cast

from tqdm import tqdm  # type: ignore[import-untyped]

from tulm import _native
from tulm.corpus import Occurrence, collect_documents, read_text, tokenise
from tulm.indexfolder import (
    LEXICON_KEYS,
    LOCAL_BLOCK,
    RETRO_BLOCK,
    SPECIFICS_NUMBER,
    TERM_BLOCK_MIN,
    CliError,
    IndexFolder,
    Sidecar,
    identification_tuple,
)

MAX_LOCALISATIONS = 255  # localisations of one term record (one byte on disk)

T = TypeVar("T")

# term identifier -> category code -> document identifier -> frequency
Postings = dict[int, dict[int, dict[int, int]]]


@dataclass
class IndexSummary:
    documents: int
    occurrences: int
    terms: int
    new_terms: int
    erased_terms: int
    erased_documents: int
    identification: tuple[int, int]


def _bar(items: Iterable[T], desc: str, total: int, show: bool) -> Iterable[T]:
    """A progress bar on stderr, shown only when stderr is a terminal and ``show`` is set."""
    bar = tqdm(items, desc=desc, total=total, unit="", disable=None if show else True, file=sys.stderr, leave=False)
    return cast(Iterable[T], bar)


def _check_corpus(corpus: Path, out: Path) -> list[tuple[str, Path]]:
    if not corpus.exists():
        raise CliError(f"corpus folder not found: {corpus}")
    if not corpus.is_dir():
        raise CliError(f"not a folder: {corpus}")
    if out.exists() and not out.is_dir():
        raise CliError(f"not a folder: {out}")
    if out.resolve() == corpus.resolve():
        raise CliError("the index folder must not be the corpus folder")
    documents = collect_documents(corpus, exclude=out)
    if not documents:
        raise CliError(f"{corpus} holds no text file to index")
    return documents


def _check_existing(folder: IndexFolder) -> Sidecar | None:
    """Refuses a folder whose files were not written together by `tulm index`."""
    if not folder.path.exists():
        return None
    foreign = folder.foreign_tulm_files()
    sidecar = folder.read_sidecar()
    existing = folder.existing_files()
    if foreign or (existing and sidecar is None):
        names = ", ".join(p.name for p in (foreign or existing))
        raise CliError(
            f"{folder.path} holds tulm files not written by `tulm index` ({names}); "
            "choose an empty folder or remove them"
        )
    if not existing:
        return sidecar
    try:
        lexicon = _native.TulmLexiconIndex(folder.base, False, True)
        expected = lexicon.get_identification()
        if sidecar is not None and sidecar.state == "complete":
            # A finished run left all files at the lexicon's identification.
            for ext in (".tulmtermindex", ".tulmlocalindex"):
                if not folder.file(ext).exists():
                    raise CliError(f"{folder.path}: {folder.file(ext).name} is missing")
            _native.TulmTermIndex(folder.base, False, expected, SPECIFICS_NUMBER)
            _native.TulmLocalIndex(folder.base, False, expected)
    except _native.TulmError as error:
        raise CliError(f"{folder.path}: the index files do not belong together or are damaged: {error}") from None
    if sidecar is not None and sidecar.state == "complete" and identification_tuple(expected) != sidecar.identification:
        raise CliError(f"{folder.path}: {folder.sidecar_path.name} does not match the lexicon; the files do not belong together")
    return sidecar


def _register_terms(
    folder: IndexFolder, texts: list[list[Occurrence]], show: bool
) -> tuple[_native.TulmLexiconIndex, dict[tuple[str, ...], int], int]:
    lexicon = _native.TulmLexiconIndex(folder.base, True, True, LEXICON_KEYS, RETRO_BLOCK)
    before = lexicon.get_identification().lexicon_words_nb
    distinct = list(dict.fromkeys(o.words for occurrences in texts for o in occurrences))
    ids = {words: lexicon.add_word(list(words)) for words in _bar(distinct, "lexicon", len(distinct), show)}
    return lexicon, ids, lexicon.get_identification().lexicon_words_nb - before


def _postings(texts: list[list[Occurrence]], ids: dict[tuple[str, ...], int]) -> Postings:
    postings: Postings = defaultdict(lambda: defaultdict(lambda: defaultdict(int)))
    for doc, occurrences in enumerate(texts, start=1):
        for o in occurrences:
            postings[ids[o.words]][o.cg][doc] += 1
    return postings


def _term_def(groups: dict[int, dict[int, int]]) -> list[_native.TermCG]:
    out = []
    for cg in sorted(groups):
        docs = groups[cg]
        group = _native.TermCG(cg, sum(docs.values()))
        group.documents = [_native.Document(d, f) for d, f in sorted(docs.items())]
        out.append(group)
    return out


def _open_writer(folder: IndexFolder, ext: str, ident: _native.Identification, make: Callable[[_native.Identification], T]) -> T:
    # A new file starts with the lexicon's identification; an existing one is
    # accepted whatever it holds (checked before), each write brings it up to date.
    return make(_native.Identification() if folder.file(ext).exists() else ident)


def _write_terms(folder: IndexFolder, postings: Postings, ident: _native.Identification, specifics: list[int], show: bool) -> int:
    block = max(TERM_BLOCK_MIN, ident.lexicon_words_nb + 1)  # one new block reaches every identifier
    terms = _open_writer(
        folder, ".tulmtermindex", ident,
        lambda i: _native.TulmTermIndex(folder.base, True, i, SPECIFICS_NUMBER, block),
    )
    for term in _bar(sorted(postings), "term index", len(postings), show):
        terms.set_term_def(term, _term_def(postings[term]), ident, specifics)
    erased = 0
    for term in range(1, terms.analyse_index().max_ident):
        if term not in postings and terms.get_term_def(term) is not None:
            terms.set_term_def(term, [], ident, specifics)
            erased += 1
    # Identifier 0 never has a definition: erasing it rewrites the trailer, so
    # the specifics and the identification are current even if nothing changed.
    terms.set_term_def(0, [], ident, specifics)
    return erased


def _chunks(term: int, cg: int, localisations: list[tuple[int, int]]) -> list[_native.Term]:
    out = []
    for start in range(0, len(localisations), MAX_LOCALISATIONS):
        record = _native.Term(term, cg)
        record.localisation = [_native.Localisation(p, n) for p, n in localisations[start : start + MAX_LOCALISATIONS]]
        out.append(record)
    return out


def local_def(occurrences: list[tuple[int, int, int, int]]) -> list[_native.Term]:
    """A document's local definition: one record per (term, category).

    ``occurrences`` are (term, cg, position, length) in position order; the
    records come in the order of their first occurrence, each with its
    localisations in position order, split into records of at most 255.
    """
    grouped: dict[tuple[int, int], list[tuple[int, int]]] = {}
    for term, cg, position, length in occurrences:
        grouped.setdefault((term, cg), []).append((position, length))
    return [record for (term, cg), locs in grouped.items() for record in _chunks(term, cg, locs)]


def _write_locals(
    folder: IndexFolder, texts: list[list[Occurrence]], ids: dict[tuple[str, ...], int],
    stale: set[int], ident: _native.Identification, show: bool,
) -> int:
    local = _open_writer(
        folder, ".tulmlocalindex", ident,
        lambda i: _native.TulmLocalIndex(folder.base, True, i, LOCAL_BLOCK),
    )
    for doc, occurrences in _bar(enumerate(texts, start=1), "local index", len(texts), show):
        local.set_local_def(doc, local_def([(ids[o.words], o.cg, o.position, o.length) for o in occurrences]), ident)
    erased = 0
    for doc in sorted(stale):
        if local.get_local_def(doc) is not None:
            local.set_local_def(doc, [], ident)
            erased += 1
    return erased


def _verify(folder: IndexFolder, ident: _native.Identification) -> None:
    """Reopens the written files as `tulm search` will, with the lexicon's identification."""
    _native.TulmLexiconIndex(folder.base, False, True)
    _native.TulmTermIndex(folder.base, False, ident, SPECIFICS_NUMBER)
    _native.TulmLocalIndex(folder.base, False, ident)


def build_index(corpus: Path, out: Path, show_progress: bool = True) -> IndexSummary:
    """Indexes every text file of ``corpus`` into the folder ``out``."""
    documents = _check_corpus(corpus, out)
    folder = IndexFolder(out)
    previous = _check_existing(folder)
    texts = [tokenise(read_text(path)) for _, path in _bar(documents, "reading", len(documents), show_progress)]
    new_ids = set(range(1, len(documents) + 1))
    old_ids = set(previous.documents) | set(previous.pending) if previous else set()

    out.mkdir(parents=True, exist_ok=True)
    sidecar = Sidecar(corpus=str(corpus.resolve()), state="incomplete", pending=sorted(old_ids | new_ids))
    sidecar.documents = previous.documents if previous else {}
    sidecar.identification = previous.identification if previous else (0, 0)
    folder.write_sidecar(sidecar)

    try:
        lexicon, ids, new_terms = _register_terms(folder, texts, show_progress)
        ident = lexicon.get_identification()
        postings = _postings(texts, ids)
        occurrences = sum(len(t) for t in texts)
        specifics = [len(documents), min(occurrences, 2**32 - 1)]
        erased_terms = _write_terms(folder, postings, ident, specifics, show_progress)
        erased_documents = _write_locals(folder, texts, ids, old_ids - new_ids, ident, show_progress)
        _verify(folder, ident)
    except _native.TulmError as error:
        raise CliError(f"{out}: indexing failed: {error}") from None

    sidecar.state = "complete"
    sidecar.identification = identification_tuple(ident)
    sidecar.documents = {i: rel for i, (rel, _) in enumerate(documents, start=1)}
    sidecar.pending = []
    folder.write_sidecar(sidecar)
    return IndexSummary(
        documents=len(documents),
        occurrences=occurrences,
        terms=len(postings),
        new_terms=new_terms,
        erased_terms=erased_terms,
        erased_documents=erased_documents,
        identification=sidecar.identification,
    )

