"""The `tulm` command: index a folder of texts, search it, inspect any tulm file.

    tulm index CORPUS_DIR --out INDEX_DIR [--compounds FILE] [--no-collocations] ...
                         [--shards N [--scheduler ADDRESS]]
    tulm search INDEX_DIR WORD... [--limit N] [--json] [--scheduler ADDRESS]
    tulm inspect FILE_OR_INDEX_DIR [--json]
    tulm repair INDEX_NAME
    tulm demo [--dir DIR]

Bad input (a missing folder, a file that is not a tulm file, an index folder
whose files do not belong together) is reported on stderr with exit status 1.
Once an index file is open, Ctrl-C ends the process with exit status 2, at
once or right after the definition being written.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path
from typing import Any, NoReturn, Sequence

from tulm import _native
from tulm.indexfolder import RETRO_BLOCK, CliError, IndexFolder
from tulm.indexing import (
    DEFAULT_MIN_COUNT,
    DEFAULT_THRESHOLD,
    Bar,
    IndexOptions,
    IndexSummary,
    Progress,
    build_index,
    no_progress,
)
from tulm.inspection import inspect_file, inspect_folder, render, render_folder
from tulm.search import SearchResult, run_search
from tulm.sharding import build_sharded, describe_sharded, render_sharded, run_sharded_search, sharded_folder


class _Parser(argparse.ArgumentParser):
    """Usage errors are bad input too: exit status 1 (2 is kept for Ctrl-C)."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(1, f"{self.prog}: error: {message}\n")


def format_summary(corpus: Path, out: Path, summary: IndexSummary, verbose: bool = False) -> str:
    words, time = summary.identification
    run = "full run" if summary.full else "incremental run"
    lines = [
        f"indexed {summary.documents} documents of {corpus} into {out}",
        f"  files           {summary.files}: {summary.indexed_files} read and indexed, {summary.unchanged_files} "
        f"unchanged, {len(summary.binary)} binary skipped ({run})",
        f"  occurrences     {summary.occurrences}",
        f"  terms           {summary.terms} ({summary.new_terms} new identifiers in the lexicon)",
        f"  erased          {summary.erased_terms} terms and {summary.erased_documents} documents no longer in the corpus",
        f"  collocations    {summary.collocations} learned pairs",
        f"  identification  {words} words, time {time}",
    ]
    lines += [f"notice: {notice}" for notice in summary.notices]
    if verbose:
        lines += [f"binary, skipped: {name}" for name in summary.binary]
    return "\n".join(lines)


def progress_bars(show: bool) -> Progress:
    """tqdm bars on stderr, shown when stderr is a terminal and ``show`` is set."""
    if not show or not sys.stderr.isatty():
        return no_progress
    from tqdm import tqdm  # type: ignore[import-untyped]

    def bar(desc: str, total: int) -> Bar:
        made: Bar = tqdm(desc=desc, total=total, unit="", file=sys.stderr, leave=False)
        return made

    return bar


def format_results(result: SearchResult) -> str:
    missing = [t for t in result.terms if not t.documents]
    query = ", ".join(repr(t.text) for t in result.terms)
    if missing:
        return "\n".join(
            f"no document holds {t.text!r}" + ("" if t.ident else " (not in the lexicon)") for t in missing
        )
    if not result.hits:
        return f"no document holds all of {query}"
    lines = [
        f"{result.total} of {result.documents_indexed} documents hold {query}; "
        f"best {len(result.hits)} by tf-idf:"
    ]
    for rank, hit in enumerate(result.hits, start=1):
        counts = ", ".join(f"{t} ×{n}" for t, n in hit.frequencies.items())
        lines.append(f"{rank:3}. {hit.score:7.3f}  [{hit.ident}] {hit.path}  ({counts})")
        if hit.passage:
            source = "" if hit.passage_source == "file" else "  (rebuilt from the index)"
            lines.append(f"       {hit.passage}{source}")
    return "\n".join(lines)


def _print_json(data: Any) -> None:
    print(json.dumps(data, indent=2, ensure_ascii=False))


def cmd_index(args: argparse.Namespace) -> int:
    for name, value, low in (("--memory-budget", args.memory_budget, 1), ("--threads", args.threads, 0),
                             ("--collocation-min-count", args.collocation_min_count, 1)):
        if value is not None and value < low:
            raise CliError(f"{name} must be at least {low}")
    if args.collocation_threshold is not None and not -1.0 <= args.collocation_threshold <= 1.0:
        raise CliError("--collocation-threshold must be between -1 and 1")
    if not 1 <= args.part_bytes <= _native.IndexingPipeline.DEFAULT_PART_BYTES * 2:
        raise CliError("--part-bytes must be between 1 and 8 MiB")
    options = IndexOptions(
        compounds_file=args.compounds,
        learn_collocations=args.collocations,
        min_count=args.collocation_min_count,
        threshold=args.collocation_threshold,
        memory_budget=args.memory_budget << 20,
        threads=args.threads,
        part_bytes=args.part_bytes,
    )
    if args.shards is not None:
        sharded = build_sharded(args.corpus, args.out, args.shards, options, progress_bars(not args.quiet), args.scheduler)
        rebuilt = ", ".join(map(str, sharded.rebuilt)) or "none"
        print(f"indexed {sharded.documents} documents of {args.corpus} into {sharded.shards} shards in {args.out}\n"
              f"  shards rebuilt  {rebuilt} ({sharded.runner})\n"
              f"  files           {sharded.files}: {sharded.indexed_files} read and indexed\n"
              f"  total length    {sharded.total_length} words\n"
              f"  collocations    {sharded.collocations} learned pairs")
        return 0
    if args.scheduler is not None:
        raise CliError("--scheduler needs --shards")
    summary = build_index(args.corpus, args.out, options, progress_bars(not args.quiet))
    print(format_summary(args.corpus, args.out, summary, args.verbose))
    return 0


def cmd_search(args: argparse.Namespace) -> int:
    if args.limit < 1:
        raise CliError("--limit must be at least 1")
    if sharded_folder(args.index):
        result = run_sharded_search(args.index, args.words, args.limit, args.scheduler)
    elif args.scheduler is not None:
        raise CliError(f"{args.index} is not a sharded index folder; --scheduler searches sharded ones")
    else:
        result = run_search(args.index, args.words, args.limit)
    if args.json:
        _print_json(result.to_json())
    else:
        print(format_results(result))
    return 0


def cmd_inspect(args: argparse.Namespace) -> int:
    if sharded_folder(args.file):
        sharded = describe_sharded(args.file)
        if args.json:
            _print_json(sharded)
        else:
            print(render_sharded(sharded))
        return 0
    folder = args.file.is_dir()
    report = inspect_folder(args.file) if folder else inspect_file(args.file)
    if args.json:
        _print_json(report)
    else:
        print(render_folder(report) if folder else render(report))
    return 0


LEXICON_EXTENSION = ".tulmlexiconindex"
RETRO_EXTENSION = ".tulmretrolexicon"


def lexicon_base(name: Path) -> str:
    """The extensionless name of a lexicon index: given as such, as one of its two files, or as an index folder."""
    if name.is_dir():
        base = IndexFolder(name).base
    elif name.suffix in (LEXICON_EXTENSION, RETRO_EXTENSION):
        base = str(name.with_suffix(""))
    else:
        base = str(name)
    if not Path(base + LEXICON_EXTENSION).is_file():
        raise CliError(f"no lexicon index {base + LEXICON_EXTENSION}")
    return base


def cmd_repair(args: argparse.Namespace) -> int:
    base = lexicon_base(args.index)
    retro = base + RETRO_EXTENSION
    # A missing retro lexicon is created with the block size `tulm index` uses;
    # an existing one keeps the size of its first block.
    block = 0 if Path(retro).exists() else RETRO_BLOCK
    try:
        written = _native.TulmLexiconIndex.repair_retrolexicon(base, block)
    except _native.TulmError as error:
        raise CliError(f"cannot repair {base + LEXICON_EXTENSION}: {error}") from None
    ident = _native.TulmLexiconIndex(base, False, True).get_identification()
    state = f"identification ({ident.lexicon_words_nb}, {ident.lexicon_time})"
    if written == 0:
        print(f"nothing to repair: {retro} is in step with its lexicon index ({state})")
    else:
        print(f"repaired {retro}: {written} records written; both files now carry {state}")
    return 0


def cmd_demo(args: argparse.Namespace) -> int:
    from tulm.demo import run_demo

    return run_demo(args.dir, progress_bars(True))


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="tulm", description="Persistent word, term and local indexes for text collections.")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    index = commands.add_parser("index", help="index every text file of a folder")
    index.add_argument("corpus", type=Path, metavar="CORPUS_DIR")
    index.add_argument("--out", type=Path, required=True, metavar="INDEX_DIR", help="index folder (created or updated)")
    index.add_argument("--quiet", action="store_true", help="no progress bar")
    index.add_argument("--verbose", action="store_true", help="also list the binary files skipped")
    index.add_argument("--compounds", type=Path, metavar="FILE",
                       help="compound words to index, one per line (kept for later runs into the folder)")
    index.add_argument("--collocations", action=argparse.BooleanOptionalAction, default=None,
                       help="learn the collocations of the corpus and index them as compound words (default: on)")
    index.add_argument("--collocation-min-count", type=int, metavar="N",
                       help=f"least occurrences of a learned collocation (default {DEFAULT_MIN_COUNT})")
    index.add_argument("--collocation-threshold", type=float, metavar="T",
                       help=f"least normalised PMI of a learned collocation, -1 to 1 (default {DEFAULT_THRESHOLD})")
    index.add_argument("--memory-budget", type=int, default=256, metavar="MIB",
                       help="memory the indexing may use, in MiB (default 256)")
    index.add_argument("--threads", type=int, default=0, metavar="N", help="tokenising threads (default: one per processor)")
    index.add_argument("--shards", type=int, metavar="N",
                       help="split the corpus over N index folders built in parallel (Dask when installed)")
    index.add_argument("--scheduler", metavar="ADDRESS",
                       help="with --shards: build on the Dask cluster of this scheduler (default: a local cluster)")
    index.add_argument("--part-bytes", type=int, default=_native.IndexingPipeline.DEFAULT_PART_BYTES, help=argparse.SUPPRESS)
    index.set_defaults(run=cmd_index)

    search = commands.add_parser("search", help="documents holding all the words, best first")
    search.add_argument("index", type=Path, metavar="INDEX_DIR")
    search.add_argument("words", nargs="+", metavar="WORD", help='a word, or a compound in quotes ("list comprehension")')
    search.add_argument("--limit", type=int, default=10, help="results shown (default 10)")
    search.add_argument("--json", action="store_true", help="machine-readable output")
    search.add_argument("--scheduler", metavar="ADDRESS", help="search a sharded folder on the Dask cluster of this scheduler")
    search.set_defaults(run=cmd_search)

    inspect = commands.add_parser("inspect", help="structure of a tulm file, or of every file of an index folder")
    inspect.add_argument("file", type=Path, metavar="FILE")
    inspect.add_argument("--json", action="store_true", help="machine-readable output")
    inspect.set_defaults(run=cmd_inspect)

    repair = commands.add_parser(
        "repair", help="bring a retro lexicon back in step with its lexicon index (after a killed writer)"
    )
    repair.add_argument(
        "index", type=Path, metavar="INDEX_NAME",
        help="an index folder, a lexicon index name without extension, or one of its two files",
    )
    repair.set_defaults(run=cmd_repair)

    demo = commands.add_parser("demo", help="index the interpreter's documentation topics, search and inspect")
    demo.add_argument("--dir", type=Path, default=None, help="work here instead of a temporary folder (kept)")
    demo.set_defaults(run=cmd_demo)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return int(args.run(args))
    except CliError as error:
        print(f"tulm: error: {error}", file=sys.stderr)
    except _native.TulmError as error:
        print(f"tulm: error: {error}", file=sys.stderr)
    except BrokenPipeError:
        # The reader of our output went away (`tulm search ... | head`).
        sys.stdout = open(os.devnull, "w")
        return 0
    except OSError as error:
        print(f"tulm: error: {error}", file=sys.stderr)
    except KeyboardInterrupt:
        print("tulm: interrupted", file=sys.stderr)
        return 2
    return 1


if __name__ == "__main__":
    raise SystemExit(main())
