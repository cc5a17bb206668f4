"""Reading a corpus folder and cutting its texts into terms.

A corpus is a folder of text files, one document per file. Documents are
numbered 1, 2, 3, ... in the order of their relative paths (sorted as POSIX
paths), so the same folder always gives the same document identifiers.

A term is either a simple word or a compound word (a sequence of words):

* words are runs of letters, digits and underscores, registered in lower case;
* compounds are the word pairs and triples of a short built-in list (for
  example "list comprehension") and the runs of 2 to ``MAX_RUN`` adjacent
  capitalised words (for example "Python Software Foundation"), leading
  function words such as "The" dropped. Two words are adjacent when only
  spaces and at most one line break separate them.

Every occurrence carries a category code taken from the surface form of its
first word, its position (the offset of its first character in the document's
text) and its length in characters (from its first to its last character).
A word longer than the lexicon can hold (254 bytes in UTF-8) is skipped, and
so is a compound whose occurrence spans more than 255 characters, the most
the local index can record.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator

# Category codes stored in the term index groups and the local index terms.
CG_WORD = 1
CG_NUMBER = 2
CG_CAPITALISED = 3
CATEGORY_NAMES = {CG_WORD: "word", CG_NUMBER: "number", CG_CAPITALISED: "capitalised"}

MAX_WORD_BYTES = 254  # a lexicon word is stored with a one-byte length
MAX_LENGTH = 255  # the local index stores a length in one byte
MAX_RUN = 6  # longest run of capitalised words taken as a compound

# Word pairs and triples indexed as compounds wherever their words are adjacent.
BUILTIN_COMPOUNDS: frozenset[tuple[str, ...]] = frozenset(
    {
        ("list", "comprehension"),
        ("dictionary", "comprehension"),
        ("generator", "expression"),
        ("keyword", "argument"),
        ("positional", "argument"),
        ("default", "value"),
        ("standard", "library"),
        ("context", "manager"),
        ("class", "method"),
        ("static", "method"),
        ("data", "model"),
        ("name", "space"),
        ("floating", "point"),
        ("byte", "string"),
        ("for", "loop"),
        ("while", "loop"),
        ("exception", "handler"),
        ("type", "hint"),
        ("global", "variable"),
        ("local", "variable"),
        ("regular", "expression"),
        ("new", "york"),
        ("united", "states"),
        ("operating", "system"),
        ("file", "object"),
        ("built", "in", "function"),
    }
)
_COMPOUND_LENGTHS = sorted({len(c) for c in BUILTIN_COMPOUNDS}, reverse=True)

# Capitalised function words that start many sentences; a run of capitalised
# words loses them at its front ("The Python Tutorial" gives "python tutorial").
_LEADING_STOPWORDS = frozenset(
    "a an and as at but by for from if in into is it its no not of on or see so "
    "that the then these this those to when where which while with".split()
)

_WORD_RE = re.compile(r"\w+")
_GAP_RE = re.compile(r"[ \t\r\f\v]*\n?[ \t\r\f\v]*")


@dataclass(frozen=True)
class Occurrence:
    """One occurrence of a term in a document."""

    words: tuple[str, ...]  # the term's words, lower case
    cg: int  # category code
    position: int  # offset of the first character in the text
    length: int  # characters from the first to the last character


@dataclass(frozen=True)
class _Token:
    text: str
    start: int
    end: int


def category(surface: str) -> int:
    """The category code of a word as it appears in the text."""
    if surface.isdigit():
        return CG_NUMBER
    if surface[0].isupper():
        return CG_CAPITALISED
    return CG_WORD


def _tokens(text: str) -> list[_Token]:
    out = []
    for match in _WORD_RE.finditer(text):
        word = match.group()
        if word.strip("_") == "" or len(word.lower().encode("utf-8")) > MAX_WORD_BYTES:
            continue  # only underscores, or too long for the lexicon
        out.append(_Token(word, match.start(), match.end()))
    return out


def _adjacent(text: str, left: _Token, right: _Token) -> bool:
    return _GAP_RE.fullmatch(text, left.end, right.start) is not None


def _occurrence(tokens: list[_Token]) -> Occurrence | None:
    length = tokens[-1].end - tokens[0].start
    if length > MAX_LENGTH:
        return None
    words = tuple(t.text.lower() for t in tokens)
    return Occurrence(words, category(tokens[0].text), tokens[0].start, length)


def _is_capitalised(token: _Token) -> bool:
    return token.text[0].isalpha() and token.text[0].isupper()


def _capitalised_runs(text: str, tokens: list[_Token]) -> Iterator[list[_Token]]:
    runs: list[list[_Token]] = []
    run: list[_Token] = []
    for token in tokens:
        if _is_capitalised(token) and run and _adjacent(text, run[-1], token):
            run.append(token)
        else:
            runs.append(run)
            run = [token] if _is_capitalised(token) else []
    runs.append(run)
    for run in runs:
        while run and run[0].text.lower() in _LEADING_STOPWORDS:
            run = run[1:]
        if 2 <= len(run) <= MAX_RUN:
            yield run


def _builtin_compounds(text: str, tokens: list[_Token]) -> Iterator[list[_Token]]:
    for i in range(len(tokens)):
        for n in _COMPOUND_LENGTHS:
            span = tokens[i : i + n]
            if len(span) < n or tuple(t.text.lower() for t in span) not in BUILTIN_COMPOUNDS:
                continue
            if all(_adjacent(text, a, b) for a, b in zip(span, span[1:])):
                yield span
                break


def tokenise(text: str) -> list[Occurrence]:
    """Every word and compound occurrence of a text, in position order."""
    tokens = _tokens(text)
    found = [_occurrence([t]) for t in tokens]
    seen: set[tuple[int, int]] = set()
    for span in list(_builtin_compounds(text, tokens)) + list(_capitalised_runs(text, tokens)):
        key = (span[0].start, span[-1].end)
        if key not in seen:
            seen.add(key)
            found.append(_occurrence(span))
    return sorted((o for o in found if o is not None), key=lambda o: (o.position, len(o.words)))


def query_words(text: str) -> list[str]:
    """The lower-case words of a search argument, tokenised like the corpus."""
    return [t.text.lower() for t in _tokens(text)]


def read_text(path: Path) -> str:
    """A document's text: its bytes decoded as UTF-8, bad bytes replaced."""
    return path.read_bytes().decode("utf-8", errors="replace")


def _is_text(path: Path) -> bool:
    with path.open("rb") as handle:
        return b"\0" not in handle.read(8192)


def collect_documents(root: Path, exclude: Path | None = None) -> list[tuple[str, Path]]:
    """The text files under ``root`` as (relative POSIX path, path), sorted.

    Hidden files and folders (name starting with a dot), files holding a NUL
    byte in their first 8 KiB (binary files) and the folder ``exclude`` (the
    index folder, when it lies inside the corpus) are left out.
    """
    skip = exclude.resolve() if exclude is not None else None
    found = []
    for folder, dirs, files in os.walk(root):
        here = Path(folder)
        dirs[:] = [d for d in dirs if not d.startswith(".") and (here / d).resolve() != skip]
        for name in files:
            path = here / name
            if name.startswith(".") or not path.is_file() or not _is_text(path):
                continue
            found.append((path.relative_to(root).as_posix(), path))
    found.sort(key=lambda item: item[0])
    return found
