"""The module frame: import, docstring, TulmError."""

import tulm
from tulm import _native


def test_module_docstring_and_error_class():
    assert _native.__doc__ == "Native (C++) implementation of the tulm core index stack"
    assert issubclass(_native.TulmError, RuntimeError)
    assert _native.TulmError.__qualname__ == "TulmError"
    assert _native.TulmError.__module__ == "tulm._native"
    assert tulm.TulmError is _native.TulmError
