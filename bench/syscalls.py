"""Syscall profile of each operation: the system calls one call makes.

    python3 bench/syscalls.py [--calls 200] [--only WORKLOAD,...]

(with tulm importable, and strace installed). For every operation a driver
builds a store, then makes the measured calls between two markers (a stat of
a path that does not exist); strace follows the driver and the calls between
the markers are counted by name and divided by the number of calls.
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

BEGIN, END = "/tulm-bench-mark-begin", "/tulm-bench-mark-end"
SETUP_WORDS = 3000


def mark(path):
    try:
        os.stat(path)
    except FileNotFoundError:
        pass


# ---------------------------------------------------------------- drivers
#
# Each returns (setup, measured): setup() builds the store and returns the
# list of arguments; measured(arg) is one call.


def lexicon_index(op, folder, calls):
    from tulm import TulmLexiconIndex
    import run
    words = run.make_words(SETUP_WORDS + 2 * calls, 5)
    index = TulmLexiconIndex(os.path.join(folder, "lexicon"), True, True, 4096, 4096)
    for w in words[:SETUP_WORDS]:
        index.add_word([w])
    fresh = words[SETUP_WORDS:]
    if op == "add_word new simple":
        return [[w] for w in fresh[:calls]], index.add_word
    if op == "add_word new compound of 2 known words":
        return [[words[i], words[i + 1]] for i in range(calls)], index.add_word
    if op == "get_word_id hit (1 word)":
        return [[w] for w in words[:calls]], index.get_word_id
    if op == "get_word_id miss":
        return [[w] for w in fresh[:calls]], index.get_word_id
    if op == "get_components (1 word)":
        return list(range(1, calls + 1)), index.get_components
    raise KeyError(op)


def lexicon(op, folder, calls):
    from tulm import TulmLexicon
    import run
    words = run.make_words(SETUP_WORDS + calls, 6)
    path = os.path.join(folder, "words.lex")
    lex = TulmLexicon(path, True)
    for w in words[:SETUP_WORDS]:
        lex.add_word([w])
    if op == "add_word new simple":
        return [[w] for w in words[SETUP_WORDS:]], lex.add_word
    if op == "get_id":
        return [[w] for w in words[:calls]], lex.get_id
    if op == "open as reader (per word)":
        del lex
        return [None] * (calls // SETUP_WORDS + 1), lambda _: TulmLexicon(path, False)
    raise KeyError(op)


def term_index(op, folder, calls):
    from tulm import Document, Identification, TermCG, TulmTermIndex
    identification = Identification(1, 2)
    index = TulmTermIndex(os.path.join(folder, "terms"), True, identification, 4, 4096)

    def postings(count, shift=0):
        group = TermCG(1, count)
        group.documents = [Document(3 * d + 1 + shift, 1 + d % 3) for d in range(count)]
        return [group]

    small = postings(20)
    for ident in range(calls):
        index.set_term_def(ident, small, identification, [1, 2, 3, 4])
    if op == "set_term_def new (20 docs)":
        return list(range(calls, 2 * calls)), lambda i: index.set_term_def(i, small, identification, [1, 2, 3, 4])
    if op == "set_term_def rewrite in place":
        other = postings(20, 1)
        return list(range(calls)), lambda i: index.set_term_def(i, other, identification, [1, 2, 3, 4])
    if op == "set_term_def rewrite grown (moves)":
        grown = postings(60)
        return list(range(calls)), lambda i: index.set_term_def(i, grown, identification, [1, 2, 3, 4])
    if op == "get_term_def (20 docs)":
        return list(range(calls)), index.get_term_def
    if op == "get_term_def missing":
        return list(range(calls, 2 * calls)), index.get_term_def
    raise KeyError(op)


def local_index(op, folder, calls):
    from tulm import Identification, Localisation, Term, TulmLocalIndex
    identification = Identification(1, 2)
    base = os.path.join(folder, "docs")
    index = TulmLocalIndex(base, True, identification, 4096)
    doc = []
    for t in range(150):
        term = Term(1 + 7 * t, t % 4)
        term.localisation = [Localisation(2 * t + k, 5) for k in range(2)]
        doc.append(term)
    documents = SETUP_WORDS
    for ident in range(1, documents + 1):
        index.set_local_def(ident * 10, doc, identification)
    if op == "set_local_def new (150 terms)":
        return [10 * (documents + 1 + i) for i in range(calls)], lambda i: index.set_local_def(i, doc, identification)
    if op == "set_local_def rewrite in place":
        return [10 * (1 + i) for i in range(calls)], lambda i: index.set_local_def(i, doc, identification)
    if op == "get_local_def":
        return [10 * (1 + i) for i in range(calls)], index.get_local_def
    if op == "get_local_length":
        return [10 * (1 + i) for i in range(calls)], index.get_local_length
    if op == "open (per document)":
        del index
        return [None] * (calls // documents + 1), lambda _: TulmLocalIndex(base, False, identification)
    raise KeyError(op)


DRIVERS = {
    "lexicon-index": (lexicon_index, ["add_word new simple", "add_word new compound of 2 known words",
                                      "get_word_id hit (1 word)", "get_word_id miss", "get_components (1 word)"]),
    "lexicon": (lexicon, ["add_word new simple", "get_id", "open as reader (per word)"]),
    "term-index": (term_index, ["set_term_def new (20 docs)", "set_term_def rewrite in place",
                                "set_term_def rewrite grown (moves)", "get_term_def (20 docs)",
                                "get_term_def missing"]),
    "local-index": (local_index, ["set_local_def new (150 terms)", "set_local_def rewrite in place",
                                  "get_local_def", "get_local_length", "open (per document)"]),
}
# Per-call divisor of the operations that count one opening for many records.
PER_RECORD = {"open as reader (per word)": SETUP_WORDS, "open (per document)": SETUP_WORDS}


def drive(name, op, calls):
    with tempfile.TemporaryDirectory() as folder:
        args, call = DRIVERS[name][0](op, folder, calls)
        mark(BEGIN)
        for a in args:
            call(a)
        mark(END)
        print(len(args))


LINE = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\(")


def profile(name, op, calls):
    with tempfile.TemporaryDirectory() as folder:
        trace = os.path.join(folder, "trace")
        command = ["strace", "-f", "-qq", "-o", trace, sys.executable, os.path.abspath(__file__),
                   "--drive", name, op, str(calls)]
        out = subprocess.run(command, check=True, capture_output=True, text=True)
        made = int(out.stdout.strip().splitlines()[-1])
        counts = collections.Counter()
        inside = False
        with open(trace) as f:
            for line in f:
                if BEGIN in line:
                    inside = True
                    continue
                if END in line:
                    break
                m = LINE.match(line)
                if inside and m:
                    counts[m.group(1)] += 1
    divisor = made * PER_RECORD.get(op, 1)
    return {k: v / divisor for k, v in counts.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--only", default=",".join(DRIVERS))
    parser.add_argument("--drive", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.drive:
        drive(args.drive[0], args.drive[1], int(args.drive[2]))
        return
    print(f"| {'workload':<14} | {'operation':<40} | {'read':>6} | {'write':>6} | {'lseek':>6} | {'other':>16} |")
    print(f"|{'-' * 16}|{'-' * 42}|{'-' * 7}:|{'-' * 7}:|{'-' * 7}:|{'-' * 18}|")
    for name in args.only.split(","):
        for op in DRIVERS[name][1]:
            c = profile(name, op, args.calls)
            other = {k: v for k, v in c.items() if k not in ("read", "write", "lseek")}
            other_text = ", ".join(f"{k} {v:.2g}" for k, v in sorted(other.items()) if v >= 0.005) or "-"
            print(f"| {name:<14} | {op:<40} | {c.get('read', 0):>6.3f} | {c.get('write', 0):>6.3f} | "
                  f"{c.get('lseek', 0):>6.3f} | {other_text:>16} |", flush=True)


if __name__ == "__main__":
    main()
