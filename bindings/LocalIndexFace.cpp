// Python face of the local index: the records Localisation and Term, then the
// class TulmLocalIndex.
#include <set>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "bindings/RecordViews.h"
#include "documents/TulmLocalIndex.h"

namespace quorvel::tulmex::bindings {

namespace {

using Localisation = TulmLocalIndex::Localisation;
using Term = TulmLocalIndex::Term;
using Identification = TulmLocalIndex::Identification;

// getLocalIndex's out-parameter as "a list of Term, or None".
py::object getLocalDef(TulmLocalIndex& index, uint32_t ident) {
    std::vector<Term> localDef;
    if (!index.getLocalIndex(ident, localDef)) return py::none();
    return py::cast(std::move(localDef));
}

// getLocalIndex reduced to the distinct term identifiers, or None.
py::object getTermIdents(TulmLocalIndex& index, uint32_t ident) {
    std::vector<Term> localDef;
    if (!index.getLocalIndex(ident, localDef)) return py::none();
    std::set<uint32_t> terms;
    for (const Term& term : localDef) terms.insert(term.term);
    return py::cast(terms);
}

// getLocalLength's out-parameter as "an int, or None".
py::object getLocalLength(TulmLocalIndex& index, uint32_t ident) {
    uint32_t termCount = 0;
    if (!index.getLocalLength(ident, termCount)) return py::none();
    return py::int_(termCount);
}

void bindLocalisation(py::module_& m) {
    py::class_<Localisation>(m, "Localisation")
        .def(py::init<>())
        .def(py::init<uint32_t, uint32_t>(), py::arg("position"), py::arg("length"))
        .def_readwrite("position", &Localisation::position)
        .def_readwrite("length", &Localisation::length);
}

void bindTerm(py::module_& m) {
    py::class_<Term> cls(m, "Term");
    cls.def(py::init<>())
        .def(py::init<uint32_t, uint8_t>(), py::arg("term"), py::arg("cg"))
        .def_readwrite("term", &Term::term)
        .def_readwrite("cg", &Term::cg);
    defSequence(cls, "localisation", &Term::localisation);
}

void bindLocalIndexClass(py::module_& m) {
    py::class_<TulmLocalIndex>(m, "TulmLocalIndex")
        .def(py::init<const std::string&, bool, const Identification&, uint32_t>(),
             py::arg("file_name_extensionless"), py::arg("is_writer"), py::arg("lexicon_identification"),
             py::arg("indirection_bloc_size") = 0)
        .def("get_local_def", &getLocalDef, py::arg("ident"))
        .def("get_local_length", &getLocalLength, py::arg("ident"))
        .def("get_term_idents", &getTermIdents, py::arg("ident"))
        .def("set_local_def", &TulmLocalIndex::setLocalDef, py::arg("ident"), py::arg("local_def"),
             py::arg("file_identification"))
        .def("get_doc_count", &TulmLocalIndex::getDocCount)
        .def("get_file_name", &TulmLocalIndex::getFileName)
        .def("analyse_pad_file", &TulmLocalIndex::analysePadFile)
        .def("analyse_index", &TulmLocalIndex::analyseIndex);
}

}  // namespace

void bindLocalIndex(py::module_& m) {
    bindLocalisation(m);
    bindTerm(m);
    bindLocalIndexClass(m);
}

}  // namespace quorvel::tulmex::bindings
