"""The module frame: import, docstring, TulmError, the names imported when asked for."""

import pytest

import tulm
from tulm import _native


def test_module_docstring_and_error_class():
    assert _native.__doc__ == "Native (C++) implementation of the tulm core index stack"
    assert issubclass(_native.TulmError, RuntimeError)
    assert _native.TulmError.__qualname__ == "TulmError"
    assert _native.TulmError.__module__ == "tulm._native"
    assert tulm.TulmError is _native.TulmError


def test_the_package_names_are_imported_when_first_asked_for():
    """`import tulm` loads the native module alone; every name of __all__ is
    there when asked for, each the class of its module."""
    import os
    import subprocess
    import sys

    script = (
        "import sys, tulm\n"
        "before = {m for m in sys.modules if m.startswith('tulm.')}\n"
        "missing = [n for n in tulm.__all__ if not hasattr(tulm, n)]\n"
        "from tulm.index import Index\n"
        "from tulm.search import Hit\n"
        "print(sorted(before), missing, tulm.Index is Index, tulm.Hit is Hit, 'Index' in dir(tulm))\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ),
                         check=True).stdout
    assert out == "['tulm._native', 'tulm.errors'] [] True True True\n"
    with pytest.raises(AttributeError, match="has no attribute 'Nothing'"):
        tulm.Nothing  # noqa: B018
