#!/usr/bin/env python3
"""The damage campaign: random damages to index folders, each outcome classified.

    python3 tests/damage_campaign.py --trials 3000 --seed 7 [--jobs 2] [--timeout 30] [--keep DIR]

A small corpus is indexed with `tulm index`, then changed through tulm.Index
(documents added, one removed, committed: the folder has a commit log). Each
trial copies that folder, damages the copy once (a kind drawn with the seed),
and runs in a subprocess of its own, with a timeout:

1. ``tulm.Index.check`` on the damaged folder;
2. the reads: the documents, searches, postings and document terms, compared
   with those of the undamaged folder;
3. `tulm index` again over the corpus (the command line's main, in the
   process), then the check and the reads again, compared with those of the
   undamaged folder after the same re-run.

Damages: bit flips and byte changes, truncations, a file deleted, two files
swapped, a file replaced by the same file of another folder, a FIFO in
place of a file, and mutations of the JSON of docs.json and docs.log.

Outcomes of the reads: ``sound`` (answers equal to the undamaged folder's),
``clear error`` (a TulmError or ValueError with its message), ``wrong,
reported`` (answers differ, check() reported a problem), ``wrong,
unreported`` (answers differ, check() was []), ``hang`` (timeout), ``crash``
(a signal) and ``foreign`` (an exception that is not tulm's, a traceback).
Outcomes of the re-run: ``finished`` (exit 0, the folder then checks clean
and answers as the undamaged folder re-run), ``repaired`` (the same, and the
run said it repaired), ``refused`` (exit 1 with a message), ``broken`` (exit 0
and a folder that does not check clean or answers otherwise), ``hang``,
``crash``, ``foreign``.

Failures (the exit status is 1 when any is met): a hang, a crash, a foreign
exception, a wrong answer that check() does not report, a check() of the
undamaged folder that is not [], and a re-run that exits 0 over a folder
left broken.

``tests/python/test_damage_campaign.py`` runs a few hundred trials in the test
command; the figures of the long runs are in docs/reliability.md.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import contextlib
import io
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path
from typing import Any

VOCABULARY = (
    "alpha beta gamma delta epsilon river stone mountain valley forest light shadow water fire wind earth "
    "north south east west morning evening night day silver golden iron copper glass paper letter word "
    "house garden window door table chair street city village market bridge tower castle wall gate road "
    "ship harbour island ocean shore wave storm cloud rain snow winter summer spring autumn season year "
    "song voice music dance story book page line verse poem name number figure sign mark trace path"
).split()
PHRASES = ("exit status", "see also", "red wine", "open source", "silver river")
QUERIES = ("river", "stone light", '"exit status"', "winter", "golden", '"see also" book', "zebra", "night day")
POSTINGS = ("river", "golden", "exit status", "winter")
TERMS_OF = (1, 2, 3, 5, 8, 13, 21, 1001, 1002)
FILES = ("tulm.tulmlexiconindex", "tulm.tulmretrolexicon", "tulm.tulmtermindex", "tulm.tulmlocalindex",
         "tulm.tulmlocalmap", "tulm.doclengths", "docs.json", "docs.log")
KINDS = ("bitflip", "bytes", "truncate", "delete", "swap", "foreign", "fifo", "json")
WEIGHTS = (30, 14, 10, 5, 4, 4, 3, 30)


# ------------------------------------------------------------------ the corpus


def write_corpus(folder: Path, seed: int, count: int = 36) -> None:
    rng = random.Random(seed)
    folder.mkdir(parents=True)
    (folder / "sub").mkdir()
    for n in range(count):
        words = []
        for _ in range(rng.randint(20, 120)):
            if rng.random() < 0.08:
                words.append(rng.choice(PHRASES))
            else:
                words.append(VOCABULARY[min(int(rng.paretovariate(1.1)) - 1, len(VOCABULARY) - 1)]
                             if rng.random() < 0.5 else rng.choice(VOCABULARY))
        text = " ".join(words).capitalize() + ".\n"
        where = folder / ("sub" if n % 4 == 0 else "") / f"doc{n:03d}.txt"
        where.write_text(text, encoding="utf-8")


def tulm_cli(*args: object, timeout: float = 300) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tulm", *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ))


def build_base(work: Path) -> dict[str, Path]:
    """The corpus, the folder every trial damages a copy of, and another folder (foreign files)."""
    corpus, other_corpus = work / "corpus", work / "other-corpus"
    write_corpus(corpus, 1)
    write_corpus(other_corpus, 2, 20)
    base, other = work / "base", work / "other"
    for source, target in ((corpus, base), (other_corpus, other)):
        done = tulm_cli("index", source, "--out", target, "--quiet", "--no-sync")
        if done.returncode != 0:
            raise SystemExit(f"tulm index failed: {done.stderr}")
    code = ("import sys, tulm\n"
            "with tulm.Index(sys.argv[1], 'w', durable=False) as ix:\n"
            "    ix.add(1001, 'A river of golden light, exit status winter.')\n"
            "    ix.add(1002, 'Night day, see also the book of the silver river.')\n"
            "    ix.remove(7)\n"
            "    ix.commit()\n"
            "    ix.add(1003, 'Stone light on the winter road.')\n"
            "    ix.commit()\n")
    subprocess.run([sys.executable, "-c", code, str(base)], check=True, env=dict(os.environ), timeout=300)
    if not (base / "docs.log").exists():
        raise SystemExit("the base folder has no commit log")
    return {"corpus": corpus, "base": base, "other": other}


# ------------------------------------------------------------------ damages


def _json_paths(data: Any, path: tuple[Any, ...] = ()) -> list[tuple[Any, ...]]:
    out = [path]
    if isinstance(data, dict):
        for key, value in data.items():
            out += _json_paths(value, path + (key,))
    elif isinstance(data, list):
        for i, value in enumerate(data):
            out += _json_paths(value, path + (i,))
    return out


def _mutated_value(rng: random.Random, value: Any) -> Any:
    choices: list[Any] = [None, True, "x", -3, 0, 4294967296, [], {}, "complete", "incomplete", 1.5]
    if isinstance(value, bool):
        return not value
    if isinstance(value, int):
        choices += [value + 1, value - 1, value * 2, str(value), value + rng.randint(2, 50)]
    if isinstance(value, str):
        choices += [value + "x", "", value[::-1], "doc001.txt", "sub/doc000.txt"]
    if isinstance(value, list) and value:
        choices += [value[:-1], value + value[-1:], list(reversed(value))]
    return rng.choice(choices)


def mutate_json_text(rng: random.Random, text: str) -> str:
    """One change to the JSON text: a value, a key, a member removed or added, a member's value swapped."""
    data = json.loads(text)
    paths = [p for p in _json_paths(data) if p]
    if not paths:
        return text + "x"
    path = rng.choice(paths)
    parent = data
    for step in path[:-1]:
        parent = parent[step]
    last = path[-1]
    action = rng.choice(("value", "value", "value", "delete", "key", "add"))
    if action == "value":
        parent[last] = _mutated_value(rng, parent[last])
    elif action == "delete":
        del parent[last]
    elif action == "key" and isinstance(parent, dict):
        value = parent.pop(last)
        parent[rng.choice([str(last) + "0", "-3", "4294967296", "0", "1", "1003", "x", str(rng.randint(1, 40))])] = value
    elif isinstance(parent, dict):
        parent[rng.choice(["1", "40", "77", "extra"])] = rng.choice(["doc001.txt", "", 5, None])
    else:
        parent.append(rng.choice([1, 40, 1003, "x"]))
    return json.dumps(data, separators=(",", ":"))


def damage(rng: random.Random, folder: Path, other: Path) -> str:
    """Damages the folder once; what was done."""
    kind = rng.choices(KINDS, WEIGHTS)[0]
    present = [name for name in FILES if (folder / name).is_file()]
    if kind == "json":
        name = rng.choice([n for n in ("docs.json", "docs.log") if n in present])
        path = folder / name
        if name == "docs.log":
            lines = path.read_text(encoding="utf-8").splitlines(keepends=True)
            at = rng.randrange(len(lines))
            if rng.random() < 0.15:
                del lines[at]
                path.write_text("".join(lines), encoding="utf-8")
                return f"json {name}: line {at} removed"
            lines[at] = mutate_json_text(rng, lines[at]) + "\n"
            path.write_text("".join(lines), encoding="utf-8")
            return f"json {name}: line {at} changed"
        path.write_text(mutate_json_text(rng, path.read_text(encoding="utf-8")) + "\n", encoding="utf-8")
        return f"json {name}"
    name = rng.choice(present)
    path = folder / name
    data = bytearray(path.read_bytes())
    if kind == "bitflip":
        flips = rng.choice((1, 1, 1, 2, 3))
        where = []
        for _ in range(flips):
            if not data:
                break
            at = rng.randrange(len(data))
            data[at] ^= 1 << rng.randrange(8)
            where.append(at)
        path.write_bytes(bytes(data))
        return f"bitflip {name} at {where}"
    if kind == "bytes":
        if not data:
            return f"bytes {name}: empty, nothing"
        at = rng.randrange(len(data))
        count = rng.randint(1, 8)
        for i in range(at, min(len(data), at + count)):
            data[i] = rng.randrange(256)
        path.write_bytes(bytes(data))
        return f"bytes {name} at {at}+{count}"
    if kind == "truncate":
        size = rng.randrange(len(data)) if data else 0
        os.truncate(path, size)
        return f"truncate {name} to {size}"
    if kind == "delete":
        path.unlink()
        return f"delete {name}"
    if kind == "swap":
        second = rng.choice([n for n in present if n != name] or [name])
        other_data = (folder / second).read_bytes()
        (folder / second).write_bytes(bytes(data))
        path.write_bytes(other_data)
        return f"swap {name} {second}"
    if kind == "foreign":
        if (other / name).is_file():
            shutil.copyfile(other / name, path)
            return f"foreign {name}"
        path.unlink()
        return f"foreign {name}: none there, deleted"
    path.unlink()
    os.mkfifo(path)
    return f"fifo {name}"


# ------------------------------------------------------------------ a trial's child


def answers(path: Path) -> dict[str, Any]:
    """What the folder answers, in words (never term identifiers, which a rebuilt lexicon hands out anew)."""
    import tulm

    with tulm.Index(path, word_order=False) as index:
        out: dict[str, Any] = {"len": len(index), "documents": sorted(index.documents.items())}
        for query in QUERIES:
            out["q " + query] = [(h.doc_id, round(h.score, 6), h.path, sorted(h.frequencies.items()))
                                 for h in index.search(query, limit=50)]
        for term in POSTINGS:
            out["p " + term] = [(p.doc_id, p.category, p.frequency) for p in index.postings(term)]
        for doc in TERMS_OF:
            out[f"t {doc}"] = sorted((t.words, t.category, t.places) for t in index.document_terms(doc))
    return json.loads(json.dumps(out))


def _tulm_error(error: BaseException) -> bool:
    import tulm

    return isinstance(error, (tulm.TulmError, ValueError))


def _checked(path: Path) -> dict[str, Any]:
    import tulm

    out: dict[str, Any] = {}
    try:
        out["problems"] = tulm.Index.check(path)
    except BaseException as error:  # noqa: BLE001 - classified
        out["error"] = "tulm" if _tulm_error(error) else "foreign"
        out["message"] = f"{type(error).__name__}: {error}"
        if out["error"] == "foreign":
            out["traceback"] = traceback.format_exc()
    try:
        out["fast"] = tulm.Index.check(path, fast=True)
    except TypeError:
        pass  # a build without the fast mode
    except BaseException as error:  # noqa: BLE001
        out.setdefault("error", "tulm" if _tulm_error(error) else "foreign")
        out.setdefault("message", f"fast: {type(error).__name__}: {error}")
    return out


def _read(path: Path) -> dict[str, Any]:
    try:
        return {"answers": answers(path)}
    except BaseException as error:  # noqa: BLE001
        out = {"error": "tulm" if _tulm_error(error) else "foreign", "message": f"{type(error).__name__}: {error}"}
        if out["error"] == "foreign":
            out["traceback"] = traceback.format_exc()
        return out


def _emit(stage: str, data: dict[str, Any]) -> None:
    sys.stdout.write(json.dumps({"stage": stage, **data}) + "\n")
    sys.stdout.flush()


def child(folder: Path, corpus: Path, rerun: bool) -> None:
    _emit("check", _checked(folder))
    _emit("read", _read(folder))
    if not rerun:
        return
    from tulm.cli.main import main

    stderr, stdout = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stderr(stderr), contextlib.redirect_stdout(stdout):
            status = main(["index", str(corpus), "--out", str(folder), "--quiet", "--no-sync"])
        _emit("rerun", {"status": status, "stderr": stderr.getvalue()[-2000:], "stdout": stdout.getvalue()[-2000:]})
    except BaseException as error:  # noqa: BLE001
        _emit("rerun", {"error": "foreign", "message": f"{type(error).__name__}: {error}",
                        "traceback": traceback.format_exc()})
        return
    _emit("after-check", _checked(folder))
    _emit("after-read", _read(folder))


# ------------------------------------------------------------------ the parent


def run_child(folder: Path, corpus: Path, timeout: float, rerun: bool = True) -> tuple[dict[str, Any], str]:
    """The stages a child reported, and how it ended: "ok", "hang at STAGE", "crash SIGNAL at STAGE"."""
    command = [sys.executable, str(Path(__file__).resolve()), "--child", str(folder), str(corpus)]
    if not rerun:
        command.append("--no-rerun")
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ), start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
        ending = "ok"
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        ending = "hang"
    stages: dict[str, Any] = {}
    for line in out.splitlines():
        try:
            data = json.loads(line)
            stages[data.pop("stage")] = data
        except (ValueError, KeyError):
            continue
    if ending == "ok" and proc.returncode < 0:
        ending = f"crash {signal.Signals(-proc.returncode).name}"
    elif ending == "ok" and proc.returncode != 0:
        ending = "foreign exit"
        stages["stderr"] = err[-3000:]
    return stages, ending


STAGES = ("check", "read", "rerun", "after-check", "after-read")


def classify(stages: dict[str, Any], ending: str, expected: dict[str, Any], expected_rerun: dict[str, Any]
             ) -> tuple[str, str | None, str]:
    """The read outcome, the re-run outcome (None: not reached) and a note."""
    missing = [s for s in STAGES if s not in stages]
    where = missing[0] if missing else "end"
    check = stages.get("check", {})
    read = stages.get("read")
    if "read" not in stages:
        kind = "hang" if ending == "hang" else "crash" if ending.startswith("crash") else "foreign"
        return kind, None, f"{ending} at {where}: {stages.get('stderr', '')[-500:]}"
    if check.get("error") == "foreign":
        return "foreign", None, f"check raised {check.get('message')}\n{check.get('traceback', '')}"
    assert read is not None
    if "answers" in read:
        if read["answers"] == expected:
            read_outcome = "sound"
        elif check.get("problems") or check.get("error"):
            read_outcome = "wrong, reported"
        else:
            read_outcome = "wrong, unreported"
    elif read.get("error") == "tulm":
        read_outcome = "clear error"
    else:
        read_outcome = "foreign"
    note = read.get("message", "") + read.get("traceback", "")
    if "rerun" not in stages:
        if ending == "ok":
            return read_outcome, None, note
        kind = "hang" if ending == "hang" else "crash" if ending.startswith("crash") else "foreign"
        return read_outcome, kind, f"{ending} at {where}"
    rerun = stages["rerun"]
    if rerun.get("error") == "foreign":
        return read_outcome, "foreign", rerun.get("message", "") + rerun.get("traceback", "")
    if rerun.get("status") != 0:
        said = rerun.get("stderr", "").strip()
        if rerun.get("status") == 1 and said.startswith("tulm: error:") and "Traceback" not in said:
            return read_outcome, "refused", said[:300]
        return read_outcome, "foreign", said[-1000:]
    after_check, after_read = stages.get("after-check"), stages.get("after-read")
    if after_check is None or after_read is None:
        kind = "hang" if ending == "hang" else "crash" if ending.startswith("crash") else "foreign"
        return read_outcome, kind, f"{ending} at {where}"
    clean = after_check.get("problems") == [] and not after_check.get("error")
    if clean and after_read.get("answers") == expected_rerun:
        repaired = "repaired" in rerun.get("stdout", "") or "repaired" in rerun.get("stderr", "")
        return read_outcome, "repaired" if repaired else "finished", ""
    problems = after_check.get("problems") if after_check.get("problems") is not None else after_check.get("message")
    return read_outcome, "broken", f"after the re-run: check {problems}, read {after_read.get('message', 'differs')}"


READ_OUTCOMES = ("sound", "clear error", "wrong, reported", "wrong, unreported", "hang", "crash", "foreign")
RERUN_OUTCOMES = ("finished", "repaired", "refused", "broken", "hang", "crash", "foreign")
FAILURES = {"wrong, unreported", "hang", "crash", "foreign", "broken"}


def trial(number: int, seed: int, base: dict[str, Path], work: Path, timeout: float,
          expected: dict[str, Any], expected_rerun: dict[str, Any], keep: Path | None) -> dict[str, Any]:
    rng = random.Random(f"{seed}-{number}")
    folder = work / f"trial-{number}"
    shutil.copytree(base["base"], folder)
    try:
        what = damage(rng, folder, base["other"])
        stages, ending = run_child(folder, base["corpus"], timeout)
        read, rerun, note = classify(stages, ending, expected, expected_rerun)
        failed = read in FAILURES or rerun in FAILURES
        if failed and keep is not None:
            shutil.rmtree(keep / folder.name, ignore_errors=True)
            shutil.copytree(base["base"], keep / folder.name)
            damage(random.Random(f"{seed}-{number}"), keep / folder.name, base["other"])
        return {"trial": number, "damage": what, "read": read, "rerun": rerun, "note": note,
                "kind": what.split()[0], "failed": failed,
                "check": stages.get("check", {}).get("problems")}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _table(results: list[dict[str, Any]], column: str, outcomes: tuple[str, ...]) -> str:
    kinds = sorted({r["kind"] for r in results}, key=KINDS.index)
    counts = collections.Counter((r["kind"], r[column]) for r in results)
    used = [o for o in outcomes if any(counts[(k, o)] for k in kinds)]
    if any(r[column] is None for r in results):
        used.append(None)
    header = "| damage | trials | " + " | ".join(str(o or "not reached") for o in used) + " |"
    lines = [header, "|---|---:|" + "---:|" * len(used)]
    for kind in kinds + ["all"]:
        mine = [r for r in results if kind == "all" or r["kind"] == kind]
        cells = [str(sum(1 for r in mine if r[column] == o)) for o in used]
        name = f"**{kind}**" if kind == "all" else kind
        lines.append(f"| {name} | {len(mine)} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def campaign(trials: int, seed: int, jobs: int, timeout: float, keep: Path | None, quiet: bool = False,
             first: int = 0) -> tuple[list[dict[str, Any]], str]:
    with tempfile.TemporaryDirectory(prefix="tulm-damage-") as tmp:
        work = Path(tmp)
        base = build_base(work)
        undamaged, ending = run_child(base["base"], base["corpus"], 600, rerun=False)
        if ending != "ok" or "answers" not in undamaged.get("read", {}):
            raise SystemExit(f"the undamaged folder does not read: {ending} {undamaged}")
        baseline_problems = undamaged["check"].get("problems")
        expected = undamaged["read"]["answers"]
        rerun_copy = work / "rerun-copy"
        shutil.copytree(base["base"], rerun_copy)
        rerun_stages, ending = run_child(rerun_copy, base["corpus"], 600)
        if ending != "ok" or "answers" not in rerun_stages.get("after-read", {}):
            raise SystemExit(f"the undamaged folder does not re-run: {ending} {rerun_stages}")
        expected_rerun = rerun_stages["after-read"]["answers"]
        results = []
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            futures = [pool.submit(trial, n, seed, base, work, timeout, expected, expected_rerun, keep)
                       for n in range(first, first + trials)]
            for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
                results.append(future.result())
                if not quiet and done % 100 == 0:
                    print(f"{done}/{trials} trials, {time.monotonic() - started:.0f} s", file=sys.stderr)
        results.sort(key=lambda r: r["trial"])
    report = [f"{trials} trials, seed {seed}, {time.monotonic() - started:.0f} s, {jobs} at a time, "
              f"timeout {timeout:g} s; check() of the undamaged folder: {baseline_problems!r}, "
              f"after its re-run: {rerun_stages['after-check'].get('problems')!r}",
              "", "Reads of the damaged folder:", "", _table(results, "read", READ_OUTCOMES),
              "", "`tulm index` run again over the damaged folder:", "",
              _table(results, "rerun", RERUN_OUTCOMES)]
    failures = [r for r in results if r["failed"]]
    if baseline_problems != [] or rerun_stages["after-check"].get("problems") != []:
        failures.append({"trial": -1, "damage": "none", "read": "check of the undamaged folder",
                         "rerun": None, "note": str(baseline_problems)})
    if failures:
        report += ["", f"{len(failures)} failures:"]
        for r in failures[:60]:
            report.append(f"  trial {r['trial']}: {r['damage']} -> read {r['read']}, re-run {r['rerun']}: "
                          f"{r['note'][:400]}")
    return results, "\n".join(report)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--first", type=int, default=0, help="number of the first trial (to replay one)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds a trial may take")
    parser.add_argument("--keep", type=Path, help="keep a damaged copy of each failing trial here")
    parser.add_argument("--json", type=Path, help="write every trial's outcome here")
    parser.add_argument("--child", nargs=2, type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--no-rerun", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[1], not args.no_rerun)
        return 0
    if args.keep:
        args.keep.mkdir(parents=True, exist_ok=True)
    results, report = campaign(args.trials, args.seed, args.jobs, args.timeout, args.keep, first=args.first)
    print(report)
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))
    return 1 if "failures:" in report else 0


if __name__ == "__main__":
    raise SystemExit(main())
