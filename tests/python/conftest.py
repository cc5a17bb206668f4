"""What the tests of the native classes share: the base name of a test's
files, a file's bytes, a Python child process, and an interrupt sent to a
child during its update."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

# Children of the tests are interrupted on purpose and must hear SIGINT. A
# process started in the background by a shell without job control ignores
# it, and its children inherit that (the library keeps an inherited "ignore",
# as it should): the test process takes Python's own handler instead, which a
# child does not inherit as "ignore".
signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def base(tmp_path: Path) -> str:
    """The path without extension of the files of one test."""
    return str(tmp_path / "base")


def file_bytes(path: str | Path) -> bytes:
    return Path(path).read_bytes()


def child(code: str, *args: str) -> subprocess.Popen[str]:
    """A Python child running `code` with `args`, its input and output piped as text."""
    return subprocess.Popen([sys.executable, "-c", code, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=dict(os.environ))


def interrupted_status(code: str, base: str, count: int, delay: float) -> int:
    """Runs `code` on (base, count) in a child, interrupts it `delay` seconds
    after it prints "go" (just before its update), and returns its exit status."""
    proc = child(code, base, str(count))
    try:
        assert proc.stdout is not None and proc.stdout.readline().strip() == "go"
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        return proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
