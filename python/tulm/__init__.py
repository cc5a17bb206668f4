"""tulm: persistent, file-based indexes for text analysis.

The native module ``tulm._native`` holds the lexicons, the term index and the
local index; this package re-exports its public names.
"""

from tulm import _native
from tulm._native import *  # noqa: F401,F403

__version__ = "0.1.0"
from tulm.sharding import ShardedIndex

__all__ = [name for name in dir(_native) if not name.startswith("_")] + ["ShardedIndex"]
