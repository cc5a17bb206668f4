"""Benchmark of the in-memory lexicon against a Python dict peer.

Both sides do the same work in the same run: they give identifiers to the
same words (add_word), find them again (get_id), and keep the same
append-only log, one record and a new trailer written over the old trailer
with one write and a flush per new entry. A reader then reloads each log.

    PYTHONPATH=build-NAME/pkg python3 bench/bench_lexicon.py [--words N]

Prints operations per second for each side and the ratio tulm / dict
(above 1: tulm is faster).
"""

import argparse
import os
import random
import struct
import tempfile
import time

from tulm import TulmLexicon

SIMPLE, COMPOUND, TRAILER = 13, 29, 53


def trailer(count, stamp):
    return bytes([TRAILER]) + count.to_bytes(3, "little") + struct.pack("<I", stamp)


class DictLexicon:
    """The same mapping and the same log, written in Python with dicts."""

    def __init__(self, path, is_writer):
        self.simple = {}
        self.compound = {}
        self.count = 0
        self.stamp = 0
        if is_writer and not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(trailer(0, int(time.time()) & 0xFFFFFFFF))
        self.file = open(path, "r+b" if is_writer else "rb")
        self._load()

    def _load(self):
        data = self.file.read()
        at = 0
        while data[at] != TRAILER:
            ident = int.from_bytes(data[at + 1:at + 4], "little")
            if data[at] == SIMPLE:
                length = data[at + 4]
                self.simple[data[at + 5:at + 5 + length]] = ident
                at += 5 + length
            else:
                prefix = int.from_bytes(data[at + 4:at + 7], "little")
                word = int.from_bytes(data[at + 7:at + 10], "little")
                self.compound[(prefix, word)] = ident
                at += 10
        self.count = int.from_bytes(data[at + 1:at + 4], "little")
        self.stamp = struct.unpack("<I", data[at + 4:at + 8])[0]
        self.file.seek(at)

    def _append(self, record):
        self.count += 1
        self.stamp = int(time.time()) & 0xFFFFFFFF
        self.file.write(record(self.count) + trailer(self.count, self.stamp))
        self.file.flush()
        self.file.seek(-8, os.SEEK_CUR)
        return self.count

    def _simple(self, word):
        word = word.encode()
        found = self.simple.get(word)
        if found is None:
            if len(word) > 254:
                raise ValueError("word too long")
            found = self._append(lambda ident: bytes([SIMPLE]) + ident.to_bytes(3, "little")
                                 + bytes([len(word)]) + word)
            self.simple[word] = found
        return found

    def add_word(self, components):
        result = 0
        for i, component in enumerate(components):
            word = self._simple(component)
            if i == 0:
                result = word
                continue
            key = (result, word)
            found = self.compound.get(key)
            if found is None:
                found = self._append(lambda ident: bytes([COMPOUND]) + b"".join(
                    v.to_bytes(3, "little") for v in (ident, result, word)))
                self.compound[key] = found
            result = found
        return result

    def get_id(self, components):
        if not components:
            return 0
        result = self.simple.get(components[0].encode(), 0)
        for component in components[1:]:
            if result == 0:
                return 0
            word = self.simple.get(component.encode())
            if word is None:
                return 0
            result = self.compound.get((result, word), 0)
        return result


def make_words(count, seed=20261216):
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyzéèà"
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice(letters) for _ in range(rng.randint(3, 14))))
    return [[w] for w in sorted(words, key=lambda w: rng.random())]


def timed(call, items):
    start = time.perf_counter()
    results = [call(item) for item in items]
    return time.perf_counter() - start, results


def run(count):
    lists = make_words(count)
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        ours_path = os.path.join(folder, "tulm.lex")
        peer_path = os.path.join(folder, "peer.lex")
        ours = TulmLexicon(ours_path, True)
        peer = DictLexicon(peer_path, True)

        for label, ours_call, peer_call in (
            ("add_word (new)", ours.add_word, peer.add_word),
            ("add_word (known)", ours.add_word, peer.add_word),
            ("get_id", ours.get_id, peer.get_id),
        ):
            ours_time, ours_ids = timed(ours_call, lists)
            peer_time, peer_ids = timed(peer_call, lists)
            assert ours_ids == peer_ids, label
            rows.append((label, count / ours_time, count / peer_time))

        with open(ours_path, "rb") as a, open(peer_path, "rb") as b:
            # Same records; the trailers differ only by their time stamps.
            same_log = a.read()[:-4] == b.read()[:-4]
        start = time.perf_counter()
        reader = TulmLexicon(ours_path, False)
        ours_load = time.perf_counter() - start
        start = time.perf_counter()
        peer_reader = DictLexicon(peer_path, False)
        peer_load = time.perf_counter() - start
        assert reader.get_identification()[0] == peer_reader.count == count
        rows.append(("reopen as reader (records/s)", count / ours_load, count / peer_load))
        size = os.path.getsize(ours_path)

    print(f"words: {count:,}   log: {size:,} bytes   logs identical but for the time stamp: {same_log}")
    print(f"{'operation':<30} {'tulm ops/s':>14} {'dict ops/s':>14} {'tulm/dict':>10}")
    for label, ours_rate, peer_rate in rows:
        print(f"{label:<30} {ours_rate:>14,.0f} {peer_rate:>14,.0f} {ours_rate / peer_rate:>10.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--words", type=int, default=1_000_000, help="number of distinct words (default 1,000,000)")
    run(parser.parse_args().words)


if __name__ == "__main__":
    main()
