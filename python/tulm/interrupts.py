"""Ctrl-C in a program that uses the library.

The native file objects, used on their own, end the process with status 2
on SIGINT once an update is over (see ``_native.set_host_handles_interrupts``):
right for the command line, fatal for a notebook or a service. The library's
objects (``tulm.Index``, ``tulm.ShardedIndex``) hand SIGINT back to Python
instead: an interrupt during an update is held until the update ends, then
raised as KeyboardInterrupt in the calling thread (``held``); anywhere else
it is Python's own. The command line keeps the native behaviour
(``command_line``).
"""

from __future__ import annotations

import contextlib
import signal
import threading
from typing import Iterator

from tulm import _native

_command_line = False


def command_line() -> None:
    """The process is the command line: interrupts end it (status 2)."""
    global _command_line
    _command_line = True
    _native.set_host_handles_interrupts(False)


def library() -> None:
    """A library object was made: Python handles interrupts (unless the
    process is the command line)."""
    if not _command_line:
        _native.set_host_handles_interrupts(True)


@contextlib.contextmanager
def held() -> Iterator[None]:
    """Ctrl-C during the block waits for it to end, then raises
    KeyboardInterrupt (in the main thread: only it hears signals; elsewhere,
    and where SIGINT is ignored, nothing changes)."""
    if _command_line or threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGINT) in (signal.SIG_IGN, signal.SIG_DFL, None):
        yield
        return
    heard: list[int] = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: heard.append(number))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if heard:
        raise KeyboardInterrupt
