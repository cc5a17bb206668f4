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
using IndexStats = TulmIndex::IndexStats;

std::string identificationRepr(const Identification& id) {
    return "Identification(lexicon_words_nb=" + std::to_string(id.lexicon_words_nb) +
           ", lexicon_time=" + std::to_string(id.lexicon_time) + ")";
}

void bindIdentification(py::module_& m) {
    // Operator methods: another type gives NotImplemented; defining __eq__
    // without __hash__ leaves the class unhashable.
    py::class_<Identification>(m, "Identification")
        .def(py::init<>())
        .def(py::init<uint32_t, uint32_t>(), py::arg("lexicon_words_nb"), py::arg("lexicon_time"))
        .def_readwrite("lexicon_words_nb", &Identification::lexicon_words_nb)
        .def_readwrite("lexicon_time", &Identification::lexicon_time)
        .def(py::self == py::self)
        .def(py::self != py::self)
        .def("__repr__", &identificationRepr);
}

void bindRepartition(py::module_& m) {
    py::class_<Repartition>(m, "Repartition")
        .def(py::init<>())
        .def_readwrite("count", &Repartition::count)
        .def_readwrite("min_value", &Repartition::min_value)
        .def_readwrite("max_value", &Repartition::max_value)
        .def_readwrite("sum", &Repartition::sum)
        .def_readwrite("mean", &Repartition::mean)
        .def_readwrite("stddev", &Repartition::stddev);
}

void bindHoleStats(py::module_& m) {
    // std::map converts to a new dict built in key order.
    py::class_<HoleStats>(m, "HoleStats")
        .def(py::init<>())
        .def_readwrite("holes_count", &HoleStats::holes_count)
        .def_readwrite("holes_size", &HoleStats::holes_size)
        .def_readwrite("hole_size_histogram", &HoleStats::hole_size_histogram)
        .def_readwrite("occupied_size_histogram", &HoleStats::occupied_size_histogram);
}

void bindBlockStats(py::module_& m) {
    py::class_<BlockStats>(m, "BlockStats")
        .def(py::init<>())
        .def_readwrite("block_addr", &BlockStats::block_addr)
        .def_readwrite("block_num", &BlockStats::block_num)
        .def_readwrite("entries_used", &BlockStats::entries_used)
        .def_readwrite("entries_total", &BlockStats::entries_total)
        .def_readwrite("en_vrac_addr", &BlockStats::en_vrac_addr)
        .def_readwrite("en_vrac_size", &BlockStats::en_vrac_size);
}

void bindPadFileStats(py::module_& m) {
    // def_readwrite returns a registered record member as a view
    // (reference_internal), which keeps the owner alive.
    py::class_<PadFileStats> cls(m, "PadFileStats");
    cls.def(py::init<>())
        .def_readwrite("data_entry_size", &PadFileStats::data_entry_size)
        .def_readwrite("specifics_size", &PadFileStats::specifics_size);
    defSequence(cls, "blocks", &PadFileStats::blocks);
    cls.def_readwrite("index_total_size", &PadFileStats::index_total_size)
        .def_readwrite("en_vrac_total_size", &PadFileStats::en_vrac_total_size)
        .def_readwrite("identification", &PadFileStats::identification)
        .def_readwrite("file_size", &PadFileStats::file_size);
}

void bindIndexStats(py::module_& m) {
    py::class_<IndexStats>(m, "IndexStats")
        .def(py::init<>())
        .def_readwrite("max_ident", &IndexStats::max_ident)
        .def_readwrite("used_count", &IndexStats::used_count)
        .def_readwrite("holes", &IndexStats::holes)
        .def_readwrite("definition_sizes", &IndexStats::definition_sizes);
}

}  // namespace

void bindStorageRecords(py::module_& m) {
    bindIdentification(m);
    bindRepartition(m);
    bindHoleStats(m);
    bindBlockStats(m);
    bindPadFileStats(m);
    bindIndexStats(m);
}

}  // namespace quorvel::tulmex::bindings
