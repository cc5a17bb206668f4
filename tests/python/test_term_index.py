"""TulmTermIndex and its records Document and TermCG from Python: records and
their list attributes, definition bytes, None results, specific words, error
texts and conversions, readers in this and another process, and a large
definition (an interrupt during set_term_def: test_interrupted_updates.py)."""

import json
import os

import pytest
from conftest import child, file_bytes

from tulm._native import Document, Identification, TermCG, TulmError, TulmTermIndex

EXT = ".tulmtermindex"
ID = Identification(12, 345)


def group(cg, frequency, documents):
    return TermCG(cg, frequency, [Document(ident, freq) for ident, freq in documents])


def shape(term_def):
    """A term definition as plain tuples, for comparisons."""
    return [(g.cg, g.frequency, [(d.ident, d.frequency) for d in g.documents]) for g in term_def]


def writer(base, bloc=100):
    return TulmTermIndex(base, True, Identification(), 2, bloc)


def raw_definition(path, ident):
    """The area of `ident` (in the first block), read from the file bytes."""
    data = file_bytes(path)
    entry = 13 + 8 * ident
    offset = int.from_bytes(data[entry:entry + 5], "big")
    size = int.from_bytes(data[entry + 5:entry + 8], "little")
    return list(data[offset:offset + size])


# ---------------------------------------------------------------- records

def test_document_record():
    assert (Document().ident, Document().frequency) == (0, 0)
    d = Document(ident=5, frequency=2)
    assert repr(d) == "Document(ident=5, frequency=2)"
    d.frequency = 2**32 - 1
    assert repr(d) == "Document(ident=5, frequency=4294967295)"
    for bad in (-1, 2**32, 1.5, None):
        with pytest.raises(TypeError):
            d.ident = bad
        with pytest.raises(TypeError):
            Document(bad, 0)
    assert d.ident == 5


def test_termcg_record_and_its_document_list():
    empty = TermCG()
    assert (empty.cg, empty.frequency, empty.documents) == (0, 0, [])
    g = TermCG(cg=255, frequency=7)
    assert (g.cg, g.frequency, g.documents) == (255, 7, [])
    with pytest.raises(TypeError):
        TermCG(256, 0)
    with pytest.raises(TypeError):
        g.cg = -1
    assert g.cg == 255

    given = [Document(1, 1), Document(2, 2)]
    g.documents = given
    given[0].frequency = 99  # the owner holds copies
    given.append(Document(3, 3))
    assert [(d.ident, d.frequency) for d in g.documents] == [(1, 1), (2, 2)]

    read = g.documents
    read.append(Document(4, 4))  # a new list: the owner keeps its length
    assert len(g.documents) == 2
    read[1].frequency = 20  # elements are views of the owner's documents
    assert g.documents[1].frequency == 20

    view = g.documents[0]
    del g  # the view keeps its owner alive
    assert (view.ident, view.frequency) == (1, 1)

    with pytest.raises(TypeError):
        TermCG().documents = [Document(1, 1), 5]


# ---------------------------------------------------------------- the index

def test_defaults_file_name_and_analyses(base):
    with pytest.raises(TulmError) as err:
        TulmTermIndex(base, True, Identification(), 2)
    assert str(err.value) == "TulmPadFileException: TulmPadFile::TulmPadFile null dataEntriesBlocSize " + base + EXT
    assert not os.path.exists(base + EXT)

    index = TulmTermIndex(file_name_extensionless=base, is_writer=True, lexicon_identification=Identification(),
                          specifics_number=2, indirection_bloc_size=10)
    assert index.get_file_name() == base + EXT
    assert index.get_specific_words() == [0, 0]
    index.set_term_def(ident=3, term_def=[group(1, 1, [(1, 1)])], file_identification=ID, specifics=[5, 6])
    del index
    again = TulmTermIndex(base, True, Identification(), 2)  # an existing file needs no block size
    assert shape(again.get_term_def(ident=3)) == [(1, 1, [(1, 1)])]
    pad = again.analyse_pad_file()
    assert (pad.data_entry_size, pad.specifics_size, pad.identification) == (8, 8, ID)
    stats = again.analyse_index()
    assert (stats.max_ident, stats.used_count) == (10, 1)


def test_one_group_is_stored_byte_for_byte(base):
    index = writer(base)
    index.set_term_def(7, [group(3, 5, [(10, 2), (12, 3)])], ID, [4, 9])
    assert raw_definition(base + EXT, 7) == [17, 7, 0, 0, 0, 8, 0, 0, 61, 3, 5, 2, 10, 2, 2, 3, 0, 0]
    assert shape(index.get_term_def(7)) == [(3, 5, [(10, 2), (12, 3)])]


def test_descending_identifiers_are_wrap_around_steps(base):
    index = writer(base)
    index.set_term_def(3, [group(1, 1, [(12, 1), (10, 1)])], ID, [0, 0])
    assert raw_definition(base + EXT, 3) == [17, 3, 0, 0, 0, 12, 0, 0, 61, 1, 1, 2, 12, 1,
                                             0xF0, 0xFF, 0xFF, 0xFF, 0xFE, 1]
    assert shape(index.get_term_def(3)) == [(1, 1, [(12, 1), (10, 1)])]


def test_groups_come_back_in_their_order(base):
    cases = [
        [(4, 0, [])],                                   # a group without documents
        [(2, 1, [(1, 1)]), (2, 7, [(5, 3), (6, 1)])],   # two groups with the same cg
        [(255, 2**32 - 1, [(2**32 - 1, 2**32 - 1), (0, 0), (2**32 - 1, 1)])],
    ]
    index = writer(base)
    for ident, case in enumerate(cases):
        index.set_term_def(ident, [group(*g) for g in case], ID, [0, 0])
    reader = TulmTermIndex(base, False, Identification(), 2)
    for ident, case in enumerate(cases):
        assert shape(reader.get_term_def(ident)) == case


def test_missing_definitions_are_none(base):
    index = writer(base)
    assert index.get_term_def(5) is None
    assert index.get_term_def(2**32 - 1) is None  # beyond every block
    index.set_term_def(5, [group(1, 1, [])], ID, [0, 0])
    index.set_term_def(5, [], ID, [0, 0])
    assert index.get_term_def(5) is None


def test_results_and_arguments_are_copies(base):
    index = writer(base)
    given = [group(1, 1, [(1, 1)])]
    index.set_term_def(1, given, ID, [0, 0])
    assert shape(given) == [(1, 1, [(1, 1)])]  # read, not moved from
    given[0].frequency = 50
    given[0].documents = []
    got = index.get_term_def(1)
    got[0].cg = 9
    got[0].documents[0].ident = 9
    assert shape(index.get_term_def(1)) == [(1, 1, [(1, 1)])]


def test_specific_words_follow_every_update(base):
    index = writer(base)
    assert index.get_specific_words() == [0, 0]
    steps = [
        (1, [group(1, 2, [(3, 4)])], [1, 2]),
        (150, [group(1, 2, [(3, 4)])], [3, 4]),  # a new entries block zeroes them on the way
        (1, [], [5, 2**32 - 1]),                 # erasure
        (2, [], [7, 8]),                         # erasure of a term without definition
    ]
    for ident, term_def, specifics in steps:
        index.set_term_def(ident, term_def, ID, specifics)
        assert index.get_specific_words() == specifics
    assert TulmTermIndex(base, False, Identification(), 2).get_specific_words() == [7, 8]


def test_erasure_frees_the_area_for_the_next_definition(base):
    index = writer(base)
    term_def = [group(1, 1, [(1, 1), (2, 2), (3, 3)])]
    index.set_term_def(1, term_def, ID, [0, 0])
    index.set_term_def(1, [], ID, [0, 0])
    assert index.analyse_index().used_count == 0
    size = os.path.getsize(base + EXT)
    index.set_term_def(2, term_def, ID, [0, 0])  # takes the freed area
    assert os.path.getsize(base + EXT) == size
    assert shape(index.get_term_def(2)) == shape(term_def)


def test_wrong_number_of_specific_words_leaves_everything_as_it_was(base):
    index = writer(base)
    index.set_term_def(7, [group(3, 5, [(10, 2)])], ID, [1, 2])
    before = file_bytes(base + EXT)
    for ident, specifics in ((7, [1, 2, 3]), (150, [1])):
        with pytest.raises(TulmError) as err:
            index.set_term_def(ident, [group(1, 1, [])], ID, specifics)
        assert str(err.value) == ("Tulm Termindex error: TulmTermIndex::writeSpecificsAndIdentification"
                                  + base + EXT)
    assert file_bytes(base + EXT) == before
    assert shape(index.get_term_def(7)) == [(3, 5, [(10, 2)])]


def test_failed_update_after_a_new_block_keeps_the_specific_words(base):
    index = writer(base)
    index.set_term_def(1, [group(3, 5, [(10, 2)])], ID, [7, 9])
    with pytest.raises(TulmError) as err:
        index.set_term_def(250, [group(1, 1, [])], Identification(1, 1), [1, 1])  # two blocks out
    assert str(err.value) == "Tulm Index error: TulmIndex::checkExtendIndirection : " + base + EXT
    reader = TulmTermIndex(base, False, Identification(), 2)
    assert reader.get_specific_words() == [7, 9]
    assert reader.analyse_pad_file().identification == ID
    assert shape(reader.get_term_def(1)) == [(3, 5, [(10, 2)])]


def test_identifier_range_and_unconvertible_arguments(base):
    index = writer(base)
    term_def = [group(1, 1, [(2**32 - 1, 2**32 - 1)])]
    with pytest.raises(TulmError):  # converted; the index then has no entry that far out
        index.set_term_def(2**32 - 1, term_def, ID, [0, 0])
    calls = [
        lambda: index.get_term_def(2**32),
        lambda: index.get_term_def(-1),
        lambda: index.get_term_def(1.0),
        lambda: index.set_term_def(2**32, term_def, ID, [0, 0]),
        lambda: index.set_term_def(-1, term_def, ID, [0, 0]),
        lambda: index.set_term_def(1, term_def, None, [0, 0]),
        lambda: index.set_term_def(1, [Document(1, 1)], ID, [0, 0]),
        lambda: index.set_term_def(1, term_def, ID, [0, 2**32]),
        lambda: index.set_term_def(1, term_def, ID, [0, -1]),
        lambda: TulmTermIndex(base, True, None, 2),
        lambda: TulmTermIndex(base, True, Identification(), -2),
    ]
    before = file_bytes(base + EXT)
    for call in calls:
        with pytest.raises(TypeError):
            call()
    assert file_bytes(base + EXT) == before
    index.set_term_def(1, term_def, ID, [2**32 - 1, 0])
    assert shape(index.get_term_def(1)) == [(1, 1, [(2**32 - 1, 2**32 - 1)])]


def test_damaged_definition_error_text(base):
    writer(base).set_term_def(7, [group(3, 5, [(10, 2)])], ID, [0, 0])
    data = bytearray(file_bytes(base + EXT))
    offset = int.from_bytes(data[13 + 56:13 + 61], "big")
    data[offset] = 18
    with open(base + EXT, "wb") as f:
        f.write(data)
    with pytest.raises(TulmError) as err:
        TulmTermIndex(base, False, Identification(), 2).get_term_def(7)
    assert str(err.value) == "Tulm Termindex error: TulmTermIndex::getTermDef A : " + base + EXT


def test_hundred_thousand_documents_round_trip(base):
    documents = [(i * 40503 % 2**32, i * 7 % 1000003) for i in range(1, 100001)]  # several-byte, wrapping steps
    term_def = [group(17, 123456789, documents), group(3, 1, [(5, 5)])]
    writer(base).set_term_def(42, term_def, ID, [0, 0])
    assert shape(TulmTermIndex(base, False, Identification(), 2).get_term_def(42)) == shape(term_def)


def test_reader_opened_before_the_writes_sees_them(base):
    index = writer(base)
    reader = TulmTermIndex(base, False, Identification(), 2)
    index.set_term_def(5, [group(1, 1, [(1, 1)])], ID, [1, 2])
    index.set_term_def(150, [group(2, 2, [])], ID, [3, 4])  # in a block appended after the reader opened
    assert shape(reader.get_term_def(5)) == [(1, 1, [(1, 1)])]
    assert shape(reader.get_term_def(150)) == [(2, 2, [])]
    assert reader.get_specific_words() == [3, 4]


# ---------------------------------------------------------------- other processes

READER = r"""
import json, sys
from tulm._native import Identification, TulmTermIndex
index = TulmTermIndex(sys.argv[1], False, Identification(), 2)
print("ready", flush=True)
for line in sys.stdin:
    got = index.get_term_def(int(line))
    shaped = None if got is None else [[g.cg, g.frequency, [[d.ident, d.frequency] for d in g.documents]]
                                       for g in got]
    print(json.dumps([shaped, index.get_specific_words()]), flush=True)
"""


def test_reader_in_another_process_sees_new_and_rewritten_definitions(base):
    index = writer(base)
    proc = child(READER, base)
    try:
        assert proc.stdout.readline().strip() == "ready"

        def ask(ident):
            proc.stdin.write("%d\n" % ident)
            proc.stdin.flush()
            return json.loads(proc.stdout.readline())

        assert ask(5) == [None, [0, 0]]
        index.set_term_def(5, [group(1, 1, [(1, 1)])], ID, [1, 1])
        index.set_term_def(150, [group(2, 2, [(7, 7)])], ID, [2, 2])
        assert ask(5) == [[[1, 1, [[1, 1]]]], [2, 2]]
        assert ask(150) == [[[2, 2, [[7, 7]]]], [2, 2]]
        index.set_term_def(5, [group(3, 3, [(9, 1), (4, 2)]), group(3, 4, [])], ID, [3, 3])
        assert ask(5) == [[[3, 3, [[9, 1], [4, 2]]], [3, 4, []]], [3, 3]]
        index.set_term_def(5, [], ID, [4, 4])
        assert ask(5) == [None, [4, 4]]
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
