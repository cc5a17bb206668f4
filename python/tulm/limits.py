"""The bounds of the options a caller gives: what is refused as absurd
before any work starts (a million threads, a budget larger than the
machine), in one place for the library and the command line."""

from __future__ import annotations

import os

MAX_THREADS = 256  # tokenising threads
MAX_LIMIT = 1 << 24  # hits a search may ask for
MAX_SHARDS = 4096
# The indexing budget of a writer of the library, which shares its process
# with the caller's own data: half that of `tulm index`, which keeps a
# million short documents under 256 MiB in all and costs no time (the
# postings spill to sorted runs sooner, which are merged as fast).
LIBRARY_BUDGET = 128 << 20


def physical_memory() -> int:
    """Bytes of memory the machine has (0 when it does not say)."""
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        return 0


def check_budget(budget: int, name: str = "memory_budget") -> None:
    """A memory budget of at least 1 MiB and at most the machine's memory (ValueError)."""
    if budget < 1 << 20:
        raise ValueError(f"{name} must be at least 1 MiB")
    machine = physical_memory()
    if machine and budget > machine:
        raise ValueError(f"{name} of {budget >> 20} MiB is more than the {machine >> 20} MiB this machine has")
