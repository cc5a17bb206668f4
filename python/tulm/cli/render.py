"""How the command line shows the library's results: every text rendering
of a summary or a search lives here, the library returns records."""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # the command that runs imports what it shows, no more
    from tulm.indexing import IndexSummary
    from tulm.search import QueryResult
    from tulm.sharding import ShardedSummary


def index_summary(summary: IndexSummary, corpus: Path, out: Path, verbose: bool = False) -> str:
    """The summary as `tulm index` prints it."""
    words, time = summary.identification
    run = "full run" if summary.full else "incremental run"
    lines = [
        f"indexed {summary.documents} documents of {corpus} into {out}",
        f"  files           {summary.files}: {summary.indexed_files} read and indexed, {summary.unchanged_files} "
        f"unchanged, {len(summary.binary)} binary skipped ({run})",
        f"  occurrences     {summary.occurrences}",
        f"  terms           {summary.terms} ({summary.new_terms} new identifiers in the lexicon; the first words "
        "of a compound word take an identifier of their own too)",
        f"  erased          {summary.erased_terms} terms and {summary.erased_documents} documents no longer in the corpus",
        f"  collocations    {summary.collocations} learned pairs",
        f"  identification  {words} words, time {time}",
    ]
    lines += [f"notice: {notice}" for notice in summary.notices]
    if verbose:
        lines += [f"binary, skipped: {name}" for name in summary.binary]
    return "\n".join(lines)


def query_result(result: QueryResult) -> str:
    """The result as `tulm search` prints it."""
    shown = [c for c in result.clauses if not c.negated]
    names = ", ".join(repr(c.text) for c in shown)
    if not result.hits:
        missing = [c for c in shown if not c.documents]
        if result.conjunction and missing:
            return "\n".join(
                f"no document holds {c.text!r}" + ("" if c.in_lexicon else " (not in the lexicon)") for c in missing
            )
        if result.conjunction:
            return f"no document holds all of {names}"
        return f"no document matches {result.query!r}"
    # An estimate (a phrase or NEAR checked only as far as the hits needed) is an upper bound.
    bound = "" if result.exact else "at most "
    what = f"hold {names}" if result.conjunction else f"match {result.query!r}"
    lines = [f"{bound}{result.total} of {result.documents} documents {what}; "
             f"best {len(result.hits)} by {result.scoring}:"]
    for rank, hit in enumerate(result.hits, start=1):
        counts = ", ".join(f"{t} ×{n}" for t, n in hit.frequencies.items())
        lines.append(f"{rank:3}. {hit.score:7.3f}  [{hit.doc_id}] {hit.path or '(no file)'}  ({counts})")
        if hit.passage is not None:
            source = "" if hit.passage.source == "file" else "  (rebuilt from the index)"
            lines.append(f"       {hit.passage.marked()}{source}")
    return "\n".join(lines)


def sharded_summary(summary: ShardedSummary, corpus: Path, out: Path) -> str:
    """The summary as `tulm index --shards` prints it."""
    rebuilt = ", ".join(map(str, summary.rebuilt)) or "none"
    return (f"indexed {summary.documents} documents of {corpus} into {summary.shards} shards in {out}\n"
            f"  shards rebuilt  {rebuilt} ({summary.runner})\n"
            f"  files           {summary.files}: {summary.indexed_files} read and indexed\n"
            f"  total length    {summary.total_length} words\n"
            f"  collocations    {summary.collocations} learned pairs"
            + "".join(f"\nnotice: repaired: {what}" for what in summary.repaired))
