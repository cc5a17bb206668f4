// Python face of the term index: the records Document and TermCG, then the
// class TulmTermIndex.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "bindings/RecordViews.h"
#include "documents/TulmTermIndex.h"

namespace quorvel::tulmex::bindings {

namespace {

using Document = TulmTermIndex::Document;
using TermCG = TulmTermIndex::TermCG;
using Identification = TulmTermIndex::Identification;

// getTermDef's out-parameter as "a list of TermCG, or None".
py::object getTermDef(TulmTermIndex& index, uint32_t ident) {
    std::vector<TermCG> termDef;
    if (!index.getTermDef(ident, termDef)) return py::none();
    return py::cast(std::move(termDef));
}

std::string documentRepr(const Document& document) {
    return "Document(ident=" + std::to_string(document.ident) + ", frequency=" + std::to_string(document.frequency) +
           ")";
}

void bindDocument(py::module_& m) {
    py::class_<Document>(m, "Document")
        .def(py::init<>())
        .def(py::init<uint32_t, uint32_t>(), py::arg("ident"), py::arg("frequency"))
        .def_readwrite("ident", &Document::ident)
        .def_readwrite("frequency", &Document::frequency)
        .def("__repr__", &documentRepr);
}

void bindTermCG(py::module_& m) {
    py::class_<TermCG> cls(m, "TermCG");
    cls.def(py::init<>())
        .def(py::init<uint8_t, uint32_t>(), py::arg("cg"), py::arg("frequency"))
        .def_readwrite("cg", &TermCG::cg)
        .def_readwrite("frequency", &TermCG::frequency);
    defSequence(cls, "documents", &TermCG::documents);
}

void bindTermIndexClass(py::module_& m) {
    py::class_<TulmTermIndex>(m, "TulmTermIndex")
        .def(py::init<const std::string&, bool, const Identification&, uint32_t, uint32_t>(),
             py::arg("file_name_extensionless"), py::arg("is_writer"), py::arg("lexicon_identification"),
             py::arg("specifics_number"), py::arg("indirection_bloc_size") = 0)
        .def("get_term_def", &getTermDef, py::arg("ident"))
        .def("get_specific_words", &TulmTermIndex::getSpecificWords)
        .def("set_term_def", &TulmTermIndex::setTermDef, py::arg("ident"), py::arg("term_def"),
             py::arg("file_identification"), py::arg("specifics"))
        .def("get_file_name", &TulmTermIndex::getFileName)
        .def("analyse_pad_file", &TulmTermIndex::analysePadFile)
        .def("analyse_index", &TulmTermIndex::analyseIndex);
}

}  // namespace

void bindTermIndex(py::module_& m) {
    bindDocument(m);
    bindTermCG(m);
    bindTermIndexClass(m);
}

}  // namespace quorvel::tulmex::bindings
