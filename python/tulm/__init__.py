"""tulm: persistent, file-based indexes for text analysis.

``tulm.Index`` is an index folder (the one `tulm index` writes) as a Python
object: add documents, search them by BM25 with phrases, read the data
underneath; ``tulm.ShardedIndex`` is the same over a folder of shards. The
native module ``tulm._native`` holds the lexicons, the term
index, the local index, the indexing pipeline and the searcher; this package
re-exports its public names beside its own.
"""

from typing import TYPE_CHECKING, Any

from tulm import _native
from tulm._native import *  # noqa: F401,F403
from tulm.errors import IndexFolderError
from tulm.index import DocumentTerm, Index, Posting
from tulm.search import Clause, Hit, Passage, QueryResult

if TYPE_CHECKING:
    from tulm.sharding import ShardedIndex

__version__ = "0.1.0"

__all__ = [name for name in dir(_native) if not name.startswith("_")] + [
    "Clause", "DocumentTerm", "Hit", "Index", "IndexFolderError", "Passage", "Posting", "QueryResult",
    "ShardedIndex",
]


def __getattr__(name: str) -> Any:
    # The sharding module (its threads and the shard manifest) is imported when first asked for,
    # so that `import tulm` and `tulm search` of one folder go without it.
    if name == "ShardedIndex":
        from tulm.sharding import ShardedIndex

        return ShardedIndex
    raise AttributeError(f"module 'tulm' has no attribute {name!r}")
