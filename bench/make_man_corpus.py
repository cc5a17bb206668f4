"""Builds a text corpus from the manual pages installed on this machine.

    python3 bench/make_man_corpus.py --out /tmp/mancorpus [--pages 4409] [--jobs 1]

Every page under the translated manual folders (de, fr, ja, ru, zh_CN, ...)
and every page of sections 2 to 8 is taken, then pages of section 1 evenly
spread over its sorted list until ``--pages`` pages are chosen. Each page is
rendered to plain UTF-8 text with ``man -l`` (80 columns) and written as
``LANG/SECTION/NAME.txt``. Symbolic links (aliases of other pages) and pages
that render to nothing are left out. The corpus is not committed: run this
script to build it.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

MAN = Path("/usr/share/man")


def pages() -> tuple[list[Path], list[Path]]:
    """(the pages always taken, the section 1 pages), each sorted."""
    always, section1 = [], []
    for path in sorted(MAN.rglob("*")):
        if path.is_symlink() or not path.is_file():
            continue
        rel = path.relative_to(MAN).parts
        if rel[0].startswith("man"):
            (section1 if rel[0] == "man1" else always).append(path)
        elif len(rel) >= 3:
            always.append(path)
    return always, section1


def choose(count: int) -> list[Path]:
    always, section1 = pages()
    wanted = max(0, count - len(always))
    if wanted >= len(section1):
        return always + section1
    step = len(section1) / wanted if wanted else 0
    return always + [section1[int(i * step)] for i in range(wanted)]


def target(out: Path, page: Path) -> Path:
    rel = page.relative_to(MAN).parts
    lang = "en" if rel[0].startswith("man") else rel[0]
    section = rel[-2]
    name = page.name.removesuffix(".gz")
    return out / lang / section / (name + ".txt")


def render(page: Path, dest: Path) -> bool:
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", MANWIDTH="80", MAN_KEEP_FORMATTING="")
    try:
        proc = subprocess.run(["man", "-l", str(page)], capture_output=True, env=env, timeout=60,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return False
    if proc.returncode != 0 or not proc.stdout.strip():
        return False
    dest.parent.mkdir(parents=True, exist_ok=True)
    dest.write_bytes(proc.stdout)
    return True


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--pages", type=int, default=4409)
    parser.add_argument("--jobs", type=int, default=1)
    args = parser.parse_args()
    chosen = choose(args.pages)
    todo = [(p, target(args.out, p)) for p in chosen]
    todo = [(p, d) for p, d in todo if not d.exists()]
    with ThreadPoolExecutor(args.jobs) as pool:
        done = list(pool.map(lambda item: render(*item), todo))
    files = [p for p in args.out.rglob("*.txt")]
    size = sum(p.stat().st_size for p in files)
    print(f"{len(chosen)} pages chosen, {sum(done)} rendered now, {len(todo) - sum(done)} failed; "
          f"{len(files)} files, {size / 1e6:.1f} MB in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
