// What every pad-file class shares, bound once for the four of them: the size
// of its entries, the file's name and its analyses (the definition indexes
// have two).
#pragma once

#include <type_traits>

#include <pybind11/pybind11.h>

#include "storage/TulmIndex.h"

namespace quorvel::tulmex::bindings {

namespace py = pybind11;

template <class Open>
void defPadFileMethods(py::class_<Open>& cls, const char* fileNameDoc) {
    using File = typename Open::Object;
    cls.def_readonly_static("ENTRY_SIZE", &File::ENTRY_SIZE)
        .def("get_file_name", Open::method(&File::getFileName), fileNameDoc)
        .def("analyse_pad_file", Open::method(&File::analysePadFile),
             "Blocks, used entries, en vrac areas and trailer of the file (PadFileStats).");
    if constexpr (std::is_base_of_v<TulmIndex, File>)
        cls.def("analyse_index", Open::method(&File::analyseIndex),
                "Used identifiers, holes and definition sizes of the file (IndexStats).");
}

}  // namespace quorvel::tulmex::bindings
