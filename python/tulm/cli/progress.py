"""Progress bars on stderr for the long commands (tqdm, imported only here)."""

from __future__ import annotations

import sys

from tulm.indexing import Bar, Progress, no_progress


def progress_bars(show: bool) -> Progress:
    """tqdm bars on stderr, shown when stderr is a terminal and ``show`` is set."""
    if not show or not sys.stderr.isatty():
        return no_progress
    from tqdm import tqdm  # type: ignore[import-untyped]

    def bar(desc: str, total: int) -> Bar:
        made: Bar = tqdm(desc=desc, total=total, unit="", file=sys.stderr, leave=False)
        return made

    return bar
