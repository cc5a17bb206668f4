// Python face of the collocation learner; add_files releases the
// interpreter lock while its threads read and count.
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "pipeline/CollocationLearner.h"
#include "pipeline/IndexingPipeline.h"

namespace quorvel::tulmex::bindings {

namespace {

void addText(CollocationLearner& learner, const std::string& text) {
    py::gil_scoped_release unlocked;
    learner.add(Tokeniser::tokens(text));
}

}  // namespace

void bindCollocationLearner(py::module_& m) {
    py::class_<CollocationLearner>(
        m, "CollocationLearner",
        "Counts the words and adjacent word pairs of a corpus and selects the pairs whose normalised pointwise "
        "mutual information reaches a threshold.")
        .def(py::init<size_t>(), py::arg("memory_limit"),
             "memory_limit: bytes the counts may take; past it the rarest words and pairs are dropped.")
        .def("add_files", &CollocationLearner::addFiles, py::arg("paths"), py::arg("threads"),
             py::arg("part_bytes"), py::call_guard<py::gil_scoped_release>(),
             "Counts the files that are UTF-8 text (the others are skipped) on `threads` threads (0: one per "
             "processor), each part of part_bytes on its own; returns how many files were counted.")
        .def("add_text", &addText, py::arg("text"), "Counts one text.")
        .def("select", &CollocationLearner::select, py::arg("min_count"), py::arg("threshold"),
             "The pairs seen at least min_count times whose score reaches the threshold, as sorted [first, "
             "second] lists.")
        .def_property_readonly("word_count", &CollocationLearner::wordCount, "Words counted so far.");
}

}  // namespace quorvel::tulmex::bindings
