// Python faces of the in-memory lexicon: the record LexiconChar and the class
// TulmLexicon. Words cross as UTF-8 byte strings; the identification comes
// back as a tuple (word count, time stamp).
#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "lexicon/TulmLexicon.h"

namespace quorvel::tulmex::bindings {

namespace {

using LexiconChar = TulmLexicon::LexiconChar;
using Words = std::vector<std::string>;

void bindLexiconChar(py::module_& m) {
    py::class_<LexiconChar>(m, "LexiconChar")
        .def(py::init<>())
        .def_readwrite("is_ok", &LexiconChar::is_ok)
        .def_readwrite("sw_nb", &LexiconChar::sw_nb)
        .def_readwrite("cw_nb", &LexiconChar::cw_nb)
        .def_readwrite("words_nb", &LexiconChar::words_nb)
        .def_readwrite("identification", &LexiconChar::identification);
}

void bindTulmLexicon(py::module_& m) {
    py::class_<TulmLexicon>(m, "TulmLexicon")
        .def(py::init<const std::string&, bool>(), py::arg("file_name"), py::arg("is_writer"))
        .def("add_word", &TulmLexicon::addWord, py::arg("components"))
        .def("get_id", &TulmLexicon::getId, py::arg("components"))
        .def("get_identification", &TulmLexicon::getIdentification)
        .def("integrity_and_counts", &TulmLexicon::integrityAndCounts)
        .def("dump", &TulmLexicon::dump);
}

}  // namespace

void bindLexicon(py::module_& m) {
    bindLexiconChar(m);
    bindTulmLexicon(m);
}

}  // namespace quorvel::tulmex::bindings
