"""The storage records: Identification, Repartition, HoleStats, BlockStats,
PadFileStats and IndexStats."""

import gc

import pytest

from tulm import _native as n

U32 = 2**32
U64 = 2**64
I64 = 2**63

FIELDS = {
    n.Identification: {"lexicon_words_nb": U32, "lexicon_time": U32},
    n.Repartition: {"count": U32, "min_value": -I64, "max_value": -I64, "sum": -I64},
    n.HoleStats: {"holes_count": U32, "holes_size": U64},
    n.BlockStats: {
        "block_addr": U64,
        "block_num": U32,
        "entries_used": U32,
        "entries_total": U32,
        "en_vrac_addr": U64,
        "en_vrac_size": U64,
    },
    n.PadFileStats: {
        "data_entry_size": U32,
        "specifics_size": U32,
        "index_total_size": U64,
        "en_vrac_total_size": U64,
        "file_size": U64,
    },
    n.IndexStats: {"max_ident": U32, "used_count": U32},
}


def test_module_order_of_the_records():
    names = [name for name in vars(n) if name in
             {"Identification", "Repartition", "HoleStats", "BlockStats", "PadFileStats", "IndexStats"}]
    assert names == ["Identification", "Repartition", "HoleStats", "BlockStats", "PadFileStats", "IndexStats"]


@pytest.mark.parametrize("cls", list(FIELDS))
def test_defaults_are_zero_and_empty(cls):
    record = cls()
    for field in FIELDS[cls]:
        assert getattr(record, field) == 0
    if cls is n.Repartition:
        assert (record.mean, record.stddev) == (0.0, 0.0)
        assert isinstance(record.mean, float)
    if cls is n.HoleStats:
        assert record.hole_size_histogram == {} and record.occupied_size_histogram == {}
    if cls is n.PadFileStats:
        assert record.blocks == []
        assert record.identification == n.Identification()
    if cls is n.IndexStats:
        assert record.holes.holes_count == 0 and record.definition_sizes.count == 0


@pytest.mark.parametrize("cls,field,bound", [(c, f, b) for c, fs in FIELDS.items() for f, b in fs.items()])
def test_integer_fields_hold_their_range_and_refuse_the_rest(cls, field, bound):
    record = cls()
    if bound < 0:  # signed 64-bit
        lowest, highest, outside = -I64, I64 - 1, [-I64 - 1, I64]
    else:
        lowest, highest, outside = 0, bound - 1, [-1, bound]
    for value in (lowest, highest):
        setattr(record, field, value)
        assert getattr(record, field) == value
    setattr(record, field, 7)
    for value in outside + ["7", 7.5]:
        with pytest.raises(TypeError):
            setattr(record, field, value)
        assert getattr(record, field) == 7


def test_float_fields_take_any_number():
    r = n.Repartition()
    r.mean = 3
    r.stddev = 1.5
    assert (r.mean, r.stddev) == (3.0, 1.5)
    with pytest.raises(TypeError):
        r.mean = "x"
    assert r.mean == 3.0


def test_identification_constructors_equality_and_repr():
    assert n.Identification(12, 345).lexicon_time == 345
    kw = n.Identification(lexicon_words_nb=3, lexicon_time=7)
    assert (kw.lexicon_words_nb, kw.lexicon_time) == (3, 7)
    assert kw == n.Identification(3, 7)
    assert not (kw != n.Identification(3, 7))
    assert kw != n.Identification(3, 8)
    assert not (kw == n.Identification(4, 7))
    assert not (kw == 3) and kw != 3
    assert kw.__eq__(3) is NotImplemented and kw.__ne__(3) is NotImplemented
    assert repr(n.Identification(12, 345)) == "Identification(lexicon_words_nb=12, lexicon_time=345)"
    assert repr(n.Identification()) == "Identification(lexicon_words_nb=0, lexicon_time=0)"
    assert n.Identification.__hash__ is None
    with pytest.raises(TypeError):
        hash(kw)
    with pytest.raises(TypeError):
        n.Identification(-1, 0)
    with pytest.raises(TypeError):
        n.Identification(0, U32)
    with pytest.raises(TypeError):
        n.Repartition(1)


def test_nested_records_are_views_that_keep_their_owner_alive():
    stats = n.PadFileStats()
    ident = stats.identification
    ident.lexicon_time = 9
    assert stats.identification.lexicon_time == 9

    ident = n.PadFileStats().identification
    gc.collect()
    ident.lexicon_words_nb = 4
    assert repr(ident) == "Identification(lexicon_words_nb=4, lexicon_time=0)"

    index = n.IndexStats()
    holes, sizes = index.holes, index.definition_sizes
    del index
    gc.collect()
    holes.holes_count = 2
    holes.hole_size_histogram = {3: 1}
    sizes.mean = 2.5
    assert (holes.holes_count, holes.hole_size_histogram, sizes.mean) == (2, {3: 1}, 2.5)

    # Writing copies the given record into the owner.
    index = n.IndexStats()
    given = n.Repartition()
    given.count = 5
    index.definition_sizes = given
    given.count = 6
    assert index.definition_sizes.count == 5
    stats.identification = n.Identification(1, 2)
    assert stats.identification == n.Identification(1, 2)
    with pytest.raises(TypeError):
        stats.identification = n.Repartition()


def test_blocks_are_a_new_list_of_element_views():
    stats = n.PadFileStats()
    first, second = n.BlockStats(), n.BlockStats()
    first.block_num, second.block_num = 1, 2
    stats.blocks = [first, second]
    first.block_num = 10  # copies were stored
    assert [b.block_num for b in stats.blocks] == [1, 2]

    blocks = stats.blocks
    blocks[0].entries_used = 5
    blocks.append(n.BlockStats())
    del blocks[1]
    assert len(stats.blocks) == 2
    assert stats.blocks[0].entries_used == 5
    assert stats.blocks is not stats.blocks

    element = stats.blocks[1]
    del stats
    gc.collect()
    element.en_vrac_size = 3
    assert element.en_vrac_size == 3

    owner = n.PadFileStats()
    with pytest.raises(TypeError):
        owner.blocks = [n.BlockStats(), 3]
    assert owner.blocks == []


# Every list attribute whose elements are views into the owner's sequence:
# (owner class, attribute, element class, the two fields the test uses).
SEQUENCES = [
    (n.PadFileStats, "blocks", n.BlockStats, ("block_num", "entries_used")),
    (n.TermCG, "documents", n.Document, ("ident", "frequency")),
    (n.Term, "localisation", n.Localisation, ("position", "length")),
]


def element(cls, fields, a, b):
    record = cls()
    setattr(record, fields[0], a)
    setattr(record, fields[1], b)
    return record


def values(record, fields):
    return (getattr(record, fields[0]), getattr(record, fields[1]))


@pytest.mark.parametrize("owner_cls,name,cls,fields", SEQUENCES, ids=[s[1] for s in SEQUENCES])
def test_replacing_a_sequence_detaches_the_views_of_its_old_elements(owner_cls, name, cls, fields):
    # A view outlives the replacement of its owner's sequence: it keeps the
    # values it had and no longer reaches the owner. Run under the sanitizers,
    # a read or write of freed memory here ends the process.
    owner = owner_cls()
    setattr(owner, name, [element(cls, fields, 1, 2)])
    old = getattr(owner, name)[0]
    setattr(owner, name, [element(cls, fields, 8, 9)])  # same size: the old buffer could be reused
    assert values(old, fields) == (1, 2)
    setattr(old, fields[1], 5)
    assert values(getattr(owner, name)[0], fields) == (8, 9)

    setattr(owner, name, [element(cls, fields, i, i) for i in range(1000)])
    assert values(old, fields) == (1, 5)
    setattr(old, fields[0], 4)
    assert values(old, fields) == (4, 5)
    assert [values(e, fields) for e in getattr(owner, name)] == [(i, i) for i in range(1000)]

    # The owner's current elements are still views of it, and an old view
    # given back is copied in like any record.
    current = getattr(owner, name)
    setattr(current[999], fields[1], 3)
    assert values(getattr(owner, name)[999], fields) == (999, 3)
    setattr(owner, name, current[998:] + [old])
    assert [values(e, fields) for e in getattr(owner, name)] == [(998, 998), (999, 3), (4, 5)]
    assert values(current[0], fields) == (0, 0) and values(current[999], fields) == (999, 3)
    setattr(old, fields[0], 6)
    assert values(getattr(owner, name)[2], fields) == (4, 5)

    # Views of an owner that is gone, replaced before it went or not.
    kept = getattr(owner, name)[1]
    setattr(owner, name, [])
    del owner, current
    gc.collect()
    assert values(kept, fields) == (999, 3) and values(old, fields) == (6, 5)
    made = owner_cls()
    setattr(made, name, [element(cls, fields, 7, 7)])
    view = getattr(made, name)[0]
    del made
    gc.collect()
    setattr(view, fields[0], 11)
    assert values(view, fields) == (11, 7)


def test_histograms_are_dicts_in_key_order():
    h = n.HoleStats()
    h.hole_size_histogram = {5: 1, 2: 3}
    assert list(h.hole_size_histogram.items()) == [(2, 3), (5, 1)]
    got = h.hole_size_histogram
    got[9] = 9  # a new dict each time
    assert h.hole_size_histogram == {2: 3, 5: 1}
    h.occupied_size_histogram = {U64 - 1: U32 - 1, 0: 0}
    assert list(h.occupied_size_histogram) == [0, U64 - 1]
    for bad in ({-1: 1}, {1: U32}, {U64: 1}, {1: -1}):
        with pytest.raises(TypeError):
            h.hole_size_histogram = bad
        assert h.hole_size_histogram == {2: 3, 5: 1}


def test_pad_file_layout_reads_the_header_the_first_block_and_the_trailer(tmp_path):
    index = n.TulmTermIndex(str(tmp_path / "sound"), True, n.Identification(3, 4), 2, 16)
    index.close()
    sound = (tmp_path / "sound.tulmtermindex").read_bytes()
    cases = {
        "sound": (sound, dict(long_enough=True, data_entry_size=8, specifics_size=8, first_block=True, trailer=True)),
        "too short": (sound[:22], dict(long_enough=False, first_block=False, trailer=False)),
        "no block flag": (sound[:4] + b"\0" + sound[5:], dict(long_enough=True, first_block=False, trailer=True)),
        "no trailer flag": (sound[:-18] + b"\0" + sound[-17:], dict(first_block=True, trailer=False)),
        "no identification flag": (sound[:-9] + b"\0" + sound[-8:], dict(first_block=True, trailer=False)),
        "trailer longer than the file": (sound[:1] + b"\xff\xff\x00" + sound[4:],
                                         dict(specifics_size=0xFFFF, first_block=True, trailer=False)),
    }
    for what, (content, expected) in cases.items():
        path = tmp_path / "case"
        path.write_bytes(content)
        layout = n.PadFileLayout.read(str(path))
        assert layout.file_size == len(content), what
        for field, value in expected.items():
            assert getattr(layout, field) == value, (what, field)
    with pytest.raises(n.TulmError):
        n.PadFileLayout.read(str(tmp_path / "missing"))
