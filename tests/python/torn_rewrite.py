"""Kills a writer during large rewrites and looks for torn definitions.

A process killed (SIGKILL) while the kernel copies a large write can leave
the bytes partly written. Definitions larger than a page are therefore never
rewritten in place: they move, and the entry switch makes them current. This
script checks it: a child rewrites one term definition of about 860 KB,
alternating two versions, and the parent kills it at random moments, then
reads the definition back.

    PYTHONPATH=build-dev/pkg python3 tests/python/torn_rewrite.py [KILLS] [FOLDER]

It prints every torn read and the totals. It is not part of the test suite:
its outcome depends on timing and on the kernel. docs/reliability.md reports
what it found and what would remove the limit.
"""

from __future__ import annotations

import os
import random
import signal
import sys
import tempfile
import time

from tulm import _native

Groups = list[tuple[int, int, list[tuple[int, int]]]]


def version(seed: int, count: int = 300000) -> Groups:
    rng = random.Random(seed)
    docs, doc = [], 0
    for _ in range(count):
        doc += rng.randrange(1, 1 << 10)
        docs.append((doc, rng.randrange(1, 100)))
    return [(1, count, docs)]


def records(groups: Groups) -> list[_native.TermCG]:
    out = []
    for cg, frequency, docs in groups:
        group = _native.TermCG(cg, frequency)
        group.documents = [_native.Document(d, f) for d, f in docs]
        out.append(group)
    return out


def main(kills: int, folder: str) -> int:
    base = os.path.join(folder, "torn")
    first, second = version(1), version(2)
    a, b = records(first), records(second)
    writer = _native.TulmTermIndex(base, True, _native.Identification(), 2, 8)
    writer.set_term_def(0, a, _native.Identification(), [0, 0])
    writer.set_term_def(0, b, _native.Identification(), [0, 0])  # the area now fits both
    area = writer.analyse_index().definition_sizes.max_value
    del writer
    print(f"definition area: {area} bytes")
    rng = random.Random(7)
    torn = 0
    for kill in range(kills):
        pid = os.fork()
        if pid == 0:
            child = _native.TulmTermIndex(base, True, _native.Identification(), 2, 8)
            while True:
                child.set_term_def(0, a, _native.Identification(), [1, 1])
                child.set_term_def(0, b, _native.Identification(), [2, 2])
        time.sleep(0.2 + rng.random() * 0.05)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        reader = _native.TulmTermIndex(base, False, _native.Identification(), 2)
        try:
            found = reader.get_term_def(0) or []
            groups = [(g.cg, g.frequency, [(d.ident, d.frequency) for d in g.documents]) for g in found]
            if groups not in (first, second):
                torn += 1
                print(f"kill {kill}: read back neither version")
        except _native.TulmError as error:
            torn += 1
            print(f"kill {kill}: {error}")
    print(f"{kills} kills, {torn} torn definitions")
    return 0


if __name__ == "__main__":
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    with tempfile.TemporaryDirectory() as tmp:
        raise SystemExit(main(count, sys.argv[2] if len(sys.argv) > 2 else tmp))
