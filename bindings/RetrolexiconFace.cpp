// Python faces of the retro lexicon: the record RetroWord, then the class
// TulmRetrolexicon. Words cross as byte strings: mot_simple accepts str
// (stored as UTF-8), bytes or bytearray, and reads back decoded as UTF-8.
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "lexicon/TulmRetrolexicon.h"

namespace quorvel::tulmex::bindings {

namespace {

using RetroWord = TulmRetrolexicon::RetroWord;
using Identification = TulmPadFile::Identification;

void bindRetroWord(py::module_& m) {
    py::class_<RetroWord>(m, "RetroWord")
        .def(py::init<>())
        .def(py::init<uint32_t, std::string>(), py::arg("identifiant"), py::arg("mot_simple"))
        .def(py::init<uint32_t, uint32_t, uint32_t>(), py::arg("identifiant"), py::arg("identifiant_a"),
             py::arg("identifiant_s"))
        .def_readwrite("identifiant", &RetroWord::identifiant)
        .def_readwrite("mot_simple", &RetroWord::mot_simple)
        .def_readwrite("identifiant_a", &RetroWord::identifiant_a)
        .def_readwrite("identifiant_s", &RetroWord::identifiant_s);
}

// The words of `ident` as a list of str, or None when it has no record.
py::object retroComponents(TulmRetrolexicon& self, uint32_t ident) {
    std::vector<std::string> components;
    if (!self.getComponents(ident, components)) return py::none();
    return py::cast(components);
}

void bindRetrolexiconClass(py::module_& m) {
    py::class_<TulmRetrolexicon>(m, "TulmRetrolexicon")
        .def(py::init<const std::string&, bool, const Identification&, uint32_t>(),
             py::arg("file_name_extensionless"), py::arg("is_writer"),
             py::arg("lexicon_identification").none(false), py::arg("indirection_bloc_size") = 0)
        .def("add_retro_words", &TulmRetrolexicon::addRetroWords, py::arg("retro_words"),
             py::arg("lexicon_identification").none(false))
        .def("get_components", &retroComponents, py::arg("ident"))
        .def("get_file_name", &TulmRetrolexicon::getFileName)
        .def("analyse_pad_file", &TulmRetrolexicon::analysePadFile);
}

}  // namespace

void bindRetrolexicon(py::module_& m) {
    bindRetroWord(m);
    bindRetrolexiconClass(m);
}

}  // namespace quorvel::tulmex::bindings
