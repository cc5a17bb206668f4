"""tulm: persistent, file-based indexes for text analysis.

``tulm.Index`` is an index folder (the one `tulm index` writes) as a Python
object: add documents, search them by BM25 with phrases, read the data
underneath; ``tulm.ShardedIndex`` is the same over a folder of shards. The
native module ``tulm._native`` holds the lexicons, the term
index, the local index, the indexing pipeline and the searcher; this package
re-exports its public names beside its own.
"""

import importlib
from typing import TYPE_CHECKING, Any

from tulm import _native
from tulm._native import *  # noqa: F401,F403
from tulm.errors import IndexFolderError

if TYPE_CHECKING:
    from tulm.index import DocumentTerm, Index, Posting
    from tulm.search import Clause, Hit, Passage, QueryResult
    from tulm.sharding import ShardedIndex

__version__ = "0.1.0"

# The package's own classes, each imported from its module when first asked
# for: `import tulm` and a process that runs one command load only what they use.
_HOMES = {
    "DocumentTerm": "tulm.index", "Index": "tulm.index", "Posting": "tulm.index",
    "Clause": "tulm.search", "Hit": "tulm.search", "Passage": "tulm.search", "QueryResult": "tulm.search",
    "ShardedIndex": "tulm.sharding",
}

__all__ = [name for name in dir(_native) if not name.startswith("_")] + ["IndexFolderError", *sorted(_HOMES)]


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module 'tulm' has no attribute {name!r}")
    value = getattr(importlib.import_module(home), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_HOMES})
