"""TulmLocalIndex and its records Localisation and Term from Python: records
and their list attributes, definition bytes, internal identifiers, None
results, the term set and count, erasure and the document count, error texts
and the diagnostic line, conversions, the companion file and its analysis,
readers in this and another process, and a large definition (an interrupt
during set_local_def: test_interrupted_updates.py)."""

import json
import os

import pytest
from conftest import child, file_bytes

from tulm._native import CompanionStats, Identification, Localisation, Term, TulmError, TulmLocalIndex

EXT = ".tulmlocalindex"
ID = Identification(12, 345)


def term(ident, cg, places):
    return Term(ident, cg, [Localisation(position, length) for position, length in places])


def shape(local_def):
    """A document definition as plain tuples, for comparisons."""
    return [(t.term, t.cg, [(p.position, p.length) for p in t.localisation]) for t in local_def]


def writer(base, bloc=100):
    return TulmLocalIndex(base, True, Identification(), bloc)


def reader(base):
    return TulmLocalIndex(base, False, Identification())


def raw_area(path, internal):
    """(offset, bytes) of the area of internal identifier `internal` (first block)."""
    data = file_bytes(path)
    entry = 13 + 8 * internal
    offset = int.from_bytes(data[entry:entry + 5], "big")
    size = int.from_bytes(data[entry + 5:entry + 8], "little")
    return offset, list(data[offset:offset + size])


EDGE = [(5, 2, [(10, 3), (20, 4)])]


# ---------------------------------------------------------------- records

def test_localisation_record():
    empty = Localisation()
    assert (empty.position, empty.length) == (0, 0)
    place = Localisation(position=2**32 - 1, length=300)  # any 32-bit length in memory
    assert (place.position, place.length) == (2**32 - 1, 300)
    for bad in (-1, 2**32, None):
        with pytest.raises(TypeError):
            place.position = bad
        with pytest.raises(TypeError):
            Localisation(0, bad)
    assert place.position == 2**32 - 1


def test_term_record_and_its_localisation_list():
    empty = Term()
    assert (empty.term, empty.cg, empty.localisation) == (0, 0, [])
    t = Term(term=7, cg=255)
    assert (t.term, t.cg, t.localisation) == (7, 255, [])
    with pytest.raises(TypeError):
        Term(1, 256)
    with pytest.raises(TypeError):
        t.cg = 256
    assert t.cg == 255

    given = [Localisation(1, 1)]
    t.localisation = given
    given[0].length = 9  # the owner holds copies
    read = t.localisation
    read.append(Localisation(2, 2))  # a new list: the owner keeps its length
    assert [(p.position, p.length) for p in t.localisation] == [(1, 1)]
    read[0].length = 5  # elements are views of the owner's places
    assert t.localisation[0].length == 5
    with pytest.raises(TypeError):
        t.localisation = [Localisation(1, 1), "x"]


# ---------------------------------------------------------------- the index

def test_defaults_file_name_and_empty_results(base):
    with pytest.raises(TulmError) as err:
        TulmLocalIndex(base, True, Identification())
    assert str(err.value) == "TulmPadFileException: TulmPadFile::TulmPadFile null dataEntriesBlocSize " + base + EXT
    assert not os.path.exists(base + EXT)

    index = TulmLocalIndex(file_name_extensionless=base, is_writer=True, lexicon_identification=Identification(),
                           indirection_bloc_size=10)
    assert index.get_file_name() == base + EXT
    assert index.get_doc_count() == 0
    for ident in (0, 1, 1000, 2**32 - 1):
        assert index.get_local_def(ident) is None
        assert index.get_local_length(ident) is None
        assert index.get_term_idents(ident) is None
    index.set_local_def(ident=1000, local_def=[term(*t) for t in EDGE], file_identification=ID)
    del index
    again = TulmLocalIndex(base, True, Identification())  # an existing file needs no block size
    assert shape(again.get_local_def(ident=1000)) == EDGE
    assert again.get_local_length(ident=1000) == 1
    assert again.get_term_idents(ident=1000) == {5}
    pad = again.analyse_pad_file()
    assert (pad.data_entry_size, pad.specifics_size, pad.identification) == (8, 8, ID)
    stats = again.analyse_index()
    assert (stats.max_ident, stats.used_count) == (10, 1)


def test_one_term_is_stored_byte_for_byte(base):
    index = writer(base)
    index.set_local_def(1000, [term(*t) for t in EDGE], ID)
    assert raw_area(base + EXT, 1)[1] == [19, 1, 0, 0, 232, 3, 0, 0, 7, 0, 0, 5, 2, 2, 10, 3, 10, 4]
    assert file_bytes(base + EXT)[-18:-9] == bytes([57, 1, 0, 0, 0, 1, 0, 0, 0])


def test_internal_identifiers_follow_first_appearance(base):
    index = writer(base)
    index.set_local_def(1000, [term(*t) for t in EDGE], ID)
    index.set_local_def(5, [term(1, 1, [])], ID)
    index.set_local_def(1000, [term(8, 8, [(1, 1)] * 5)], ID)  # rewritten under the same internal identifier
    headers = {internal: raw_area(base + EXT, internal)[1][:8] for internal in (1, 2)}
    assert headers == {1: [19, 1, 0, 0, 232, 3, 0, 0], 2: [19, 2, 0, 0, 5, 0, 0, 0]}
    assert raw_area(base + EXT, 3)[0] == 0
    assert index.get_doc_count() == 2
    assert shape(reader(base).get_local_def(1000)) == [(8, 8, [(1, 1)] * 5)]


def test_signed_steps_and_every_shape_come_back(base):
    cases = [
        [(5, 1, [(20, 1)]), (3, 2, [(10, 2)])],                      # decreasing term and position
        [(7, 3, [])],                                                # no localisations
        [(2**32 - 1, 255, [(2**32 - 1, 255), (0, 0)]), (0, 0, [(2**31, 1)])],
        [(5, 3, [(1, 1)]), (3, 1, []), (5, 2, [(1, 1)])],            # duplicates are kept
        [(9, 9, [(i * 2654435761 % 2**32, i) for i in range(255)])],  # 255 places, long steps
    ]
    index = writer(base)
    for ident, case in enumerate(cases):
        index.set_local_def(ident, [term(*t) for t in case], ID)
    assert raw_area(base + EXT, 1)[1] == [19, 1, 0, 0, 0, 0, 0, 0, 10, 0, 0, 5, 1, 1, 20, 1, 0x7E, 2, 1, 0x76, 2]
    other = reader(base)
    for ident, case in enumerate(cases):
        assert shape(other.get_local_def(ident)) == case
        assert other.get_local_length(ident) == len(case)
    assert other.get_term_idents(3) == {3, 5}


def test_results_and_arguments_are_copies(base):
    index = writer(base)
    given = [term(*t) for t in EDGE]
    index.set_local_def(1000, given, ID)
    assert shape(given) == EDGE  # read, not moved from
    given[0].term = 50
    given[0].localisation = []
    got = index.get_local_def(1000)
    got[0].localisation[0].position = 99
    assert shape(index.get_local_def(1000)) == EDGE


def test_erasure_lowers_the_count_and_unknown_erasure_changes_nothing(base):
    index = writer(base)
    index.set_local_def(1000, [term(*t) for t in EDGE], ID)
    index.set_local_def(5, [term(*t) for t in EDGE], ID)
    before = file_bytes(base + EXT)
    index.set_local_def(77, [], Identification(1, 1))
    assert file_bytes(base + EXT) == before
    index.set_local_def(1000, [], ID)
    assert index.get_doc_count() == 1
    assert index.get_local_def(1000) is None
    assert index.analyse_index().used_count == 1
    size = os.path.getsize(base + EXT)
    index.set_local_def(6, [term(*t) for t in EDGE], ID)  # internal 3, in the freed area
    assert raw_area(base + EXT, 3)[1][:8] == [19, 3, 0, 0, 6, 0, 0, 0]
    assert os.path.getsize(base + EXT) == size
    assert index.get_doc_count() == 2


def test_other_external_identifier_in_the_header(base, capfd):
    index = writer(base)
    index.set_local_def(1000, [term(*t) for t in EDGE], ID)
    offset, _ = raw_area(base + EXT, 1)
    data = bytearray(file_bytes(base + EXT))
    data[offset + 4] = 231  # the header now names document 999
    with open(base + EXT, "wb") as f:
        f.write(data)
    name = base + EXT
    detail = "TulmLocalIndex::getLocalIndex C : " + name
    with pytest.raises(TulmError) as err:
        index.get_local_def(1000)
    assert str(err.value) == "Tulm Localindex error: " + detail
    capfd.readouterr()
    with pytest.raises(TulmError) as err:
        index.get_local_length(1000)
    assert str(err.value) == "Tulm Localindex error: " + name
    assert capfd.readouterr().err == "EXCEPTION :" + detail + " InvalidFileException: " + detail + "\n"


def test_what_the_format_cannot_hold_is_refused_before_any_write(base):
    index = writer(base)
    index.set_local_def(1000, [term(*t) for t in EDGE], ID)
    before = file_bytes(base + EXT)
    cases = [
        ([term(1, 1, [(1, 1)] * 256)], "TulmLocalIndex::setLocalDef more than 255 localisations "),
        ([term(1, 1, [(1, 1)]), term(2, 1, [(5, 256)])], "TulmLocalIndex::setLocalDef length above 255 "),
    ]
    for local_def, detail in cases:
        for ident in (1000, 5):
            with pytest.raises(TulmError) as err:
                index.set_local_def(ident, local_def, ID)
            assert str(err.value) == "Tulm Localindex error: " + detail + base + EXT
    assert file_bytes(base + EXT) == before
    index.set_local_def(5, [term(*t) for t in EDGE], ID)
    assert raw_area(base + EXT, 2)[1][:8] == [19, 2, 0, 0, 5, 0, 0, 0]


def test_identifier_range_and_unconvertible_arguments(base):
    index = writer(base)
    local_def = [term(*t) for t in EDGE]
    index.set_local_def(2**32 - 1, local_def, ID)
    assert shape(index.get_local_def(2**32 - 1)) == EDGE
    before = file_bytes(base + EXT)
    calls = [
        lambda: index.get_local_def(2**32),
        lambda: index.get_local_def(-1),
        lambda: index.get_local_length(2**32),
        lambda: index.get_term_idents(-1),
        lambda: index.set_local_def(2**32, local_def, ID),
        lambda: index.set_local_def(-1, local_def, ID),
        lambda: index.set_local_def(1, local_def, None),
        lambda: index.set_local_def(1, [Localisation(1, 1)], ID),
        lambda: TulmLocalIndex(base, True, None),
        lambda: TulmLocalIndex(base, True, Identification(), 2**32),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()
    assert file_bytes(base + EXT) == before


def test_ten_thousand_terms_round_trip(base):
    case = [((i * 2654435761) % 2**32, i % 256, [((i * 40503 + k * 2**30) % 2**32, k) for k in range(i % 4)])
            for i in range(10000)]
    writer(base).set_local_def(7, [term(*t) for t in case], ID)
    other = reader(base)
    assert shape(other.get_local_def(7)) == case
    assert other.get_local_length(7) == 10000


def test_reader_opened_before_the_writes_finds_them_at_once(base):
    writer(base, 2)
    other = reader(base)
    index = writer(base, 2)
    for ident in (1000, 2000, 3000, 4000, 5000):  # internal 1 to 5: blocks appended after the reader opened
        index.set_local_def(ident, [term(*t) for t in EDGE], ID)
    assert other.get_local_length(5000) == 1
    assert shape(other.get_local_def(3000)) == EDGE
    assert other.get_term_idents(4000) == {5}
    assert other.get_doc_count() == 5


# ---------------------------------------------------------------- companion


def test_companion_record_defaults():
    stats = CompanionStats()
    assert (stats.file_name, stats.present, stats.matches, stats.in_use, stats.problem) == ("", False, False, False, "")
    assert (stats.pairs_count, stats.changes_count, stats.file_size, stats.last_internal_id, stats.doc_count,
            stats.index_size) == (0, 0, 0, 0, 0, 0)
    assert stats.identification == Identification()


def test_companion_kept_by_the_writer_and_reported(base):
    index = writer(base)
    companion = base + ".tulmlocalmap"
    assert index.get_companion_file_name() == companion
    for ident in (7, 8, 9):
        index.set_local_def(ident, [term(*t) for t in EDGE], ID)
    index.set_local_def(8, [], ID)
    stats = index.analyse_companion()
    assert (stats.file_name, stats.present, stats.matches, stats.in_use, stats.problem) == (
        companion, True, True, True, "")
    # Written empty when the index was created, then one change per update.
    assert (stats.pairs_count, stats.changes_count) == (0, 4)
    assert (stats.last_internal_id, stats.doc_count, stats.identification) == (3, 2, ID)
    assert stats.index_size == os.path.getsize(base + EXT)
    assert stats.file_size == os.path.getsize(companion) == 26 + 4 * 29
    del index

    os.remove(companion)
    other = reader(base)
    stats = other.analyse_companion()
    assert (stats.present, stats.matches, stats.in_use, stats.problem) == (False, False, False, "missing")
    assert shape(other.get_local_def(9)) == EDGE and other.get_local_def(8) is None
    assert not os.path.exists(companion)  # readers write nothing
    writer(base)  # the next writer writes it anew: the two documents as pairs
    stats = reader(base).analyse_companion()
    assert (stats.in_use, stats.matches, stats.pairs_count, stats.changes_count) == (True, True, 2, 0)


# ---------------------------------------------------------------- other processes

READER = r"""
import json, sys
from tulm._native import Identification, TulmLocalIndex
index = TulmLocalIndex(sys.argv[1], False, Identification())
print("ready", flush=True)
for line in sys.stdin:
    got = index.get_local_def(int(line))
    shaped = None if got is None else [[t.term, t.cg, [[p.position, p.length] for p in t.localisation]] for t in got]
    print(json.dumps([shaped, index.get_doc_count()]), flush=True)
"""


def test_reader_in_another_process_sees_new_and_rewritten_definitions(base):
    index = writer(base, 2)
    proc = child(READER, base)
    try:
        assert proc.stdout.readline().strip() == "ready"

        def ask(ident):
            proc.stdin.write("%d\n" % ident)
            proc.stdin.flush()
            return json.loads(proc.stdout.readline())

        assert ask(1000) == [None, 0]
        for ident in (1000, 5, 6):
            index.set_local_def(ident, [term(*t) for t in EDGE], ID)
        assert ask(6) == [[[5, 2, [[10, 3], [20, 4]]]], 3]
        assert ask(1000) == [[[5, 2, [[10, 3], [20, 4]]]], 3]
        index.set_local_def(1000, [term(9, 1, [(1, 1)]), term(4, 0, [])], ID)
        assert ask(1000) == [[[9, 1, [[1, 1]]], [4, 0, []]], 3]
        index.set_local_def(5, [], ID)
        assert ask(5) == [None, 2]
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
