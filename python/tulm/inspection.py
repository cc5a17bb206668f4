"""`tulm inspect`: what a tulm file is and how it is laid out.

The four pad files are recognised by their extension (and a quick native
read of their layout, so that another file is refused with a clear message
rather than decoded): ".tulmlexiconindex", ".tulmretrolexicon", ".tulmtermindex",
".tulmlocalindex". The companion of a local index (".tulmlocalmap", its
translation of document identifiers) is reported against the local index
beside it, which the report of the local index mentions as well. Any other
file is taken as the lexicon file of an in-memory lexicon when the native
check finds it looks like one (a record first and the identification trailer
at its end).

The report comes from the library's own analyses: the blocks of a pad file
with their used entries and en vrac areas, and for the definition indexes the
used identifiers, the holes between occupied regions and the distribution of
definition sizes; plus what each kind keeps in its trailer.

Given an index folder, it inspects every index file in it and checks that
they carry the same identification.
"""

from __future__ import annotations

import datetime
from pathlib import Path
from typing import Any, Callable

from tulm import _native
from tulm.errors import IndexFolderError
from tulm.extensions import (
    INDEX_FILES,
    LEXICON_INDEX,
    LOCAL_COMPANION,
    LOCAL_INDEX,
    PAD_KINDS,
    RETRO_LEXICON,
    TERM_INDEX,
)
from tulm.indexfolder import IndexFolder


def _identification(words: int, time: int) -> dict[str, Any]:
    when = datetime.datetime.fromtimestamp(time, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    return {"lexicon_words_nb": words, "lexicon_time": time, "time_utc": when if time else ""}


def _repartition(r: _native.Repartition) -> dict[str, Any]:
    return {"count": r.count, "min": r.min_value, "max": r.max_value, "sum": r.sum, "mean": r.mean, "stddev": r.stddev}


def _pad_report(stats: _native.PadFileStats) -> dict[str, Any]:
    ident = stats.identification
    return {
        "file_size": stats.file_size,
        "data_entry_size": stats.data_entry_size,
        "specifics_size": stats.specifics_size,
        "index_total_size": stats.index_total_size,
        "en_vrac_total_size": stats.en_vrac_total_size,
        "identification": _identification(ident.lexicon_words_nb, ident.lexicon_time),
        "blocks": [
            {
                "block_num": b.block_num,
                "block_addr": b.block_addr,
                "entries_used": b.entries_used,
                "entries_total": b.entries_total,
                "en_vrac_addr": b.en_vrac_addr,
                "en_vrac_size": b.en_vrac_size,
            }
            for b in stats.blocks
        ],
    }


def _index_report(stats: _native.IndexStats) -> dict[str, Any]:
    holes = stats.holes
    return {
        "max_ident": stats.max_ident,
        "used_count": stats.used_count,
        "definition_sizes": _repartition(stats.definition_sizes),
        "holes_count": holes.holes_count,
        "holes_size": holes.holes_size,
        "hole_size_histogram": {str(k): v for k, v in holes.hole_size_histogram.items()},
        "occupied_size_histogram": {str(k): v for k, v in holes.occupied_size_histogram.items()},
    }


def _sniff_pad_file(path: Path, kind: str, entry_size: int) -> int:
    """The specifics size of a pad file of this kind; refuses a file whose layout does not fit."""
    layout = _native.PadFileLayout.read(str(path))
    problem = None
    if not layout.long_enough:
        problem = f"{layout.file_size} bytes, too short"
    elif layout.data_entry_size != entry_size:
        problem = f"entry size {layout.data_entry_size}, expected {entry_size}"
    elif not layout.first_block:
        problem = "no entries block at offset 4"
    elif not layout.trailer:
        problem = "no trailer at its end"
    if problem:
        raise IndexFolderError(f"{path} is not a {kind} file ({problem})")
    return layout.specifics_size


def _open_pad(path: Path, ext: str, specifics_size: int) -> Any:
    base = str(path)[: -len(ext)]
    any_ident = _native.Identification()
    if ext == LEXICON_INDEX:
        return _native.TulmLexiconIndex(base, False)
    if ext == RETRO_LEXICON:
        return _native.TulmRetrolexicon(base, False, any_ident)
    if ext == TERM_INDEX:
        return _native.TulmTermIndex(base, False, any_ident, specifics_size // 4)
    return _native.TulmLocalIndex(base, False, any_ident)


def _details(index: Any, ext: str, stats: _native.PadFileStats) -> dict[str, Any]:
    """What each kind keeps in its trailer or counts."""
    if ext == LEXICON_INDEX:
        return {"keys": stats.blocks[0].entries_total}  # the hash table is the first block
    if ext == TERM_INDEX:
        return {"specific_words": index.get_specific_words()}
    if ext == LOCAL_INDEX:
        return {"documents": index.get_doc_count(), "companion": _companion_state(index.analyse_companion())}
    return {}


def _companion_state(stats: _native.CompanionStats) -> str:
    if stats.matches:
        return f"matches ({stats.pairs_count} pairs, {stats.changes_count} changes)"
    if not stats.present:
        return "missing (opening reads every document)"
    return f"does not match: {stats.problem} (opening reads every document)"


def _inspect_pad(path: Path, ext: str) -> dict[str, Any]:
    kind, class_name, entry_size = PAD_KINDS[ext]
    index = _open_pad(path, ext, _sniff_pad_file(path, kind, entry_size))
    stats = index.analyse_pad_file()
    report: dict[str, Any] = {"file": str(path), "kind": kind, "class": class_name}
    report.update(_pad_report(stats))
    if hasattr(index, "analyse_index"):
        report["index"] = _index_report(index.analyse_index())
    report["details"] = _details(index, ext, stats)
    return report


def _inspect_companion(path: Path) -> dict[str, Any]:
    """The companion against the local index beside it."""
    index_path = Path(str(path)[: -len(LOCAL_COMPANION)] + LOCAL_INDEX)
    if not index_path.is_file():
        raise IndexFolderError(f"{path} is the companion of a local index, and there is no {index_path.name} beside it")
    _sniff_pad_file(index_path, "local index", _native.TulmLocalIndex.ENTRY_SIZE)
    index = _native.TulmLocalIndex(str(index_path)[: -len(LOCAL_INDEX)], False, _native.Identification())
    stats = index.analyse_companion()
    ident = stats.identification
    return {
        "file": str(path),
        "kind": "local index companion",
        "class": "TulmLocalIndex",
        "file_size": path.stat().st_size,
        "identification": _identification(ident.lexicon_words_nb, ident.lexicon_time),
        "details": {
            "companion": _companion_state(stats),
            "pairs": stats.pairs_count,
            "changes": stats.changes_count,
            "stamp": {"last_internal_id": stats.last_internal_id, "doc_count": stats.doc_count,
                      "index_size": stats.index_size},
        },
    }


def _inspect_lexicon_file(path: Path) -> dict[str, Any]:
    lexicon = _native.TulmLexicon(str(path), False)
    words, time = lexicon.get_identification()
    counts = lexicon.integrity_and_counts()
    return {
        "file": str(path),
        "kind": "lexicon file",
        "class": "TulmLexicon",
        "file_size": path.stat().st_size,
        "identification": _identification(words, time),
        "details": {
            "simple_words": counts.sw_nb,
            "compound_words": counts.cw_nb,
            "words_nb": counts.words_nb,
            "consistent": counts.is_ok,
        },
    }


def inspect_file(path: Path) -> dict[str, Any]:
    if not path.exists():
        raise IndexFolderError(f"file not found: {path}")
    if not path.is_file():
        raise IndexFolderError(f"not a file: {path}")
    try:
        if path.suffix in PAD_KINDS:
            return _inspect_pad(path, path.suffix)
        if path.suffix == LOCAL_COMPANION:
            return _inspect_companion(path)
        if _native.TulmLexicon.looks_like_lexicon_file(str(path)):
            return _inspect_lexicon_file(path)
    except _native.TulmError as error:
        raise IndexFolderError(f"{path} cannot be read as a tulm file: {error}") from None
    except OSError as error:
        raise IndexFolderError(f"{path}: {error.strerror}") from None
    raise IndexFolderError(
        f"{path} is not a tulm file (expected one of {', '.join(INDEX_FILES)}, or a lexicon file)"
    )


def inspect_folder(path: Path) -> dict[str, Any]:
    """Every index file of a folder, refused when their identifications
    differ (naming the files that differ from the lexicon index)."""
    folder = IndexFolder(path)
    files = sorted(p for p in path.iterdir() if p.suffix in INDEX_FILES)
    if not files:
        raise IndexFolderError(f"{path} holds no tulm index file")
    reports = [inspect_file(p) for p in files]
    carried = {Path(r["file"]).name: (r["identification"]["lexicon_words_nb"], r["identification"]["lexicon_time"])
               for r in reports}
    sidecar = folder.read_sidecar()
    if sidecar is not None:
        carried[folder.sidecar_path.name] = sidecar.identification
    lexicon = folder.file(LEXICON_INDEX).name
    expected = carried.get(lexicon, next(iter(carried.values())))
    differing = [f"{name} carries {i[0]}/{i[1]}" for name, i in carried.items() if i != expected]
    if differing:
        unfinished = sidecar is not None and sidecar.state != "complete"
        why = "; the last index run did not finish" if unfinished else ""
        reference = lexicon if lexicon in carried else "the others"
        raise IndexFolderError(
            f"{path}: the files do not belong together: {', '.join(differing)}, "
            f"{reference} {expected[0]}/{expected[1]}{why}"
        )
    return {"folder": str(path), "identification": list(expected), "files": reports}


# ----------------------------------------------------------------- rendering


def _table(rows: list[list[str]], indent: str = "  ") -> list[str]:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return [indent + "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows]


def _histogram(histogram: dict[str, int], shown: int = 8) -> str:
    items = [f"{size}×{count}" for size, count in histogram.items()]
    more = f" … ({len(items) - shown} more sizes)" if len(items) > shown else ""
    return (", ".join(items[:shown]) + more) if items else "none"


def _detail_rows(details: dict[str, Any]) -> list[list[str]]:
    names: dict[str, Callable[[Any], str]] = {
        "keys": lambda v: f"hash keys (first block): {v}",
        "specific_words": lambda v: f"specific words: {v}",
        "documents": lambda v: f"documents: {v}",
        "companion": lambda v: f"companion: {v}",
        "pairs": lambda v: f"documents in sorted pairs: {v}",
        "changes": lambda v: f"changes appended since: {v}",
        "stamp": lambda v: (f"describes the index at last internal identifier {v['last_internal_id']}, "
                            f"{v['doc_count']} documents, {v['index_size']} bytes"),
        "simple_words": lambda v: f"simple words: {v}",
        "compound_words": lambda v: f"compound words: {v}",
        "words_nb": lambda v: f"identifiers handed out: {v}",
        "consistent": lambda v: "integrity check: " + ("passed" if v else "failed or not made"),
    }
    return [["", names[k](v)] for k, v in details.items()]


def render(report: dict[str, Any]) -> str:
    """A readable table of one file's report."""
    ident = report["identification"]
    when = f", {ident['time_utc']}" if ident["time_utc"] else ""
    lines = [f"{report['kind']} ({report['class']})  {report['file']}"]
    rows = [["file size", f"{report['file_size']} bytes"]]
    if "data_entry_size" in report:
        rows += [
            ["entry size", f"{report['data_entry_size']} bytes"],
            ["specifics", f"{report['specifics_size']} bytes"],
            ["blocks", f"{len(report['blocks'])}: {report['index_total_size']} bytes of headers and entries"],
            ["en vrac", f"{report['en_vrac_total_size']} bytes"],
        ]
    rows.append(["identification", f"{ident['lexicon_words_nb']} words, time {ident['lexicon_time']}{when}"])
    lines += _table(rows + _detail_rows(report["details"]))
    if "blocks" in report:
        header = ["block", "header at", "entries used", "of", "en vrac at", "en vrac bytes"]
        body = [
            [str(b["block_num"]), str(b["block_addr"]), str(b["entries_used"]), str(b["entries_total"]),
             str(b["en_vrac_addr"]), str(b["en_vrac_size"])]
            for b in report["blocks"]
        ]
        lines += ["", *_table([header, *body])]
    if "index" in report:
        index = report["index"]
        sizes = index["definition_sizes"]
        lines += ["", *_table([
            ["identifiers with an entry", str(index["max_ident"])],
            ["used entries (definitions)", str(index["used_count"])],
            ["definition sizes", f"min {sizes['min']}, max {sizes['max']}, mean {sizes['mean']:.1f}, "
                                 f"stddev {sizes['stddev']:.1f}, total {sizes['sum']} bytes"],
            ["holes", f"{index['holes_count']} ({index['holes_size']} bytes)"],
            ["hole sizes", _histogram(index["hole_size_histogram"])],
            ["occupied region sizes", _histogram(index["occupied_size_histogram"])],
        ])]
    return "\n".join(lines)


def render_folder(report: dict[str, Any]) -> str:
    words, time = report["identification"]
    head = f"index folder {report['folder']}: {len(report['files'])} files, all at identification {words}/{time}"
    return "\n\n".join([head, *(render(r) for r in report["files"])])
