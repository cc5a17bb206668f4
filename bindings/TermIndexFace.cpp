// Python face of the term index: the records Document and TermCG, then the
// class TulmTermIndex.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "bindings/OpenObject.h"
#include "bindings/PadFileMethods.h"
#include "bindings/RecordViews.h"
#include "documents/TulmTermIndex.h"

namespace quorvel::tulmex::bindings {

namespace {

using Document = TulmTermIndex::Document;
using TermCG = TulmTermIndex::TermCG;
using Identification = TulmTermIndex::Identification;
using Open = OpenObject<TulmTermIndex, "TulmTermIndex">;

// getTermDef's out-parameter as "a list of TermCG, or None".
py::object getTermDef(Open& self, uint32_t ident) {
    // run hands back the bool of getTermDef, which fills termDef by reference. The Python objects
    // are made only after run has returned, so the lambda touches nothing but C++ data.
    std::vector<TermCG> termDef;
    if (!self.run([&](TulmTermIndex& index) { return index.getTermDef(ident, termDef); })) return py::none();
    // Moving lets pybind11 move each TermCG into an object that Python owns, so the list depends
    // neither on this local vector nor on the index staying open.
    return py::cast(std::move(termDef));
}

// setTermDefs with the definitions as (ident, groups) pairs.
void setTermDefs(Open& self, const std::vector<std::pair<uint32_t, std::vector<TermCG>>>& definitions,
                 const Identification& fileIdentification, const std::vector<uint32_t>& specifics) {
    // Pairs are taken because pybind11/stl.h can build them from Python tuples, while
    // TermDefinition has no class bound here. Order and duplicates are kept: [(7, a), (3, b), (7,
    // c)] becomes a batch of three in that order, with nothing merged.
    std::vector<TulmTermIndex::TermDefinition> batch;
    batch.reserve(definitions.size());
    for (const auto& [ident, groups] : definitions) batch.push_back({ident, groups});
    // One run covers the whole batch. An empty batch is still passed on, with the identification
    // and the specific words.
    self.run([&](TulmTermIndex& index) { index.setTermDefs(batch, fileIdentification, specifics); });
}

// Uses the keyword names of the constructor, so that the text, such as Document(ident=12,
// frequency=3), is also a Python call that makes a record with the same values; a renamed py::arg
// must be renamed here too.
std::string documentRepr(const Document& document) {
    return "Document(ident=" + std::to_string(document.ident) + ", frequency=" + std::to_string(document.frequency) +
           ")";
}

void bindDocument(py::module_& m) {
    py::class_<Document>(m, "Document", "A document of a term, with the term's frequency in it.")
        .def(py::init<>(), "Document 0, frequency 0.")
        .def(py::init<uint32_t, uint32_t>(), py::arg("ident"), py::arg("frequency"),
             "ident: the document identifier; frequency: occurrences of the term in it.")
        .def_readwrite("ident", &Document::ident, "Document identifier.")
        .def_readwrite("frequency", &Document::frequency, "Occurrences of the term in the document.")
        .def("__repr__", &documentRepr, "Document(ident=..., frequency=...).");
}

// The three constructors differ in their number of arguments, so overload resolution cannot
// confuse them. cg is a uint8_t, and pybind11 refuses an integer that does not fit: 256 raises
// TypeError instead of wrapping to 0. Nothing here ties frequency to documents: TermCG(1, 5) has
// frequency 5 and no documents.
void bindTermCG(py::module_& m) {
    py::class_<TermCG> cls(m, "TermCG", "The documents of a term in one category.");
    cls.def(py::init<>(), "Category 0, frequency 0, no documents.")
        .def(py::init<uint8_t, uint32_t>(), py::arg("cg"), py::arg("frequency"),
             "cg: category code 0-255; frequency: the group's frequency; no documents yet.")
        .def(initWithSequence<TermCG, uint8_t, uint32_t>(&TermCG::documents), py::arg("cg"),
             py::arg("frequency"), py::arg("documents"),
             "cg: category code 0-255; frequency: the group's frequency; documents: a list of Document, "
             "copied in order.")
        .def_readwrite("cg", &TermCG::cg, "Category code, 0-255.")
        .def_readwrite("frequency", &TermCG::frequency, "The group's frequency (stored as given).");
    // def_readwrite with pybind11/stl.h would give list items that refer straight into the vector,
    // and these would dangle once an assignment replaced its storage.
    defSequence(cls, "documents", &TermCG::documents,
                "The documents, in order (a new list of views; assigning replaces them all, and views taken "
                "before keep their values but no longer reach this group).");
}

// Members whose C++ signature suits Python are wrapped by Open::method; getTermDef, with its
// out-parameter, and setTermDefs, with its TermDefinition batch, go through the functions above.
// The default of 0 for indirection_bloc_size serves opening an existing file that will not grow.
void bindTermIndexClass(py::module_& m) {
    auto cls = Open::bindClass(
        m,
        "The inverted index: for every term identifier, its documents and frequencies grouped by category, in "
        "the file file_name_extensionless + '.tulmtermindex'; plus a fixed number of specific words (32-bit "
        "values of the caller's) in the trailer.")
        .def(Open::init<std::string, bool, Identification, uint32_t, uint32_t>(),
             py::arg("file_name_extensionless"), py::arg("is_writer"), py::arg("lexicon_identification"),
             py::arg("specifics_number"), py::arg("indirection_bloc_size") = 0,
             "file_name_extensionless: path without extension.\n"
             "is_writer: open for writing (creates the file when missing) or read only.\n"
             "lexicon_identification: the identification the file must carry, Identification() to accept any.\n"
             "specifics_number: number of specific words (fixed when the file is created; a writer must give "
             "the file's number).\n"
             "indirection_bloc_size: entries per block; needed to create the file and to let it grow.")
        .def("get_term_def", &getTermDef, py::arg("ident"),
             "The term's category groups (list of TermCG, in stored order), or None when it has no definition.")
        .def("get_specific_words", Open::method(&TulmTermIndex::getSpecificWords),
             "The specific words stored in the trailer (all 0 in a new file).")
        .def("set_term_def", Open::method(&TulmTermIndex::setTermDef), py::arg("ident"), py::arg("term_def"),
             py::arg("file_identification"), py::arg("specifics"),
             "Stores the term's groups (an empty list erases the term), and writes file_identification (the "
             "lexicon's current identification) and the specific words (exactly specifics_number of them) into "
             "the trailer. An interrupt waits until the write is complete.")
        .def("set_term_defs", &setTermDefs, py::arg("definitions"), py::arg("file_identification"),
             py::arg("specifics"),
             "set_term_def of each (ident, term_def) pair in order, written together: the file gets the same "
             "bytes, in far fewer writes. Input the file cannot hold is refused before anything is written. An "
             "interrupt waits until every definition is written.");
    defPadFileMethods(cls, "Full name of the term index file.");
}

}  // namespace

// The records come first because pybind11 writes each signature into the docstring at the time of
// the def: with TermCG not yet registered, set_term_defs would show its raw C++ name.
void bindTermIndex(py::module_& m) {
    bindDocument(m);
    bindTermCG(m);
    bindTermIndexClass(m);
}

}  // namespace quorvel::tulmex::bindings
