"""The `tulm` command: index a folder of texts, search it, inspect any tulm file.

    tulm index CORPUS_DIR --out INDEX_DIR [--compounds FILE] [--no-collocations] ...
                         [--shards N [--scheduler ADDRESS]]
    tulm search INDEX_DIR [--limit N] [--json] [--any] [--count] [--no-passages] [--scheduler ADDRESS] [--] WORD...
    tulm inspect FILE_OR_INDEX_DIR [--json]
    tulm check INDEX_DIR [--fast] [--json]
    tulm repair INDEX_NAME
    tulm demo [--dir DIR]

This module parses the arguments, calls the library, prints what it returns
and turns its errors into exit statuses:

    0  done
    1  bad input: a usage error, a missing folder, a file that is not a tulm
       file, a folder whose files do not belong together or that a run is
       writing (the library's TulmError and ValueError, and OSError)
    2  interrupted (Ctrl-C); once an index file is open, at once or right
       after the definition being written

Modules are imported when a command needs them, so that `tulm search` starts
without the indexing side (and never imports the progress bars).
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import Any, NoReturn, Sequence

from tulm import _native, interrupts
from tulm.indexfolder import DEFAULT_MIN_COUNT, DEFAULT_THRESHOLD
from tulm.limits import MAX_LIMIT, MAX_SHARDS, MAX_THREADS, check_budget
from tulm.cli.render import index_summary, query_result, sharded_summary

DEFAULT_MEMORY_MIB = 256
INTERRUPTED = "tulm: interrupted"
CLEAR_LINE = "\r\x1b[K"  # what was left of a progress bar on the line goes


class CliError(Exception):
    """An argument the command refuses: exit status 1 with its message."""


class _Parser(argparse.ArgumentParser):
    """Usage errors are bad input too: exit status 1 (2 is kept for Ctrl-C)."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(1, f"{self.prog}: error: {message}\n")


def _print_json(data: Any) -> None:
    import json

    print(json.dumps(data, indent=2, ensure_ascii=False))


# ------------------------------------------------------------------ commands


def cmd_index(args: argparse.Namespace) -> int:
    from tulm.cli.progress import progress_bars
    from tulm.indexing import IndexOptions, build_index

    for name, value, low, high in (("--memory-budget", args.memory_budget, 1, None),
                                   ("--threads", args.threads, 0, MAX_THREADS),
                                   ("--collocation-min-count", args.collocation_min_count, 1, None),
                                   ("--shards", args.shards, 1, MAX_SHARDS)):
        if value is not None and value < low:
            raise CliError(f"{name} must be at least {low}")
        if value is not None and high is not None and value > high:
            raise CliError(f"{name} must be at most {high}")
    try:
        check_budget(args.memory_budget << 20, "--memory-budget")
    except ValueError as error:
        raise CliError(str(error)) from None
    if args.collocation_threshold is not None and not -1.0 <= args.collocation_threshold <= 1.0:
        raise CliError("--collocation-threshold must be between -1 and 1")
    if not 1 <= args.part_bytes <= _native.IndexingPipeline.DEFAULT_PART_BYTES * 2:
        raise CliError("--part-bytes must be between 1 and 8 MiB")
    if args.scheduler is not None and args.shards is None:
        raise CliError("--scheduler needs --shards")
    options = IndexOptions(
        compounds_file=args.compounds,
        learn_collocations=args.collocations,
        min_count=args.collocation_min_count,
        threshold=args.collocation_threshold,
        memory_budget=args.memory_budget << 20,
        threads=args.threads,
        part_bytes=args.part_bytes,
        durable=not args.no_sync,
    )
    if args.shards is not None:
        from tulm.sharding import build_sharded

        sharded = build_sharded(args.corpus, args.out, args.shards, options, progress_bars(not args.quiet),
                                args.scheduler)
        print(sharded_summary(sharded, args.corpus, args.out))
        return 0
    summary = build_index(args.corpus, args.out, options, progress_bars(not args.quiet))
    print(index_summary(summary, args.corpus, args.out, args.verbose))
    return 0


def cmd_search(args: argparse.Namespace) -> int:
    from tulm.extensions import MANIFEST_NAME
    from tulm.search import QueryResult, query_of_words

    if args.limit < 1:
        raise CliError("--limit must be at least 1")
    if args.limit > MAX_LIMIT:
        raise CliError(f"--limit must be at most {MAX_LIMIT}")
    query = query_of_words(args.words)
    match = "any" if args.any else "all"
    result: QueryResult
    # A sharded folder holds a manifest (tulm.manifest.is_sharded, whose module a plain search does without).
    if (args.index / MANIFEST_NAME).is_file():
        from tulm.sharding import ShardedIndex

        with ShardedIndex(args.index, args.scheduler) as sharded:
            result = sharded.query(query, args.limit, match=match, passages=not args.no_passages, count=args.count)
    elif args.scheduler is not None:
        raise CliError(f"{args.index} is not a sharded index folder; --scheduler searches sharded ones")
    else:
        from tulm.index import Index

        with Index(args.index, word_order=False) as index:  # one search: no word order kept
            result = index.query(query, args.limit, match=match, passages=not args.no_passages, count=args.count)
    if args.json:
        _print_json(result.to_json())
    else:
        print(query_result(result))
    return 0


def cmd_inspect(args: argparse.Namespace) -> int:
    from tulm.inspection import inspect_file, inspect_folder, render, render_folder
    from tulm.manifest import is_sharded

    folder = args.file.is_dir()
    if folder and is_sharded(args.file):
        from tulm.sharding import describe_sharded, render_sharded

        sharded = describe_sharded(args.file)
        if args.json:
            _print_json(sharded)
        else:
            print(render_sharded(sharded))
        return 0
    report = inspect_folder(args.file) if folder else inspect_file(args.file)
    if args.json:
        _print_json(report)
    else:
        print(render_folder(report) if folder else render(report))
    return 0


def cmd_check(args: argparse.Namespace) -> int:
    """Exit 0 when the folder checks clean, 1 with one line per problem otherwise."""
    from tulm.integrity import check_folder, check_sharded
    from tulm.manifest import is_sharded

    if not args.index.is_dir():
        raise CliError(f"{args.index}: no index folder there")
    sharded = is_sharded(args.index)
    found = check_sharded(args.index, args.fast) if sharded else check_folder(args.index, args.fast)
    if args.json:
        _print_json({"folder": str(args.index), "kind": "sharded index" if sharded else "index",
                     "mode": "fast" if args.fast else "full", "sound": not found, "problems": found})
    elif not found:
        print(f"{args.index}: sound ({'fast' if args.fast else 'full'} check)")
    else:
        for problem in found:
            print(f"{args.index}: {problem}")
    return 0 if not found else 1


def lexicon_base(name: Path) -> str:
    """The extensionless name of a lexicon index: given as such, as one of its two files, or as an index folder."""
    from tulm.extensions import LEXICON_INDEX, RETRO_LEXICON
    from tulm.indexfolder import IndexFolder

    if name.is_dir():
        base = IndexFolder(name).base
    elif name.suffix in (LEXICON_INDEX, RETRO_LEXICON):
        base = str(name.with_suffix(""))
    else:
        base = str(name)
    if not Path(base + LEXICON_INDEX).is_file():
        raise CliError(f"no lexicon index {base + LEXICON_INDEX}")
    return base


def cmd_repair(args: argparse.Namespace) -> int:
    from tulm.extensions import RETRO_LEXICON
    from tulm.index import Index, repair_lexicon

    base = lexicon_base(args.index)
    written = Index.repair(args.index) if args.index.is_dir() else repair_lexicon(base)
    with _native.TulmLexiconIndex(base, False, True) as lexicon:
        ident = lexicon.get_identification()
    retro = base + RETRO_LEXICON
    state = f"identification ({ident.lexicon_words_nb}, {ident.lexicon_time})"
    if written == 0:
        print(f"nothing to repair: {retro} is in step with its lexicon index ({state})")
    else:
        print(f"repaired {retro}: {written} records written; both files now carry {state}")
    return 0


def cmd_demo(args: argparse.Namespace) -> int:
    from tulm.cli.demo import run_demo
    from tulm.cli.progress import progress_bars

    return run_demo(args.dir, progress_bars(True))


# ------------------------------------------------------------------ arguments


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
    index.add_argument("--memory-budget", type=int, default=DEFAULT_MEMORY_MIB, metavar="MIB",
                       help=f"memory the indexing may use, in MiB (default {DEFAULT_MEMORY_MIB})")
    index.add_argument("--threads", type=int, default=0, metavar="N", help="tokenising threads (default: one per processor)")
    index.add_argument("--no-sync", action="store_true",
                       help="do not sync the files to the disk (faster; a power failure may lose the run)")
    index.add_argument("--shards", type=int, metavar="N",
                       help="split the corpus over N index folders built in parallel (Dask when installed)")
    index.add_argument("--scheduler", metavar="ADDRESS",
                       help="with --shards: build on the Dask cluster of this scheduler (default: a local cluster)")
    index.add_argument("--part-bytes", type=int, default=_native.IndexingPipeline.DEFAULT_PART_BYTES, help=argparse.SUPPRESS)
    index.set_defaults(run=cmd_index)

    search = commands.add_parser(
        "search", help="documents holding all the words, best first (BM25)",
        epilog="A word holding spaces, given in quotes, is a phrase: its words must follow each other "
               "(\"see also\"). The query language: a OR b, a AND b, NOT a, ( ), prefix*, NEAR(a b, 3), "
               "'\"a b\"~3' (see the user guide). Put -- before the words when one of them begins with - "
               "(tulm search INDEX_DIR -- -fno-builtin): such a word is searched, not excluded (exclude with NOT).")
    search.add_argument("index", type=Path, metavar="INDEX_DIR")
    search.add_argument("words", nargs="+", metavar="WORD",
                        help='a word, or a phrase in quotes ("list comprehension"); after --, words may begin with -')
    search.add_argument("--limit", type=int, default=10, help="results shown (default 10)")
    search.add_argument("--json", action="store_true", help="machine-readable output (passage spans as offsets)")
    search.add_argument("--any", action="store_true",
                        help="terms side by side may hold any of them (OR, ranked by BM25) instead of all")
    search.add_argument("--count", action="store_true",
                        help="count the matching documents exactly (phrases and NEAR checked on every candidate)")
    search.add_argument("--no-passages", action="store_true", help="results without their passages")
    search.add_argument("--scheduler", metavar="ADDRESS", help="search a sharded folder on the Dask cluster of this scheduler")
    search.set_defaults(run=cmd_search)

    inspect = commands.add_parser("inspect", help="structure of a tulm file, or of every file of an index folder")
    inspect.add_argument("file", type=Path, metavar="FILE")
    inspect.add_argument("--json", action="store_true", help="machine-readable output")
    inspect.set_defaults(run=cmd_inspect)

    check = commands.add_parser(
        "check", help="integrity check of an index folder: every file read, every reference followed",
        epilog="Exit status 0 when the folder is sound, 1 with one line per problem otherwise.")
    check.add_argument("index", type=Path, metavar="INDEX_DIR")
    check.add_argument("--fast", action="store_true",
                       help="only the bookkeeping and each file's analysis, not the walk of every definition")
    check.add_argument("--json", action="store_true", help="machine-readable output")
    check.set_defaults(run=cmd_check)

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
    # An interrupt that ends the process inside the native library (once an
    # index file is open) says so too, and clears a progress bar's line.
    clear = CLEAR_LINE if sys.stderr.isatty() else ""
    _native.set_interrupt_notice(f"{clear}{INTERRUPTED}\n")
    interrupts.command_line()
    args = build_parser().parse_args(argv)
    try:
        return int(args.run(args))
    except (CliError, _native.TulmError, ValueError) as error:
        print(f"tulm: error: {error}", file=sys.stderr)
    except BrokenPipeError:
        # The reader of our output went away (`tulm search ... | head`).
        sys.stdout = open(os.devnull, "w")
        return 0
    except OSError as error:
        print(f"tulm: error: {error}", file=sys.stderr)
    except KeyboardInterrupt:
        print(f"{clear}{INTERRUPTED}", file=sys.stderr)
        return 2
    return 1


if __name__ == "__main__":
    raise SystemExit(main())
