"""The library's own error: a folder that cannot be used as asked.

``IndexFolderError`` is a ``tulm.TulmError`` (itself a ``RuntimeError``), so
one ``except tulm.TulmError`` catches it and every failure of the native
layer. Bad arguments (a negative limit, a document identifier out of range)
raise ``ValueError``; a call on a closed object raises ``ValueError`` too.
"""

from __future__ import annotations

from tulm._native import TulmError


class IndexFolderError(TulmError):
    """An index folder (or one of its files) cannot be used as asked: missing,
    not an index folder, files that do not belong together, a run in progress
    or unfinished, a second writer."""
