// Python face of the lexicon index. Components cross as lists of byte strings
// (a str is passed as its UTF-8 bytes); identifiers as ints; the words of an
// identifier come back as a list of str, or None when it has none.
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "lexicon/TulmLexiconIndex.h"

namespace quorvel::tulmex::bindings {

namespace {

// The words of `ident` as a list of str, or None when it has no record.
py::object lexiconComponents(TulmLexiconIndex& self, uint32_t ident) {
    std::vector<std::string> components;
    if (!self.getComponents(ident, components)) return py::none();
    return py::cast(components);
}

}  // namespace

void bindLexiconIndex(py::module_& m) {
    py::class_<TulmLexiconIndex>(m, "TulmLexiconIndex")
        .def(py::init<const std::string&, bool, bool, uint32_t, uint32_t>(), py::arg("file_name_extensionless"),
             py::arg("is_writer"), py::arg("with_retrolexicon") = false, py::arg("indirection_bloc_size") = 0,
             py::arg("retro_indirection_bloc_size") = 0)
        .def("add_word", &TulmLexiconIndex::addWord, py::arg("components"))
        .def("get_word_id", &TulmLexiconIndex::getWordId, py::arg("components"))
        .def("get_identification", &TulmLexiconIndex::getIdentification)
        .def("get_components", &lexiconComponents, py::arg("ident"))
        .def("get_retrolexicon_file_name", &TulmLexiconIndex::getRetrolexiconFileName)
        .def("get_file_name", &TulmLexiconIndex::getFileName)
        .def("analyse_pad_file", &TulmLexiconIndex::analysePadFile)
        .def("analyse_index", &TulmLexiconIndex::analyseIndex);
}

}  // namespace quorvel::tulmex::bindings
