"""The digest that seals each piece of a folder's bookkeeping: ``docs.json``
whole, and each line of ``docs.log``.

The piece is the compact JSON text of one object; its seal is a last member
``"digest"``, the BLAKE2b digest (16 bytes, in hexadecimal) of the text
without it, its UTF-8 bytes (surrogate escapes kept as the bytes they
stand for):

    {"delta":4,"documents":{"12":""},"removed":[],"digest":"<32 hex digits>"}

Readers ignore it; the integrity check (tulm.integrity) recomputes it, so
that a change to the bookkeeping that still reads as valid JSON (a path, an
identifier, a count) is reported instead of answered from. A path holding
the text ``"digest":`` is written escaped, so the member name appears
unescaped only as the seal's.
"""

from __future__ import annotations

import re
from typing import Iterable, Iterator

_SEAL = re.compile(r',?"digest":"([0-9a-f]{32})"\}$')


def _digest(text: str) -> str:
    import hashlib  # only writers and the check need it, not a search's start

    return hashlib.blake2b(text.encode("utf-8", "surrogateescape"), digest_size=16).hexdigest()


def sealed(text: str) -> str:
    """``text``, the compact JSON of one object, with its seal as a last member."""
    if not text.endswith("}"):
        raise ValueError("only the JSON text of an object is sealed")
    return f'{text[:-1]}{"" if text == "{}" else ","}"digest":"{_digest(text)}"}}'


def sealed_pieces(pieces: Iterable[str]) -> Iterator[str]:
    """``sealed`` of the text the pieces make (the JSON of an object with at
    least one member), given piece by piece: the digest is taken as they
    pass, and the last one carries the seal."""
    import hashlib

    digest = hashlib.blake2b(digest_size=16)
    last = None
    for piece in pieces:
        if last is not None:
            yield last
        digest.update(piece.encode("utf-8", "surrogateescape"))
        last = piece
    if last is None or not last.endswith("}"):
        raise ValueError("only the JSON text of an object is sealed")
    yield f'{last[:-1]},"digest":"{digest.hexdigest()}"}}'


def seal_state(text: str) -> bool | None:
    """Whether the text (white space at its end aside) carries a seal that
    matches it: True, or False for one that does not; None when it carries none."""
    text = text.rstrip()
    found = _SEAL.search(text)
    if found is None:
        return False if '"digest":' in text else None
    body = text[: found.start()] + "}"
    return _digest(body) == found.group(1)
