"""The `tulm` command, on top of the library: see ``tulm.cli.main``."""

from tulm.cli.main import main

__all__ = ["main"]
