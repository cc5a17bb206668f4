"""Paths handed to the native module. A path is kept as the bytes the file
system gave (in Python, a str with surrogate escapes for the bytes that are
not UTF-8); the native module takes str as UTF-8, so such a path goes to it
as those bytes."""

from __future__ import annotations

import os
from typing import cast


def native_path(path: str | os.PathLike[str]) -> str:
    """The path as the native module takes it: the str itself when it is
    UTF-8, its file-system bytes otherwise (every native parameter typed str
    takes bytes as they are; the type says str for the stubs' sake)."""
    text = os.fspath(path)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return cast(str, os.fsencode(text))
    return text
