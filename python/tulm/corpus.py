"""Reading a corpus folder and cutting its texts into terms.

A corpus is a folder of text files, one document per file (a file larger
than the part size is indexed as several documents, its parts). ``tulm
index`` keeps the document identifiers of a folder in its sidecar: a file
keeps its identifiers for as long as it stays in the corpus.

The native tokeniser (``tulm._native.Tokeniser``) cuts the texts when
indexing; this module holds the same rules in plain Python, the reference
that the tests compare the native one with. A term is either a simple word
or a compound word (a sequence of words):

* words are runs of word characters (letters, digits, numbers, underscores,
  and combining marks, which belong to the letter before them) holding at
  least one letter, digit or number, registered in lower case
  (``str.lower``);
* compounds are the sequences of a user-given list and the learned
  collocations (at each word, the longest sequence of each list that starts
  there, its words separated by spaces and at most one line break each), and
  the runs of 2 to ``MAX_RUN`` capitalised words separated by spaces only
  (never a line break or punctuation), for example "Python Software
  Foundation", leading function words such as "The" dropped.

Every occurrence carries a category code taken from the surface form of its
first word, its position (the offset of its first character in the document's
text) and its length in characters (from its first to its last character).
A word longer than the lexicon can hold (254 bytes in UTF-8) is skipped, and
so is a compound whose occurrence spans more than 255 characters, the most
the local index can record.
"""

from __future__ import annotations

import functools
import os
import re
import unicodedata
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Iterator

# Category codes stored in the term index groups and the local index terms.
CG_WORD = 1
CG_NUMBER = 2
CG_CAPITALISED = 3
CATEGORY_NAMES = {CG_WORD: "word", CG_NUMBER: "number", CG_CAPITALISED: "capitalised"}

MAX_WORD_BYTES = 254  # a lexicon word is stored with a one-byte length
MAX_LENGTH = 255  # the local index stores a length in one byte
MAX_RUN = 6  # longest run of capitalised words taken as a compound

# Capitalised function words that start many sentences; a run of capitalised
# words loses them at its front ("The Python Tutorial" gives "python tutorial").
_LEADING_STOPWORDS = frozenset(
    "a an and as at but by for from if in into is it its no not of on or see so "
    "that the then these this those to when where which while with".split()
)

# What separates two words: only spaces, spaces and one line break, anything else.
GAP_SPACES, GAP_LINE_BREAK, GAP_BROKEN = 0, 1, 2


@dataclass(frozen=True)
class Occurrence:
    """One occurrence of a term in a document."""

    words: tuple[str, ...]  # the term's words, lower case
    cg: int  # category code
    position: int  # offset of the first character in the text
    length: int  # characters from the first to the last character


@dataclass(frozen=True)
class CompoundRules:
    """The compound words to find besides the runs of capitalised words."""

    compounds: frozenset[tuple[str, ...]] = frozenset()  # the user's sequences
    collocations: frozenset[tuple[str, ...]] = frozenset()  # learned pairs

    @classmethod
    def of(cls, compounds: Iterable[Iterable[str]] = (), collocations: Iterable[Iterable[str]] = ()) -> CompoundRules:
        return cls(
            frozenset(tuple(c) for c in compounds if len(tuple(c)) >= 2),
            frozenset(tuple(c) for c in collocations if len(tuple(c)) >= 2),
        )


@dataclass(frozen=True)
class _Token:
    text: str
    word: str  # lower case
    start: int
    end: int
    gap: int  # from the previous token


@functools.cache
def _word_pattern() -> re.Pattern[str]:
    """Runs of ``\\w`` characters and combining marks (built once, from unicodedata)."""
    marks: list[str] = []
    start = None
    for cp in range(0x110001):
        is_mark = cp <= 0x10FFFF and unicodedata.category(chr(cp)).startswith("M")
        if is_mark and start is None:
            start = cp
        elif not is_mark and start is not None:
            marks.append(re.escape(chr(start)) + ("-" + re.escape(chr(cp - 1)) if cp - 1 > start else ""))
            start = None
    return re.compile("[\\w" + "".join(marks) + "]+")


def category(surface: str) -> int:
    """The category code of a word as it appears in the text."""
    if surface.isdigit():
        return CG_NUMBER
    if surface[0].isupper():
        return CG_CAPITALISED
    return CG_WORD


def _gap(text: str) -> int:
    if not text.isspace():
        return GAP_BROKEN
    breaks = len(("x" + text + "x").splitlines()) - 1
    return GAP_SPACES if breaks == 0 else GAP_LINE_BREAK if breaks == 1 else GAP_BROKEN


def _tokens(text: str) -> list[_Token]:
    out: list[_Token] = []
    previous_end: int | None = None
    for match in _word_pattern().finditer(text):
        surface = match.group()
        word = surface.lower()
        if not any(c.isalnum() for c in surface) or len(word.encode("utf-8")) > MAX_WORD_BYTES:
            continue  # no letter or digit, or too long for the lexicon: it separates its neighbours
        gap = GAP_BROKEN if previous_end is None else _gap(text[previous_end : match.start()])
        out.append(_Token(surface, word, match.start(), match.end(), gap))
        previous_end = match.end()
    return out


def _occurrence(tokens: list[_Token]) -> Occurrence | None:
    length = tokens[-1].end - tokens[0].start
    if length > MAX_LENGTH:
        return None
    return Occurrence(tuple(t.word for t in tokens), category(tokens[0].text), tokens[0].start, length)


def _is_capitalised(token: _Token) -> bool:
    return token.text[0].isalpha() and token.text[0].isupper()


def _capitalised_runs(tokens: list[_Token]) -> Iterator[list[_Token]]:
    runs: list[list[_Token]] = []
    run: list[_Token] = []
    for token in tokens:
        if _is_capitalised(token) and run and token.gap == GAP_SPACES:
            run.append(token)
        else:
            runs.append(run)
            run = [token] if _is_capitalised(token) else []
    runs.append(run)
    for run in runs:
        while run and run[0].word in _LEADING_STOPWORDS:
            run = run[1:]
        if 2 <= len(run) <= MAX_RUN:
            yield run


def _listed(tokens: list[_Token], sequences: frozenset[tuple[str, ...]]) -> Iterator[list[_Token]]:
    """At every token, the longest sequence of the list that starts there."""
    lengths = sorted({len(s) for s in sequences}, reverse=True)
    for i in range(len(tokens)):
        for n in lengths:
            span = tokens[i : i + n]
            if len(span) == n and all(t.gap != GAP_BROKEN for t in span[1:]) and tuple(t.word for t in span) in sequences:
                yield span
                break


def tokenise(text: str, rules: CompoundRules = CompoundRules()) -> list[Occurrence]:
    """Every word and compound occurrence of a text, in position order (then shorter first)."""
    tokens = _tokens(text)
    found = [_occurrence([t]) for t in tokens]
    seen: set[tuple[int, int]] = set()
    spans = [*_listed(tokens, rules.compounds), *_listed(tokens, rules.collocations), *_capitalised_runs(tokens)]
    for span in spans:
        key = (span[0].start, span[-1].end)
        if key not in seen:
            seen.add(key)
            found.append(_occurrence(span))
    return sorted((o for o in found if o is not None), key=lambda o: (o.position, len(o.words)))


def query_words(text: str) -> list[str]:
    """The lower-case words of a search argument, tokenised like the corpus
    (by the native tokeniser, which indexed it)."""
    from tulm import _native

    return _native.Tokeniser.words(text)


BINARY_PROBE = 8192  # a file with a NUL byte in its first 8 KiB is binary
# Among the encodings the detector finds about as likely as its best, the
# Western European code page is taken (the fallback web browsers use for
# undeclared legacy text): short French or Spanish texts otherwise come out
# in Baltic or Central European code pages that fit their few accents as well.
PREFERRED_ENCODING = "cp1252"
PREFERENCE_MARGIN = 0.1


def detect(data: bytes) -> tuple[str, str] | None:
    """A document's text and its encoding: UTF-8 when its bytes are valid
    UTF-8, otherwise the encoding that charset-normalizer finds; None for
    binary data (a NUL byte in the first 8 KiB, or no encoding fits)."""
    if b"\0" in data[:BINARY_PROBE]:
        return None
    try:
        return data.decode("utf-8"), "utf-8"
    except UnicodeDecodeError:
        pass
    from charset_normalizer import from_bytes

    matches = list(from_bytes(data))
    if not matches:
        return None
    best = matches[0]
    for match in matches:
        if match.encoding == PREFERRED_ENCODING and match.chaos <= best.chaos + PREFERENCE_MARGIN:
            best = match
    return str(best), best.encoding


def decode(data: bytes) -> str | None:
    """A document's text as ``detect`` finds it, or None for binary data."""
    found = detect(data)
    return None if found is None else found[0]


def is_binary(path: str | Path) -> bool:
    """Whether a file holds a NUL byte in its first 8 KiB (an unreadable file is not binary)."""
    try:
        with open(path, "rb") as handle:
            return b"\0" in handle.read(BINARY_PROBE)
    except OSError:
        return False


def read_text(path: Path) -> str | None:
    """A document's text as ``tulm index`` read it (see ``decode``)."""
    return decode(path.read_bytes())


@dataclass(frozen=True, slots=True)
class CorpusFile:
    """A file of the corpus: its relative POSIX path, path, size and modification time."""

    rel: str
    path: str
    size: int
    mtime_ns: int


def list_files(root: Path, exclude: Path | None = None) -> list[CorpusFile]:
    """The regular files under ``root``, sorted by relative POSIX path.

    Hidden files and folders (name starting with a dot) and the folder
    ``exclude`` (the index folder, when it lies inside the corpus) are left
    out; symbolic links are followed. Nothing is read: binary files are
    recognised when indexing.
    """
    skip = os.path.realpath(exclude) if exclude is not None else None
    found: list[CorpusFile] = []
    pending = [("", os.fspath(root))]
    while pending:
        prefix, folder = pending.pop()
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue  # a folder that cannot be listed holds no file we can read
        for entry in entries:
            if entry.name.startswith("."):
                continue
            rel = prefix + entry.name
            try:
                if entry.is_dir():
                    if skip is None or os.path.realpath(entry.path) != skip:
                        pending.append((rel + "/", entry.path))
                    continue
                if not entry.is_file():
                    continue
                info = entry.stat()
            except OSError:
                continue  # vanished or unreadable entry: not a file of the corpus
            found.append(CorpusFile(rel, entry.path, info.st_size, info.st_mtime_ns))
    found.sort(key=lambda item: item.rel)
    return found
