// Python faces of the storage records: the identification of a file and the
// statistics of pad files and definition indexes. Attributes are read-write;
// nested records are views into their owner, `blocks` is a list of views and
// the histograms are dicts in ascending key order.
#include <string>

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "bindings/RecordViews.h"
#include "storage/TulmIndex.h"
#include "storage/TulmPadFile.h"

namespace quorvel::tulmex::bindings {

namespace {

using Identification = TulmPadFile::Identification;
using Repartition = TulmPadFile::Repartition;
using HoleStats = TulmPadFile::HoleStats;
using BlockStats = TulmPadFile::BlockStats;
using PadFileStats = TulmPadFile::PadFileStats;
using PadFileLayout = TulmPadFile::PadFileLayout;
using IndexStats = TulmIndex::IndexStats;

// The names match the keywords of the two-value constructor, so evaluating the text gives an equal
// record. The time is printed as its raw number of seconds rather than as a date, which keeps it
// exact and independent of the time zone.
std::string identificationRepr(const Identification& id) {
    return "Identification(lexicon_words_nb=" + std::to_string(id.lexicon_words_nb) +
           ", lexicon_time=" + std::to_string(id.lexicon_time) + ")";
}

// The constructor takes either no value or both; a single one is a TypeError. Both are uint32_t,
// so a larger time has to be cut to its low 32 bits by the caller first: 4294967301 becomes 5. The
// meaning of (0, 0) as an expected identification is not part of ==, which compares the two values
// as they are.
void bindIdentification(py::module_& m) {
    // Operator methods: another type gives NotImplemented; defining __eq__
    // without __hash__ leaves the class unhashable.
    py::class_<Identification>(
        m, "Identification",
        "The lexicon state a file was written against: the number of identifiers the lexicon had handed out "
        "and the time (seconds since 1970) of its last change. As an expected identification, (0, 0) accepts "
        "any file. Compared with == and !=; not hashable.")
        .def(py::init<>(), "All zero: (0, 0).")
        .def(py::init<uint32_t, uint32_t>(), py::arg("lexicon_words_nb"), py::arg("lexicon_time"),
             "An identification with these two values.")
        .def_readwrite("lexicon_words_nb", &Identification::lexicon_words_nb,
                       "Number of identifiers the lexicon had handed out (its highest identifier).")
        .def_readwrite("lexicon_time", &Identification::lexicon_time,
                       "Time of the lexicon's last change, in seconds since 1970 (low 32 bits).")
        .def(py::self == py::self, "True when both values are equal.")
        .def(py::self != py::self, "True when either value differs.")
        .def("__repr__", &identificationRepr, "Identification(lexicon_words_nb=..., lexicon_time=...).");
}

// The fields are plain data: writing one does not recompute the others. The deviation divides by
// count, not by count - 1: the values 2, 4, 4, 6 have sum 16, mean 4 and a variance of 8 / 4 = 2,
// so stddev is about 1.414, where the sample formula would give about 1.633.
void bindRepartition(py::module_& m) {
    py::class_<Repartition>(m, "Repartition",
                            "Distribution of a list of integer values: count, minimum, maximum, sum, mean and "
                            "population standard deviation (all 0 for no values).")
        .def(py::init<>(), "No values: every field 0.")
        .def_readwrite("count", &Repartition::count, "Number of values.")
        .def_readwrite("min_value", &Repartition::min_value, "Smallest value.")
        .def_readwrite("max_value", &Repartition::max_value, "Largest value.")
        .def_readwrite("sum", &Repartition::sum, "Sum of the values.")
        .def_readwrite("mean", &Repartition::mean, "sum / count.")
        .def_readwrite("stddev", &Repartition::stddev, "Population standard deviation.");
}

// To change a histogram, read the dict, edit it and assign it back; editing the dict alone leaves
// the record as it was. The totals summarise the hole histogram: {8: 2, 24: 1} goes with
// holes_count 3 and holes_size 2 * 8 + 24 = 40. Assigning a new histogram does not adjust them.
void bindHoleStats(py::module_& m) {
    // std::map converts to a new dict built in key order.
    py::class_<HoleStats>(m, "HoleStats",
                          "The holes between the occupied regions of a file (header, blocks, definitions, "
                          "trailer).")
        .def(py::init<>(), "No holes, empty histograms.")
        .def_readwrite("holes_count", &HoleStats::holes_count, "Number of holes.")
        .def_readwrite("holes_size", &HoleStats::holes_size, "Total bytes of all holes.")
        .def_readwrite("hole_size_histogram", &HoleStats::hole_size_histogram,
                       "Hole size -> number of holes of that size (a new dict, ascending sizes).")
        .def_readwrite("occupied_size_histogram", &HoleStats::occupied_size_histogram,
                       "Occupied region size -> number of regions of that size (a new dict, ascending sizes).");
}

// block_num counts from 1 while the Python list counts from 0, so blocks[0] has block_num 1. An
// entry counts as used by its content, so one whose bytes are zero is unused even if it was
// written. If the en vrac area begins at 1000 and the next block at 1600, en_vrac_size is 600.
void bindBlockStats(py::module_& m) {
    py::class_<BlockStats>(m, "BlockStats", "One entries block of a pad file.")
        .def(py::init<>(), "Every field 0.")
        .def_readwrite("block_addr", &BlockStats::block_addr, "File offset of the block header.")
        .def_readwrite("block_num", &BlockStats::block_num, "Position in the chain, the first block being 1.")
        .def_readwrite("entries_used", &BlockStats::entries_used, "Entries with at least one non-zero byte.")
        .def_readwrite("entries_total", &BlockStats::entries_total, "Entries in the block.")
        .def_readwrite("en_vrac_addr", &BlockStats::en_vrac_addr,
                       "Offset just after the block's entries, where its en vrac area (variable-length data) "
                       "begins.")
        .def_readwrite("en_vrac_size", &BlockStats::en_vrac_size,
                       "Bytes of the en vrac area, up to the next block or the trailer.");
}

// The class object has a name here, unlike in the other functions, because defSequence takes it as
// an argument and the chain of definitions has to be interrupted for it.
void bindPadFileStats(py::module_& m) {
    // def_readwrite returns a registered record member as a view
    // (reference_internal), which keeps the owner alive.
    py::class_<PadFileStats> cls(m, "PadFileStats",
                                 "The structure of a whole pad file, as analyse_pad_file() measures it.");
    cls.def(py::init<>(), "Every field 0, no blocks.")
        .def_readwrite("data_entry_size", &PadFileStats::data_entry_size, "Bytes per entry.")
        .def_readwrite("specifics_size", &PadFileStats::specifics_size, "Bytes of specifics in the trailer.");
    // Elements are views but the list is not: stats.blocks[0].entries_used = 5 reaches the record,
    // while stats.blocks.append(b) only lengthens a temporary list. To add or remove a block,
    // build the full list and assign it.
    defSequence(cls, "blocks", &PadFileStats::blocks,
                "The entries blocks in chain order (a new list of views; assigning replaces them all, and views "
                "taken before keep their values but no longer reach this record).");
    // Reading `identification` gives a view, but assigning to it copies the two values in, so the
    // object assigned stays independent of the record. The totals are stored figures and do not
    // follow changes made to the blocks.
    cls.def_readwrite("index_total_size", &PadFileStats::index_total_size, "Bytes of all block headers and entries.")
        .def_readwrite("en_vrac_total_size", &PadFileStats::en_vrac_total_size, "Bytes of all en vrac areas.")
        .def_readwrite("identification", &PadFileStats::identification,
                       "The identification stored in the trailer (a view into this record).")
        .def_readwrite("file_size", &PadFileStats::file_size, "Length of the file in bytes.");
}

// `read` is a static factory that returns a filled record. The three flags say how far the file
// has the shape of a pad file, so a caller should look at them before relying on the two sizes,
// which are only what the header claims.
void bindPadFileLayout(py::module_& m) {
    py::class_<PadFileLayout>(m, "PadFileLayout",
                              "What the file header, the first block header and the trailer of a file say, read "
                              "without opening it as a pad file.")
        .def(py::init<>(), "Every field 0 or False.")
        .def_static("read", &TulmPadFile::readLayout, py::arg("path"),
                    "Reads the layout of the file at `path` (TulmError when it cannot be opened).")
        .def_readwrite("file_size", &PadFileLayout::file_size, "Length of the file in bytes.")
        .def_readwrite("data_entry_size", &PadFileLayout::data_entry_size, "Entry size of the file header.")
        .def_readwrite("specifics_size", &PadFileLayout::specifics_size, "Specifics size of the file header.")
        .def_readwrite("long_enough", &PadFileLayout::long_enough,
                       "Whether the file header, a block header and a trailer fit in the file.")
        .def_readwrite("first_block", &PadFileLayout::first_block, "Whether a block header starts at offset 4.")
        .def_readwrite("trailer", &PadFileLayout::trailer,
                       "Whether the file ends in a trailer of the header's specifics size.");
}

// max_ident is a count and not the highest identifier: with max_ident 10 the identifiers run from
// 0 to 9, so range(max_ident) visits each. The two nested records are views that keep this one
// alive, so they can be held after the variable for the whole is gone.
void bindIndexStats(py::module_& m) {
    py::class_<IndexStats>(m, "IndexStats",
                           "Identifiers, definitions, holes and definition sizes of a definition index, as "
                           "analyse_index() measures them.")
        .def(py::init<>(), "Every field 0.")
        .def_readwrite("max_ident", &IndexStats::max_ident,
                       "Number of indirection entries: identifiers 0 .. max_ident - 1 have one.")
        .def_readwrite("used_count", &IndexStats::used_count, "Identifiers that have a definition.")
        .def_readwrite("holes", &IndexStats::holes, "Holes between occupied regions (a view).")
        .def_readwrite("definition_sizes", &IndexStats::definition_sizes,
                       "Distribution of the definition area sizes (a view).");
}

}  // namespace

// Nested records are registered before their owners: Identification and BlockStats before
// PadFileStats, Repartition and HoleStats before IndexStats. The generated signatures then show
// Python names. A new record held by another belongs above its owner.
void bindStorageRecords(py::module_& m) {
    bindIdentification(m);
    bindRepartition(m);
    bindHoleStats(m);
    bindBlockStats(m);
    bindPadFileStats(m);
    bindPadFileLayout(m);
    bindIndexStats(m);
}

}  // namespace quorvel::tulmex::bindings
