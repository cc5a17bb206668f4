"""The type stubs of tulm._native against the built module.

mypy's stubtest checks that every class, method and attribute of the stub
exists in the module and the other way round. The binding layer's functions
carry no introspectable signature, so stubtest cannot compare argument names
and defaults, nor see a stub attribute the module lacks: the second test
compares those with the signature lines that the binding layer writes at the
head of every docstring. The third type-checks the package's own code against
the stubs.
"""

from __future__ import annotations

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

from tulm import _native

STUB = Path(_native.__file__).with_name("_native.pyi")
SIGNATURE = re.compile(r"^(?:\d+\. )?(\w+)\((.*)\) -> .*$", re.M)


def run(args: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    """Runs a module with this process's environment, from ``cwd`` (so caches land there).

    PYTHONPATH entries are made absolute, so that they name the same folders
    from ``cwd``.
    """
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, env=env, timeout=300)


def test_stubtest_passes(tmp_path: Path) -> None:
    assert STUB.exists() and STUB.with_name("py.typed").exists()
    proc = run(["mypy.stubtest", "tulm._native"], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success" in proc.stdout


def _split_parameters(text: str) -> list[str]:
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    return parts + ([current.strip()] if current.strip() else [])


def _runtime_signatures(function: object, static: bool = False) -> list[list[tuple[str, str | None]]]:
    """(name, default) of every parameter after self (of every one for a static method), per overload."""
    found = []
    for match in SIGNATURE.finditer(getattr(function, "__doc__", "") or ""):
        if match.group(2) == "*args, **kwargs":
            continue  # the head line of an overloaded function
        params = []
        for part in _split_parameters(match.group(2))[0 if static else 1 :]:
            name, _, rest = part.partition(":")
            default = rest.split(" = ", 1)[1] if " = " in rest else None
            params.append((name.strip(), default))
        found.append(params)
    return found


def _stub_classes() -> dict[str, ast.ClassDef]:
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def _stub_members(cls: ast.ClassDef) -> tuple[set[str], dict[str, list[list[tuple[str, str | None]]]]]:
    """Attribute names, and (name, default) of the parameters of every method after self (all of them for a static method)."""
    attributes: set[str] = set()
    methods: dict[str, list[list[tuple[str, str | None]]]] = {}
    for node in cls.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and node.target.id != "__hash__":
            attributes.add(node.target.id)
        elif isinstance(node, ast.FunctionDef):
            decorators = {ast.unparse(d) for d in node.decorator_list}
            if "property" in decorators or any(d.endswith(".setter") for d in decorators):
                attributes.add(node.name)
                continue
            args = node.args.args[0 if "staticmethod" in decorators else 1 :]
            defaults = [None] * (len(args) - len(node.args.defaults)) + [ast.unparse(d) for d in node.args.defaults]
            methods.setdefault(node.name, []).append([(a.arg, d) for a, d in zip(args, defaults)])
    return attributes, methods


def test_stub_arguments_and_attributes_match_the_module() -> None:
    classes = _stub_classes()
    runtime_classes = {name for name in dir(_native) if isinstance(getattr(_native, name), type)}
    assert set(classes) - {"_BindingType"} == runtime_classes
    for name, cls in classes.items():
        if name in ("_BindingType", "TulmError"):
            continue
        runtime = getattr(_native, name)
        attributes, methods = _stub_members(cls)
        properties = {k for k, v in vars(runtime).items() if isinstance(v, property)}
        assert attributes == properties, name
        for method, overloads in methods.items():
            if method.startswith("__") and method != "__init__":
                continue  # operator methods: positional, named arg0 by the binding layer
            static = isinstance(vars(runtime).get(method), staticmethod)
            expected = sorted(_runtime_signatures(getattr(runtime, method), static))
            assert sorted(overloads) == expected, f"{name}.{method}"


def test_package_type_checks_against_the_stubs(tmp_path: Path) -> None:
    proc = run(["mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "-p", "tulm"], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
