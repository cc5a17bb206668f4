// Python face of the integrity walk of an index set: one static call, its
// report as a record of read-only fields.
#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "documents/IndexSetWalk.h"

namespace quorvel::tulmex::bindings {

// The report is registered before the walk because pybind11 writes the signature of walk when it
// is defined; in the other order the help text would show the C++ name of the report type.
void bindIndexSetWalk(py::module_& m) {
    using Report = IndexSetWalk::Report;
    // The fields cannot be assigned from Python. A vector field is converted to a new list at each
    // read, so changing that list leaves the report as it was, and a loop should fetch
    // document_idents once rather than at each step. Lists go together by index: areas[i] belongs
    // to problems[i], and document_ends[i] to document_idents[i].
    py::class_<Report>(m, "IndexSetWalkReport", "What IndexSetWalk.walk found.")
        .def(py::init<>(), "Nothing found, every count 0.")
        .def_readonly("problems", &Report::problems, "One sentence per problem, the first MAX_PROBLEMS of them.")
        .def_readonly("more_problems", &Report::more_problems, "Problems found beyond those listed.")
        .def_readonly("areas", &Report::areas,
                      "Per problem, the part of the set it lies in: 'lexicon' (the lexicon index and its retro "
                      "lexicon), 'terms', 'local' or 'lengths'.")
        .def_readonly("words", &Report::words, "Lexicon identifiers with a definition.")
        .def_readonly("terms", &Report::terms, "Term definitions.")
        .def_readonly("documents", &Report::documents, "Local definitions (documents named by a head).")
        .def_readonly("postings", &Report::postings, "Postings (term, category, document) of the term index.")
        .def_readonly("occurrences", &Report::occurrences, "Places in the local index.")
        .def_readonly("simple_occurrences", &Report::simple_occurrences, "Places of simple words.")
        .def_readonly("document_idents", &Report::document_idents, "The documents of the local index, increasing.")
        .def_readonly("document_ends", &Report::document_ends,
                      "Per document of document_idents, where its last occurrence ends (position plus length).");
    // The call guard covers only the C++ call: the arguments are converted before the interpreter
    // lock is released and the report after it is taken again. The walk must therefore touch no
    // Python object.
    py::class_<IndexSetWalk>(
        m, "IndexSetWalk",
        "The integrity walk of the index files of one base name: every definition decoded and every reference "
        "between the files followed (see documents/IndexSetWalk.h).")
        .def(py::init<>(), "The walk keeps nothing between calls: call walk().")
        .def_readonly_static("MAX_PROBLEMS", &IndexSetWalk::MAX_PROBLEMS)
        .def_static("walk", &IndexSetWalk::walk, py::arg("file_name_extensionless"), py::arg("lengths_file_name"),
                    py::arg("specifics_number"), py::call_guard<py::gil_scoped_release>(),
                    "Walks the files (read only) and returns an IndexSetWalkReport; never raises for damage, "
                    "which it reports.");
}

}  // namespace quorvel::tulmex::bindings
