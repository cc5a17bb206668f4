// Python face of the document lengths file: read only (`tulm index` writes
// it); a length is None for an identifier without a document.
#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "pipeline/DocumentLengths.h"

namespace quorvel::tulmex::bindings {

// Unlike the collocation learner, this class is bound directly, without OpenObject: its calls keep
// the interpreter lock from start to end. pybind11/stl.h is needed although nothing here names it,
// because it turns an empty std::optional into None.
void bindDocumentLengths(py::module_& m) {
    // The constructor is the factory function read: Python gets an object only when read returns,
    // so an exception from it leaves no half-read object behind. identification_of is static and
    // needs no object. The getter of identification returns by value, so Python holds its own copy
    // and cannot change the field through it.
    py::class_<DocumentLengths>(
        m, "DocumentLengths",
        "The lengths in words of the documents of an index folder and the corpus totals, read whole from the "
        "file NAME + '.doclengths' that `tulm index` writes beside the index files.")
        .def(py::init(&DocumentLengths::read), py::arg("file_name"),
             "Reads the file (its full name); TulmError when it is missing or damaged.")
        .def_static("identification_of", &DocumentLengths::identificationOf, py::arg("file_name"),
                    "The identification in the file's header, read alone; None when the file is missing, of "
                    "another kind, or of a size its header does not give.")
        .def("length", &DocumentLengths::length, py::arg("ident"),
             "The document's length in words (occurrences of simple words), or None when there is no such "
             "document.")
        .def_property_readonly("document_count", &DocumentLengths::documentCount, "Number of documents.")
        .def_property_readonly("total_words", &DocumentLengths::totalWords, "Sum of the document lengths.")
        .def_property_readonly("total_occurrences", &DocumentLengths::totalOccurrences,
                               "Occurrences of all terms, compound words included.")
        .def_property_readonly("average_length", &DocumentLengths::averageLength,
                               "Mean document length in words (0.0 without documents).")
        .def_property_readonly("ident_count", &DocumentLengths::identCount,
                               "Identifiers covered: 0 .. ident_count - 1, one more than the largest identifier that has a "
                               "length (or more, when the file keeps identifiers without a length at its end).")
        .def_property_readonly(
            "identification", [](const DocumentLengths& self) { return self.identification; },
            "The identification of the lexicon the index files carried when the file was written.");
}

}  // namespace quorvel::tulmex::bindings
