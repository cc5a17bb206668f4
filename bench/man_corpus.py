"""A corpus of real text from the machine: manual pages rendered to plain text.

    python3 bench/man_corpus.py OUT_DIR [--pages 4409] [--jobs 2]

Every manual page file of sections 1 to 8 under /usr/share/man (symbolic
links left out, they repeat other pages) is rendered with `man -l` at 80
columns into OUT_DIR/<section>/<name>.txt. Pages of large generated families
(a name prefix shared by more than 200 pages) come last, so that a smaller
--pages keeps the varied pages first. Pages already rendered are kept, so an
interrupted run goes on where it stopped.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

MAN_ROOT = Path("/usr/share/man")
FAMILY_LIMIT = 200


def family(page: Path) -> str:
    return re.split(r"[-_.]", page.name)[0]


def page_files() -> list[Path]:
    pages = sorted(
        p for section in sorted(MAN_ROOT.glob("man[1-8]")) for p in section.iterdir() if p.is_file() and not p.is_symlink()
    )
    families = Counter(family(p) for p in pages)
    return sorted(pages, key=lambda p: (families[family(p)] > FAMILY_LIMIT, str(p)))


def render(page: Path, out: Path) -> bool:
    target = out / page.parent.name / (page.name.removesuffix(".gz") + ".txt")
    if target.exists():
        return True
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    proc = subprocess.run(["man", "-l", str(page)], capture_output=True, env=env, timeout=120)
    if proc.returncode != 0 or not proc.stdout.strip():
        return False
    target.parent.mkdir(parents=True, exist_ok=True)
    tmp = target.with_suffix(".tmp")
    tmp.write_bytes(proc.stdout)
    tmp.rename(target)
    return True


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", type=Path)
    parser.add_argument("--pages", type=int, default=4409)
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    pages = page_files()[: args.pages]
    with ThreadPoolExecutor(args.jobs) as pool:
        rendered = sum(pool.map(lambda p: render(p, args.out), pages))
    size = sum(f.stat().st_size for f in args.out.rglob("*.txt"))
    print(f"{rendered} of {len(pages)} pages rendered into {args.out} ({size / 1e6:.1f} MB of text)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
