"""The file names of an index folder: the one place that knows the extensions.

An index folder holds the four index files under one base name, the local
index's companion, the document lengths file and the sidecar (see
``tulm.indexfolder``); a sharded folder holds a manifest and one index folder
per shard (see ``tulm.manifest``). Every module that names a file asks here.
"""

from __future__ import annotations

from tulm import _native

BASE_NAME = "tulm"
SIDECAR_NAME = "docs.json"
COMMIT_LOG = "docs.log"  # the commits since docs.json was last written whole (tulm.commitlog)
PENDING_NAME = "tulm.pending"  # a writer's changes not committed yet, and the commit being written (tulm.pending)
COMMIT_LOCK = "tulm.lock"  # readers share it while they read, a commit holds it alone while it writes

LEXICON_INDEX = ".tulmlexiconindex"
RETRO_LEXICON = ".tulmretrolexicon"
TERM_INDEX = ".tulmtermindex"
LOCAL_INDEX = ".tulmlocalindex"
LOCAL_COMPANION = ".tulmlocalmap"  # the local index's translation of document identifiers
DOCUMENT_LENGTHS = ".doclengths"
RUNS_PREFIX = ".tulm-runs-"  # the pipeline's temporary folders inside the index folder

# A sharded folder: its manifest, and its shard folders (complete, then under construction).
MANIFEST_NAME = "shards.json"
SHARD_PREFIX = "shard-"
TEMP_PREFIX = ".tmp-shard-"

# The four index files, in the order they are written about.
INDEX_FILES = (LEXICON_INDEX, RETRO_LEXICON, TERM_INDEX, LOCAL_INDEX)

# extension -> (kind, native class, entry size in bytes)
PAD_KINDS = {
    LEXICON_INDEX: ("lexicon index", "TulmLexiconIndex", _native.TulmLexiconIndex.ENTRY_SIZE),
    RETRO_LEXICON: ("retro lexicon", "TulmRetrolexicon", _native.TulmRetrolexicon.ENTRY_SIZE),
    TERM_INDEX: ("term index", "TulmTermIndex", _native.TulmTermIndex.ENTRY_SIZE),
    LOCAL_INDEX: ("local index", "TulmLocalIndex", _native.TulmLocalIndex.ENTRY_SIZE),
}
