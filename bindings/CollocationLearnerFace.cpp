// Python face of the collocation learner. Its calls run without the
// interpreter lock under the learner's mutex (bindings/OpenObject.h), so
// threads sharing a learner take turns; add_files takes the interpreter lock
// again only to report progress, which a thread waiting for the mutex has
// given up.
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "bindings/OpenObject.h"
#include "bindings/ProgressCallback.h"
#include "pipeline/CollocationLearner.h"
#include "pipeline/IndexingPipeline.h"

namespace quorvel::tulmex::bindings {

namespace {

using Learner = OpenObject<CollocationLearner, "CollocationLearner">;

// Three steps that cannot change places: the callback is wrapped, the files are counted inside
// learner.run, and what the callback raised is raised again. The paths and numbers were converted
// to C++ values before the call, so the counting itself needs no Python object except the
// callback.
size_t addFiles(Learner& learner, const std::vector<std::string>& paths, unsigned threads, uint32_t partBytes,
                const py::object& progress) {
    // Made before the run and destroyed after it, so it is built while the interpreter lock is
    // held and outlives the report handed to addFiles.
    ProgressCallback report(progress);
    // The lambda may capture by reference because run gives back the count before this function
    // goes on.
    const size_t counted =
        learner.run([&](CollocationLearner& l) { return l.addFiles(paths, threads, partBytes, report.report()); });
    // Comes after run because a Python exception can only be raised with the interpreter lock
    // held. When the callback raised, the exception replaces the return value and the count does
    // not reach the caller.
    report.raiseIfStopped();
    return counted;
}

}  // namespace

// The class registered is the wrapper Learner, not CollocationLearner itself. Each method goes
// through run or Learner::method, and a new one must too: a member pointer bound directly would
// bypass the mutex.
void bindCollocationLearner(py::module_& m) {
    py::class_<Learner>(
        m, "CollocationLearner",
        "Counts the words and adjacent word pairs of a corpus and selects the pairs whose normalised pointwise "
        "mutual information reaches a threshold.")
        .def(Learner::init<size_t>(), py::arg("memory_limit"),
             "memory_limit: bytes the counts may take; past it the rarest words and pairs are dropped.")
        .def("add_files", &addFiles, py::arg("paths"), py::arg("threads"), py::arg("part_bytes"),
             py::arg("progress") = py::none(),
             "Counts the files that are UTF-8 text (the others are skipped) on `threads` threads (0: one per "
             "processor), each part of part_bytes on its own; returns how many files were counted. progress: "
             "None, or called with the number of files looked at since its last call (about ten times a second, "
             "and at the end); an exception it raises stops the threads after the file each holds and is raised "
             "again.")
        .def(
            "add_text",
            [](Learner& learner, const std::string& text) {
                // The text is split into words inside the lambda, so that this work too is done
                // without the interpreter lock.
                learner.run([&](CollocationLearner& l) { l.add(Tokeniser::tokens(text)); });
            },
            py::arg("text"), "Counts one text.")
        .def("select", Learner::method(&CollocationLearner::select), py::arg("min_count"), py::arg("threshold"),
             "The pairs seen at least min_count times whose score reaches the threshold, as sorted [first, "
             "second] lists.")
        .def_property_readonly("word_count", Learner::method(&CollocationLearner::wordCount), "Words counted so far.")
        .def_property_readonly("binary_files",
                               [](Learner& learner) {
                                   // The lambda returns by value, so the paths are copied while
                                   // the mutex is held. The Python list is built only afterwards,
                                   // since Python objects need the interpreter lock.
                                   std::vector<std::string> found =
                                       learner.run([](CollocationLearner& l) { return l.binaryFiles(); });
                                   // Paths as the file system gave them: bytes that are not UTF-8 come back
                                   // as the surrogate escapes os.fsdecode makes of them.
                                   py::list paths;
                                   for (const std::string& path : found) {
                                       // The plain conversion of a std::string would raise on a
                                       // path that is not UTF-8. Here a stray byte 0xE9 becomes
                                       // U+DCE9, which os.fsencode turns back into 0xE9 where the
                                       // file system encoding is UTF-8.
                                       PyObject* decoded = PyUnicode_DecodeUTF8(
                                           path.data(), static_cast<Py_ssize_t>(path.size()), "surrogateescape");
                                       // A null result means that Python has already set an error;
                                       // error_already_set picks it up and passes it on.
                                       if (decoded == nullptr) throw py::error_already_set();
                                       // The decoder returns a new reference, which steal takes
                                       // over; borrowing it instead would leak one string per
                                       // path.
                                       paths.append(py::reinterpret_steal<py::object>(decoded));
                                   }
                                   return paths;
                               },
                               "The paths add_files found binary (a NUL byte in their first 8 KiB), each call's in "
                               "the order given; bytes that are not UTF-8 as surrogate escapes (os.fsdecode).");
}

}  // namespace quorvel::tulmex::bindings
