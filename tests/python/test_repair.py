"""Repair of a retro lexicon that fell behind its lexicon index.

A writer killed between the write of the lexicon index and that of its retro
lexicon leaves the lexicon index ahead; the pair then refuses to open. The
tests recreate that state by putting back an older copy of the retro lexicon
(exactly what the file held before the lost writes), then repair it through
the library and through `tulm repair`.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from tulm import _native

SEQUENCES = [["alpha"], ["alpha", "beta"], ["gamma"], ["beta", "alpha", "gamma"], ["é", "Ωmega"], [""], ["x" * 254]]
LATER = [["delta"], ["alpha", "delta"], ["delta", "beta", "gamma", "alpha"], ["epsilon"], ["alpha", "beta"]]


def files(base: str) -> dict[str, bytes]:
    return {ext: Path(base + ext).read_bytes() for ext in (".tulmlexiconindex", ".tulmretrolexicon")}


def build(base: str, keys: int = 16, retro_block: int = 4, later: list[list[str]] = LATER) -> dict[str, int]:
    """A lexicon whose retro lexicon lacks every record written for `later`."""
    lexicon = _native.TulmLexiconIndex(base, True, True, keys, retro_block)
    ids = {" ".join(s): lexicon.add_word(s) for s in SEQUENCES}
    behind = Path(base + ".tulmretrolexicon").read_bytes()
    ids.update({" ".join(s): lexicon.add_word(s) for s in later})
    del lexicon
    Path(base + ".tulmretrolexicon").write_bytes(behind)
    return ids


def check_in_step(base: str, ids: dict[str, int]) -> None:
    lexicon = _native.TulmLexiconIndex(base, False, True)
    retro = _native.TulmRetrolexicon(base, False, lexicon.get_identification())
    assert retro.analyse_pad_file().identification == lexicon.get_identification()
    for text, ident in ids.items():
        words = text.split(" ") if text else [""]
        assert lexicon.get_word_id(words) == ident
        assert lexicon.get_components(ident) == words
        assert retro.get_components(ident) == words
    # Every prefix of a compound is an identifier too, with its own record.
    for ident in range(1, lexicon.get_identification().lexicon_words_nb + 1):
        components = lexicon.get_components(ident)
        assert components is not None and lexicon.get_word_id(components) == ident


def test_a_retro_lexicon_behind_its_lexicon_index_is_brought_back_in_step(tmp_path: Path) -> None:
    base = str(tmp_path / "lex")
    ids = build(base)
    with pytest.raises(_native.TulmError, match="Incompatible file"):
        _native.TulmLexiconIndex(base, False, True)
    # Opening does not repair: the files are as they were.
    before = files(base)
    with pytest.raises(_native.TulmError):
        _native.TulmLexiconIndex(base, True, True)
    assert files(base) == before

    lexicon_count = _native.TulmLexiconIndex(base, False).get_identification().lexicon_words_nb
    retro_count = _native.TulmRetrolexicon(base, False, _native.Identification()).analyse_pad_file().identification
    written = _native.TulmLexiconIndex.repair_retrolexicon(base)
    assert written == lexicon_count - retro_count.lexicon_words_nb
    assert files(base)[".tulmlexiconindex"] == before[".tulmlexiconindex"]
    check_in_step(base, ids)
    _native.TulmLexiconIndex(base, False, True).analyse_index()

    # A second repair finds nothing to do and changes nothing.
    repaired = files(base)
    assert _native.TulmLexiconIndex.repair_retrolexicon(base) == 0
    assert files(base) == repaired
    # The pair goes on as a writer would: the next word follows the count.
    lexicon = _native.TulmLexiconIndex(base, True, True)
    assert lexicon.add_word(["zeta"]) == lexicon_count + 1
    assert lexicon.get_components(lexicon_count + 1) == ["zeta"]


@pytest.mark.parametrize(
    ("retro_block", "requested", "later"),
    [
        (4, 0, LATER),  # new blocks of the first block's size
        (4, 2, LATER),  # new blocks of the requested size
        (64, 0, [[f"w{i}"] for i in range(150)]),  # records far beyond the first block
    ],
)
def test_repair_appends_the_blocks_the_missing_records_need(
    tmp_path: Path, retro_block: int, requested: int, later: list[list[str]]
) -> None:
    base = str(tmp_path / "lex")
    ids = build(base, retro_block=retro_block, later=later)
    retro = _native.TulmRetrolexicon(base, False, _native.Identification())
    kept = len(retro.analyse_pad_file().blocks)
    assert _native.TulmLexiconIndex.repair_retrolexicon(base, requested) > 0
    check_in_step(base, ids)
    blocks = retro.analyse_pad_file().blocks
    assert len(blocks) > kept and blocks[0].entries_total == retro_block
    assert all(b.entries_total == (requested or retro_block) for b in blocks[kept:])


def test_missing_records_any_number_of_blocks_apart_are_repaired(tmp_path: Path) -> None:
    """An addition that fails hands out identifiers that no definition holds
    and no retro record needs: the records after them lie blocks beyond the
    ones the retro lexicon has, however far."""
    base = str(tmp_path / "lex")
    lexicon = _native.TulmLexiconIndex(base, True, True, 16, 2)
    ids = {" ".join(s): lexicon.add_word(s) for s in SEQUENCES}
    del lexicon
    behind = Path(base + ".tulmretrolexicon").read_bytes()
    lexicon = _native.TulmLexiconIndex(base, True, False)  # the retro lexicon falls behind
    lost = []
    for round_ in range(3):
        for n in range(2 + 3 * round_):
            count = lexicon.get_identification().lexicon_words_nb
            with pytest.raises(_native.TulmError, match="String length"):
                lexicon.add_word([f"lost{round_}.{n}" + "x" * 255])
            lost.append(count + 1)
        ids[f"found{round_}"] = lexicon.add_word([f"found{round_}"])
        ids[f"found{round_} alpha"] = lexicon.add_word([f"found{round_}", "alpha"])
    del lexicon
    assert ids["found0"] == lost[1] + 1 and ids["found2"] == lost[-1] + 1
    assert Path(base + ".tulmretrolexicon").read_bytes() == behind

    assert _native.TulmLexiconIndex.repair_retrolexicon(base) == 6
    lexicon = _native.TulmLexiconIndex(base, False, True)
    retro = _native.TulmRetrolexicon(base, False, lexicon.get_identification())
    for text, ident in ids.items():
        assert lexicon.get_components(ident) == text.split(" ")
    for ident in lost:
        assert lexicon.get_components(ident) is None
    assert {b.entries_total for b in retro.analyse_pad_file().blocks} == {2}
    assert _native.TulmLexiconIndex.repair_retrolexicon(base) == 0


def test_a_missing_retro_lexicon_is_rebuilt_whole(tmp_path: Path) -> None:
    base = str(tmp_path / "lex")
    ids = build(base)
    os.remove(base + ".tulmretrolexicon")
    with pytest.raises(_native.TulmError, match="null dataEntriesBlocSize"):
        _native.TulmLexiconIndex.repair_retrolexicon(base)  # no size to create it with
    assert not Path(base + ".tulmretrolexicon").exists()
    count = _native.TulmLexiconIndex(base, False).get_identification().lexicon_words_nb
    assert _native.TulmLexiconIndex.repair_retrolexicon(base, 8) == count
    check_in_step(base, ids)


def test_a_wrong_or_unreadable_retro_record_is_rewritten(tmp_path: Path) -> None:
    base = str(tmp_path / "lex")
    lexicon = _native.TulmLexiconIndex(base, True, True, 16, 8)
    ids = {" ".join(s): lexicon.add_word(s) for s in SEQUENCES}
    del lexicon
    retro = Path(base + ".tulmretrolexicon")
    data = bytearray(retro.read_bytes())
    entry = 4 + 9 + 9 * ids["gamma"]  # the entry of gamma in the first block
    data[entry] = 99  # neither simple (37) nor compound (31)
    entry = 4 + 9 + 9 * ids["alpha beta"]
    data[entry + 1] = ids["gamma"]  # the compound now starts with gamma
    retro.write_bytes(bytes(data))
    assert _native.TulmLexiconIndex.repair_retrolexicon(base) == 2
    check_in_step(base, ids)


def definition_offset(base: str, word: str) -> int:
    """The file offset of the definition holding `word` (the first used entry)."""
    data = Path(base + ".tulmlexiconindex").read_bytes()
    for key in range(16):
        entry = data[13 + 8 * key: 21 + 8 * key]
        offset = int.from_bytes(entry[:5], "big")
        if offset and word.encode() in data[offset: offset + int.from_bytes(entry[5:], "little")]:
            return offset
    raise AssertionError(word)


@pytest.mark.parametrize(
    ("damage", "detail"),
    [
        ("flag", "TulmLexiconIndex::getDefinitionWords A : "),
        ("key", "TulmLexiconIndex::getDefinitionWords B : "),
        ("identifier", "TulmLexiconIndex::repairRetrolexicon identifier out of range "),
        ("overlap", "chevauchement"),
    ],
)
def test_a_damaged_lexicon_index_is_refused_and_nothing_changes(
    tmp_path: Path, capfd: pytest.CaptureFixture[str], damage: str, detail: str
) -> None:
    base = str(tmp_path / "lex")
    build(base)
    path = Path(base + ".tulmlexiconindex")
    data = bytearray(path.read_bytes())
    offset = definition_offset(base, "delta")
    if damage == "flag":
        data[offset] = 14
    elif damage == "key":
        data[offset + 1] ^= 0x01
    elif damage == "identifier":
        at = data.index(b"delta", offset) + 5  # the word's identifier follows it
        data[at: at + 4] = (10**6).to_bytes(4, "little")
    else:  # a second entry pointing into the same area
        used = [k for k in range(16) if int.from_bytes(data[13 + 8 * k: 18 + 8 * k], "big")]
        data[13 + 8 * used[1]: 21 + 8 * used[1]] = data[13 + 8 * used[0]: 21 + 8 * used[0]]
    path.write_bytes(bytes(data))
    before = files(base)
    with pytest.raises(_native.TulmError) as error:
        _native.TulmLexiconIndex.repair_retrolexicon(base, 4)
    assert str(error.value) == f"Tulm Lexiconindex error: TulmLexiconIndex::repairRetrolexicon damaged lexicon index {path}"
    assert detail in capfd.readouterr().err  # the "EXCEPTION :" line names the damage
    assert files(base) == before


def test_bad_arguments_are_refused_before_anything_is_done(tmp_path: Path) -> None:
    base = str(tmp_path / "lex")
    with pytest.raises(_native.TulmError, match="open error"):
        _native.TulmLexiconIndex.repair_retrolexicon(base, 4)
    assert list(tmp_path.iterdir()) == []
    for args in [(None,), (base, -1), (base, 1 << 32), (base, "4"), (base, None)]:
        with pytest.raises(TypeError):
            _native.TulmLexiconIndex.repair_retrolexicon(*args)  # type: ignore[arg-type]
    # A name given as bytes that are not UTF-8 is used as given; the error
    # text naming it cannot become a str.
    with pytest.raises(UnicodeDecodeError):
        _native.TulmLexiconIndex.repair_retrolexicon(os.fsencode(base) + b"\xff", 4)  # type: ignore[arg-type]
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------- tulm repair


def tulm(*args: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "tulm", *map(str, args)], capture_output=True, text=True, timeout=120, env=dict(os.environ)
    )


@pytest.mark.parametrize("form", ["folder", "base", ".tulmretrolexicon", ".tulmlexiconindex"])
def test_cli_repairs_a_lexicon_named_by_folder_base_or_file(tmp_path: Path, form: str) -> None:
    folder = tmp_path / "index"
    folder.mkdir()
    base = str(folder / "tulm")
    ids = build(base)
    name = {"folder": str(folder), "base": base}.get(form, base + form)
    ident = _native.TulmLexiconIndex(base, False).get_identification()
    behind = _native.TulmRetrolexicon(base, False, _native.Identification()).analyse_pad_file().identification
    proc = tulm("repair", name)
    assert proc.returncode == 0, proc.stderr
    state = f"identification ({ident.lexicon_words_nb}, {ident.lexicon_time})"
    written = ident.lexicon_words_nb - behind.lexicon_words_nb
    assert proc.stdout == f"repaired {base}.tulmretrolexicon: {written} records written; both files now carry {state}\n"
    check_in_step(base, ids)
    proc = tulm("repair", name)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"nothing to repair: {base}.tulmretrolexicon is in step with its lexicon index ({state})\n"


def test_cli_refuses_what_it_cannot_repair(tmp_path: Path) -> None:
    proc = tulm("repair", tmp_path / "none")
    assert proc.returncode == 1
    assert proc.stderr == f"tulm: error: no lexicon index {tmp_path / 'none'}.tulmlexiconindex\n"

    base = str(tmp_path / "lex")
    build(base)
    path = Path(base + ".tulmlexiconindex")
    data = bytearray(path.read_bytes())
    data[definition_offset(base, "delta")] = 14
    path.write_bytes(bytes(data))
    before = files(base)
    proc = tulm("repair", base)
    assert proc.returncode == 1
    assert "Traceback" not in proc.stderr
    assert proc.stderr.splitlines()[-1] == (
        f"tulm: error: cannot repair {path}: Tulm Lexiconindex error: "
        f"TulmLexiconIndex::repairRetrolexicon damaged lexicon index {path}"
    )
    assert files(base) == before
