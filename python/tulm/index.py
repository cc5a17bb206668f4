"""``tulm.Index``: an index folder as a Python object.

    with tulm.Index("notes-index", "w") as index:      # created, or opened to update
        index.add(1, "The cat sat on the mat.")
        index.add_many((i, text) for i, text in enumerate(texts, start=2))
        index.remove(7)
        index.commit()
        for hit in index.search('"the cat" mat', limit=5):
            print(hit.doc_id, hit.score, hit.passage.marked())

The folder is the one `tulm index` writes (see ``tulm.indexfolder``): a
folder of `tulm index` opens here, and `tulm search` reads a folder written
here. Documents are named by their identifiers, integers from 1 to
4294967294; a document indexed from a corpus file also has its file's path.

Mode "r" opens the folder as a reader; several readers, in any process, may
read at once. Mode "w" takes the folder's writer lock for the object's life:
one writer at a time, and `tulm index` is refused while it is held. Writes go
through the native indexing pipeline in bounded memory and become visible to
searches at ``commit()``; ``close()`` (and the end of a ``with`` block)
commits what is pending. Reading in mode "w" sees the last commit, and is
refused while changes are pending.

Errors: ``tulm.IndexFolderError`` (a ``tulm.TulmError``) for a folder that
cannot be used, ``ValueError`` for bad arguments and for any call on a
closed index.
"""

from __future__ import annotations

import contextlib
import operator
import os
import threading
from dataclasses import dataclass
from pathlib import Path
from types import TracebackType
from typing import Any, Iterable, Iterator, Sequence

from tulm import _native, interrupts
from tulm.errors import IndexFolderError
from tulm.limits import LIBRARY_BUDGET, MAX_THREADS, check_budget
from tulm.extensions import INDEX_FILES
from tulm.indexfolder import (
    RETRO_BLOCK,
    IndexFolder,
    IndexSet,
    open_index_set,
)
from tulm.writer import MAX_TEXT_BYTES, FolderWriter
from tulm.search import DEFAULT_B, DEFAULT_K1, Hit, QueryResult, count_query, run_query
from tulm.paths import native_path

MAX_DOCUMENT = 0xFFFFFFFE  # the largest document identifier
DEFAULT_BUDGET = LIBRARY_BUDGET


@dataclass(frozen=True, slots=True)
class Posting:
    """A document holding a term: its identifier, the category code of the
    occurrences (1 word, 2 number, 3 capitalised) and their number."""

    doc_id: int
    category: int
    frequency: int


@dataclass(frozen=True, slots=True)
class DocumentTerm:
    """A term of a document: its identifier, its words, the category code of
    its occurrences and their places as (position, length) in characters."""

    term: int
    words: tuple[str, ...]
    category: int
    places: tuple[tuple[int, int], ...]


def _doc_id(doc_id: Any) -> int:
    if isinstance(doc_id, bool):
        raise ValueError("a document identifier is an int, not bool")
    try:
        found = operator.index(doc_id)  # numpy's integers too
    except TypeError:
        raise ValueError(f"a document identifier is an int, not {type(doc_id).__name__}") from None
    if not 1 <= found <= MAX_DOCUMENT:
        raise ValueError(f"document identifier {found} is out of range (1 to {MAX_DOCUMENT})")
    return found


def _checked(document: Any) -> tuple[int, bytes, bytes]:
    """A document as the pending file holds it (identifier, UTF-8 text, path
    as bytes), refused with a ValueError naming it when the commit would
    refuse it. (The pending file checks plain (int, str) pairs itself and
    hands everything else here.)"""
    if len(document) == 2:
        doc_id, text = document
        path = b""
    elif len(document) == 3:
        doc_id, text, given = document
        path = b"" if given is None else os.fsencode(given)
    else:
        raise ValueError(f"a document is (doc_id, text) or (doc_id, text, path), not {len(document)} items")
    if type(doc_id) is not int or not 1 <= doc_id <= MAX_DOCUMENT:
        doc_id = _doc_id(doc_id)
    if type(text) is not str:
        if not isinstance(text, str):
            raise ValueError(f"a document's text is a str, not {type(text).__name__}")
    if "\0" in text:
        raise ValueError(f"document {doc_id}: a NUL character; texts are indexed, binary data is not")
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"document {doc_id}: a lone surrogate; a text is Unicode that UTF-8 can encode") from None
    if len(data) > MAX_TEXT_BYTES:
        raise ValueError(f"document {doc_id}: {len(data)} bytes, more than the {MAX_TEXT_BYTES} a document may hold")
    return doc_id, data, path


def _spelled(components: list[str | bytes]) -> tuple[str, ...]:
    return tuple(c if isinstance(c, str) else c.decode("utf-8", "replace") for c in components)


class Index:
    """An index folder: search it, read its data, and in mode "w" change it."""

    def __init__(self, path: str | os.PathLike[str], mode: str = "r", *,
                 memory_budget: int = DEFAULT_BUDGET, threads: int = 0, word_order: bool = True,
                 durable: bool = True) -> None:
        """``memory_budget`` and ``threads``: of the indexing pipeline (mode
        "w"). ``word_order``: keep the word order of every document in memory
        from the first phrase search on (about 4 bytes a word), so that later
        phrase searches are fast; False for an index that searches once.
        ``durable``: a commit returns once what it made visible is on stable
        storage; False (bulk loads) skips the syncs, so that a power failure
        may lose the last commits (a killed process still loses none)."""
        if mode not in ("r", "w"):
            raise ValueError(f"mode must be 'r' or 'w', not {mode!r}")
        for name, value in (("memory_budget", memory_budget), ("threads", threads)):
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(f"{name} must be an int, not {type(value).__name__}")
        check_budget(memory_budget)
        if not 0 <= threads <= MAX_THREADS:
            raise ValueError(f"threads must be from 0 to {MAX_THREADS}")
        interrupts.library()
        self.path = Path(path)
        self.mode = mode
        self._turn = threading.RLock()  # one call at a time; threads sharing the object take turns
        self._folder = IndexFolder(self.path)
        self._writer = FolderWriter(self._folder, memory_budget, threads, bool(durable)) if mode == "w" else None
        self._reader: IndexSet | None = None
        self._word_order = word_order
        self._closed = False
        if self._writer is None:
            self._reader = open_index_set(self.path, word_order)

    # -------------------------------------------------------------- life

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Commits what is pending (mode "w"), closes the files and gives the
        writer lock up. Closing again does nothing."""
        with self._turn:
            if self._closed:
                return
            try:
                if self._writer is not None:
                    with interrupts.held():
                        self._writer.commit()
            finally:
                self._close_reader()
                if self._writer is not None:
                    self._writer.discard()
                    self._writer.release()
                self._closed = True

    def __enter__(self) -> Index:
        self._check_open()
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc_value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if exc_type is not None and self._writer is not None and not self._closed:
            try:
                self._writer.commit()  # what was added before the error stays
            except Exception:
                self._writer.discard()
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"mode {self.mode!r}"
        return f"<tulm.Index {str(self.path)!r}, {state}>"

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("I/O operation on closed Index")

    def _close_reader(self) -> None:
        if self._reader is not None:
            self._reader.close()
            self._reader = None

    @contextlib.contextmanager
    def _reading(self) -> Iterator[IndexSet]:
        """The folder's files as of its last commit, for the block (mode "w"
        reads them too: what is pending is not there). Calls from several
        threads take turns."""
        with self._turn:
            self._check_open()
            if self._reader is None:
                if self._writer is not None and not self._folder.existing_files():
                    raise ValueError("the index holds nothing yet; add documents and commit() before reading")
                self._reader = open_index_set(self.path, self._word_order)
            with self._reader.reading() as reader:
                yield reader

    @contextlib.contextmanager
    def _writing(self) -> Iterator[FolderWriter]:
        """The writer, for the block; Ctrl-C waits for its end; calls from
        several threads take turns."""
        with self._turn:
            self._check_open()
            if self._writer is None:
                raise ValueError("the index is open for reading; open it with mode 'w' to change it")
            with interrupts.held():
                yield self._writer

    # -------------------------------------------------------------- writing

    def add(self, doc_id: int, text: str, path: str | os.PathLike[str] | None = None) -> None:
        """Indexes ``text`` as document ``doc_id``, replacing the document of
        that identifier if there is one, at the next commit. ``path``: the
        file the text came from, if any (hits name it, and cut their passages
        from it while it still holds the text)."""
        self.add_many(((doc_id, text, path),))

    def add_many(self, documents: Iterable[tuple[Any, ...]]) -> int:
        """Indexes every (doc_id, text) or (doc_id, text, path) of the
        iterable at the next commit, reading it as it goes (memory does not
        grow with it); returns the number of documents. A document refused
        (ValueError naming it) ends the call; those before it stay pending."""
        with self._writing() as writer:
            return writer.add_many(documents, _checked)

    def remove(self, doc_id: int) -> bool:
        """Erases document ``doc_id`` at the next commit; False when the index
        (with what is pending) does not hold it."""
        with self._writing() as writer:
            return writer.remove(_doc_id(doc_id))

    def commit(self) -> None:
        """Writes everything pending; searches, in this process and in others,
        see it from now on. With ``durable`` (the default) it is on stable
        storage when this returns."""
        with self._writing() as writer:
            writer.commit()

    def rollback(self) -> None:
        """Drops every change made since the last commit."""
        with self._writing() as writer:
            writer.discard()

    # -------------------------------------------------------------- reading

    def search(self, query: str, limit: int = 10, *, k1: float = DEFAULT_K1, b: float = DEFAULT_B,
               match: str = "all", passages: bool = True, idf_floor: float | None = None) -> list[Hit]:
        """The ``limit`` best documents matching ``query``, by BM25 (k1, b).
        The query language (see tulm.search): words, "phrases", "a b"~k and
        NEAR(a b, k), prefix*, AND, OR, NOT, -word and parentheses; terms side
        by side must all hold with ``match="all"``, any of them with
        ``match="any"``. ``passages=False`` returns the hits without cutting
        their passages (``passage`` is None; the fast path for ranking).
        ``idf_floor``: weigh words by the classic idf ln((N - df + 0.5) /
        (df + 0.5)) floored at this value (a word in more than half the
        documents weighs it); None keeps ln((N + 1) / (df + 0.5))."""
        for name, value in (("k1", k1), ("b", b)):
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise TypeError(f"{name} must be a number, not {type(value).__name__}")
        with self._reading() as reader:
            return run_query(reader, query, limit, k1, b, match=match, passages=passages, idf_floor=idf_floor,
                             clauses=False).hits

    def query(self, query: str, limit: int = 10, *, k1: float = DEFAULT_K1, b: float = DEFAULT_B,
              match: str = "all", passages: bool = True, count: bool = False,
              idf_floor: float | None = None) -> QueryResult:
        """``search`` with what it found out on the way: the clauses, their
        document counts, the number of documents matching (``total``; exact
        when ``exact`` is True, as it always is with ``count=True``)."""
        for name, value in (("k1", k1), ("b", b)):
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise TypeError(f"{name} must be a number, not {type(value).__name__}")
        with self._reading() as reader:
            return run_query(reader, query, limit, k1, b, match=match, passages=passages, count=count,
                             idf_floor=idf_floor)

    def count(self, query: str, match: str = "all") -> int:
        """The exact number of documents matching ``query`` (phrases, NEAR and
        NOT checked on positions)."""
        with self._reading() as reader:
            return count_query(reader, query, match)

    @property
    def documents(self) -> dict[int, str | None]:
        """Every document identifier, with its file's path (None when it has none)."""
        with self._reading() as reader:
            return {doc: path or None for doc, path in sorted(reader.table().items())}

    def __len__(self) -> int:
        with self._reading() as reader:
            return reader.state.document_count

    def word_id(self, words: str | Sequence[str]) -> int:
        """The identifier of a term: a text (cut into words as documents are:
        one word, or a compound of several) or its lower-case words. 0 when the
        lexicon does not hold it."""
        if isinstance(words, str):
            if not words.isascii():
                try:
                    words.encode("utf-8")
                except UnicodeEncodeError:
                    raise ValueError(f"{words!r} holds a lone surrogate, which no text indexed holds") from None
            found = _native.Tokeniser.words(words)
        else:
            found = list(words)
            if not all(isinstance(word, str) for word in found):
                raise TypeError("a term is a text or a list of its words (str)")
        if not found:
            raise ValueError(f"no word in {words!r}")
        with self._reading() as reader:
            return int(reader.searcher.word_id(found))

    def words(self, term: int) -> tuple[str, ...] | None:
        """The words of term identifier ``term``; None when there is no such term."""
        if isinstance(term, bool) or not isinstance(term, int) or term < 0:
            raise ValueError(f"a term identifier is an int of at least 0, not {term!r}")
        with self._reading() as reader:
            if term == 0 or term > reader.identification.lexicon_words_nb:
                return None
            components = reader.lexicon.get_components(term)
        return None if components is None else _spelled(components)

    def postings(self, term: str | Sequence[str] | int) -> list[Posting]:
        """The documents holding a term (given as for word_id, or as its
        identifier), by document then category; [] for a term in no document."""
        if isinstance(term, bool):
            raise TypeError("a term is a text, its words or its identifier, not a bool")
        if isinstance(term, int):
            if not 0 <= term <= MAX_DOCUMENT:
                raise ValueError(f"term identifier {term} is out of range (0 to {MAX_DOCUMENT})")
            ident = term
        else:
            ident = self.word_id(term)
        with self._reading() as reader:
            groups = reader.terms.get_term_def(ident) if ident else None
        found = [Posting(d.ident, g.cg, d.frequency) for g in groups or [] for d in g.documents]
        return sorted(found, key=lambda p: (p.doc_id, p.category))

    def document_terms(self, doc_id: int) -> list[DocumentTerm]:
        """The terms of a document with their places, as the local index keeps
        them; [] for a document the index does not hold."""
        doc_id = _doc_id(doc_id)
        with self._reading() as reader:
            records = reader.locals.get_local_def(doc_id) or []
            spelled: dict[int, tuple[str, ...]] = {}
            out = []
            for record in records:
                if record.term not in spelled:
                    spelled[record.term] = _spelled(reader.lexicon.get_components(record.term) or [])
                places = tuple((place.position, place.length) for place in record.localisation)
                out.append(DocumentTerm(record.term, spelled[record.term], record.cg, places))
        return out

    # -------------------------------------------------------------- maintenance

    @staticmethod
    def check(path: str | os.PathLike[str], fast: bool = False) -> list[str]:
        """What is wrong with an index folder, one sentence per problem; []
        when sound. Every definition of every file is read and every
        reference between the files followed (see tulm.integrity), in time
        linear in the folder's size; ``fast`` keeps to the bookkeeping and
        each file's analysis."""
        from tulm.integrity import check_folder

        return check_folder(Path(path), fast)

    @staticmethod
    def repair(path: str | os.PathLike[str]) -> int:
        """Brings the retro lexicon of a folder back in step with its lexicon
        index (after a writer was killed); returns the records written (0:
        nothing was out of step). Refused while a writer holds the folder."""
        folder = IndexFolder(Path(path))
        if not folder.file(INDEX_FILES[0]).is_file():
            raise IndexFolderError(f"no lexicon index {folder.file(INDEX_FILES[0])}")
        with folder.writer_lock():
            return repair_lexicon(folder.base)


def repair_lexicon(base: str) -> int:
    """The retro lexicon of the lexicon index ``base`` brought in step; the
    number of records written."""
    lexicon, retro = base + INDEX_FILES[0], base + INDEX_FILES[1]
    # A missing retro lexicon is created with the block size `tulm index`
    # uses; an existing one keeps the size of its first block.
    block = 0 if Path(retro).exists() else RETRO_BLOCK
    try:
        return int(_native.TulmLexiconIndex.repair_retrolexicon(native_path(base), block))
    except _native.TulmError as error:
        raise IndexFolderError(f"cannot repair {lexicon}: {error}") from None
