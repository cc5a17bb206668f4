// Python face of the indexing pipeline: its options, tasks, outcomes and
// summary as plain records, then the class. The long calls release the
// interpreter lock; after close() every call raises ValueError.
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "bindings/ProgressCallback.h"
#include "pipeline/IndexingPipeline.h"

namespace quorvel::tulmex::bindings {

namespace {

using Options = IndexingPipeline::Options;
using Task = IndexingPipeline::Task;
using Outcome = IndexingPipeline::Outcome;
using Summary = IndexingPipeline::Summary;
using Status = IndexingPipeline::Status;

// These strings are what Python code compares with, so changing one changes the interface. A new
// status needs a case here and a place in the description of IndexOutcome.status.
const char* statusName(Status status) {
    // Without a default label, a compiler that checks switches over enums can point out a status
    // that has no case.
    switch (status) {
        case Status::INDEXED: return "indexed";
        case Status::UNCHANGED: return "unchanged";
        case Status::BINARY: return "binary";
        case Status::NOT_UTF8: return "not_utf8";
        case Status::UNREADABLE: return "unreadable";
        case Status::TOO_LARGE: return "too_large";
        case Status::NEEDS_PARTS: return "needs_parts";
    }
    // Reached only by a value that has no case above; Python then sees an empty status.
    return "";
}

// Calls on a closed pipeline raise ValueError, as on a closed Python file.
IndexingPipeline& open(IndexingPipeline& pipeline) {
    // This runs in places where the interpreter lock is released. That works because
    // py::value_error is a plain C++ exception: the Python error is made from it only after
    // unwinding has taken the lock again.
    if (pipeline.closed()) throw py::value_error("I/O operation on closed pipeline");
    // Returning the same object lets the check and the call stand in one expression. __enter__
    // uses it too, so a with statement on a closed pipeline raises ValueError before its body
    // runs.
    return pipeline;
}

// An empty previousHash (None in Python) means that there is no earlier hash to compare with.
Task fileTask(std::string path, std::vector<uint32_t> idents, bool previous, std::optional<uint64_t> previousHash) {
    // The values follow the order of the fields of Task. The false says that the first one is a
    // path and not the text itself, so a change to the order of the fields must be made in both
    // task functions.
    return Task{std::move(path), false, std::move(idents), previous, previousHash};
}

// The counterpart of fileTask for a document already in memory. It takes no earlier hash, hence
// the std::nullopt at the end.
Task textTask(std::string text, std::vector<uint32_t> idents, bool previous) {
    return Task{std::move(text), true, std::move(idents), previous, std::nullopt};
}

void bindOptions(py::module_& m) {
    // Reading a list field such as compounds gives Python a new list. options.compounds.append(x)
    // therefore changes only that copy, without an error; a whole list has to be assigned. As an
    // example of part_bytes, a document of 10 MiB with the default 4 MiB makes ceil(2.5) = 3
    // parts, and an empty one still makes 1.
    py::class_<Options>(m, "IndexingOptions", "What an IndexingPipeline writes where, and how.")
        .def(py::init<>(), "The defaults; set `base` before use.")
        .def_readwrite("base", &Options::base, "The index files: base + their extensions.")
        .def_readwrite("temp_parent", &Options::tempParent,
                       "Folder in which the folder of run files is made ('': the folder of base).")
        .def_readwrite("memory_budget", &Options::memoryBudget, "Bytes the pipeline may use (default 256 MiB).")
        .def_readwrite("threads", &Options::threads, "Tokenising threads; 0: one per processor.")
        .def_readwrite("part_bytes", &Options::partBytes,
                       "A document of n bytes is indexed as max(1, ceil(n / part_bytes)) parts (1 byte to 8 MiB; "
                       "default 4 MiB).")
        .def_readwrite("full", &Options::full,
                       "True: every term is rewritten from the documents of this run alone; False: the postings "
                       "of the documents not given are kept (needs the document lengths file).")
        .def_readwrite("compounds", &Options::compounds, "The user's compound words, as lists of words.")
        .def_readwrite("collocations", &Options::collocations, "Learned pairs of words.")
        .def_readwrite("lexicon_keys", &Options::lexiconKeys, "Hash keys of a new lexicon index.")
        .def_readwrite("retro_block", &Options::retroBlock, "Entries per block of the retro lexicon.")
        .def_readwrite("term_block_min", &Options::termBlockMin, "Least entries per new term index block.")
        .def_readwrite("local_block", &Options::localBlock, "Entries per block of the local index.")
        .def_readwrite("specifics_number", &Options::specificsNumber,
                       "Specific words of the term index: [documents, occurrences] and zeros after them.")
        .def_readwrite("read_previous", &Options::readPrevious,
                       "True (the default): the old local definitions of documents indexed again or erased are read "
                       "(their terms may lose the documents); False: what they held is given by forget().");
}

void bindTask(py::module_& m) {
    // Tasks with content come from the two static functions, and the fields shown are read-only,
    // so a task is not altered from Python once made. The number of identifiers has to fit the
    // part_bytes of the pipeline: a file of 9 MiB at 4 MiB per part takes 3.
    py::class_<Task>(m, "IndexTask", "A document to index: a file or a decoded text, with its identifiers.")
        .def(py::init<>(), "An empty task (no path, no identifier): index() refuses it.")
        .def_static("file", &fileTask, py::arg("path"), py::arg("idents"), py::arg("previous"),
                    py::arg("previous_hash"),
                    "A file. idents: one identifier per part. previous: its identifiers may hold definitions "
                    "of an earlier run. previous_hash: the content hash of that run (the file is then left "
                    "alone when its bytes still have it), or None.")
        .def_static("text", &textTask, py::arg("text"), py::arg("idents"), py::arg("previous"),
                    "A text the caller decoded.")
        .def_readonly("idents", &Task::idents, "One identifier per part.")
        .def_readonly("previous", &Task::previous, "Whether the identifiers may hold earlier definitions.");
}

// The records index() returns, one per task and in the order of the tasks, which is how a caller
// matches them, since an outcome has no field naming its document. The status is turned into its
// string at each read, so the enum itself need not be registered with Python.
void bindOutcome(py::module_& m) {
    py::class_<Outcome>(m, "IndexOutcome", "What became of one task.")
        .def(py::init<>(), "An outcome with nothing indexed.")
        .def_property_readonly(
            "status", [](const Outcome& o) { return statusName(o.status); },
            "'indexed', 'unchanged', 'binary', 'not_utf8', 'unreadable', 'too_large' or 'needs_parts'.")
        .def_readonly("hash", &Outcome::hash, "Content hash of the file's bytes (0 when not read whole).")
        .def_readonly("size", &Outcome::size, "Bytes of the document.")
        .def_readonly("parts", &Outcome::parts, "Parts indexed; with 'needs_parts', the parts it needs.")
        .def_readonly("words", &Outcome::words, "Occurrences of simple words indexed.")
        .def_readonly("occurrences", &Outcome::occurrences, "Occurrences of all terms indexed.")
        .def_readonly("error", &Outcome::error, "What went wrong ('' when nothing did).");
}

// The record finish() returns. All its fields are read-only, and the numbers are those of the
// moment the run ended; a later run gives a new summary.
void bindSummary(py::module_& m) {
    py::class_<Summary>(m, "IndexSummary", "What a finished run left in the index.")
        .def(py::init<>(), "A summary of nothing.")
        .def_readonly("documents", &Summary::documents, "Documents in the index.")
        .def_readonly("words", &Summary::words, "Words of all documents.")
        .def_readonly("occurrences", &Summary::occurrences, "Occurrences of all terms of all documents.")
        .def_readonly("new_terms", &Summary::newTerms, "Identifiers the lexicon handed out in this run.")
        .def_readonly("terms_written", &Summary::termsWritten, "Term definitions written.")
        .def_readonly("terms_created", &Summary::termsCreated, "Of them, terms that had no definition.")
        .def_readonly("terms_erased", &Summary::termsErased, "Term definitions erased (no document left).")
        .def_readonly("terms_unchanged", &Summary::termsUnchanged, "Terms looked at whose definition stayed.")
        .def_readonly("documents_erased", &Summary::documentsErased, "Document definitions erased.")
        .def_readonly("runs", &Summary::runs, "Sorted runs spilled to disk.")
        .def_readonly("run_bytes", &Summary::runBytes, "Bytes of all runs.")
        .def_readonly("identification", &Summary::identification, "The identification all files carry.");
}

// The interpreter lock is released in two ways. A call guard serves where arguments and results
// are plain C++ values, converted outside the guard. index and index_pending handle Python objects
// in their own bodies, so they release the lock only in an inner block. A new method that touches
// a Python object must take the second way.
void bindPipeline(py::module_& m) {
    // Most methods are lambdas rather than member pointers so that open() checks the pipeline at
    // each call. close and closed skip the check because they must work on a closed pipeline. The
    // options are passed by value: changing them in Python afterwards does not affect a pipeline
    // already made. Leaving a with block closes but does not finish, so finish() has to be called
    // inside it.
    py::class_<IndexingPipeline>(
        m, "IndexingPipeline",
        "Indexes documents into the lexicon index, local index and term index of one base name, on several "
        "threads, in bounded memory; see the C++ class for the whole run. Call index() and remove() as often "
        "as needed, then start_terms() and write_terms() (or finish() alone), then finish().")
        .def(py::init<Options>(), py::arg("options"), "Opens (or creates) the index files as their one writer.")
        .def(
            "index",
            [](IndexingPipeline& self, const std::vector<Task>& tasks, const py::object& progress) {
                // Stands outside the inner block so that it is made and destroyed with the
                // interpreter lock held, and is still there for raiseIfStopped.
                ProgressCallback report(progress);
                // Declared outside the block to outlive it: the vector is filled without the
                // interpreter lock but becomes a Python list only once the lock is held again.
                std::vector<Outcome> outcomes;
                {
                    // The tasks are already C++ copies here, so other Python threads may run, and
                    // even change the list they came from, while the documents are indexed.
                    py::gil_scoped_release unlocked;
                    outcomes = open(self).index(tasks, report.report());
                }
                // When the callback raised, this leaves the function and the outcomes are dropped,
                // so the caller does not learn from them which documents were written before the
                // stop.
                report.raiseIfStopped();
                return outcomes;
            },
            py::arg("tasks"), py::arg("progress") = py::none(),
            "Indexes the tasks in order; returns one IndexOutcome per task. progress: None, or called with the "
            "number of documents written since its last call (about ten times a second, and at the end); an "
            "exception it raises ends the call after the document being written and is raised again.")
        .def(
            "remove", [](IndexingPipeline& self, const std::vector<uint32_t>& idents) { return open(self).remove(idents); },
            py::arg("idents"), py::call_guard<py::gil_scoped_release>(),
            "Erases these documents; returns how many had a definition.")
        .def(
            "previous",
            [](IndexingPipeline& self, const std::vector<uint32_t>& idents) {
                // The whole lambda runs under the call guard, so it may build only C++ values;
                // pybind11 makes the tuple after the guard has ended.
                IndexingPipeline::Previous found = open(self).previous(idents);
                // The terms are moved, not copied, as found ends here. The pair has the order of
                // the arguments of forget(), so a caller can keep it and pass it on as
                // forget(*pair).
                return std::make_pair(std::move(found.terms), found.occurrences);
            },
            py::arg("idents"), py::call_guard<py::gil_scoped_release>(),
            "(terms, occurrences): the terms the local definitions of these documents name (ascending, each once) "
            "and their occurrences; reads only.")
        .def(
            "index_pending",
            [](IndexingPipeline& self, const std::string& path, bool repeats) {
                // Kept outside the block below, because the Python objects are built from it after
                // the interpreter lock is back.
                IndexingPipeline::PendingOutcome done;
                {
                    // An inner block instead of a call guard: a guard would still have the lock
                    // released while the dict and the tuple are made.
                    py::gil_scoped_release release;
                    done = open(self).indexPending(path, repeats);
                }
                py::dict paths;
                // The path crosses as bytes because a file name need not be valid UTF-8, and
                // py::bytes keeps it unchanged. This differs from binary_files of the collocation
                // learner, which gives str with surrogate escapes.
                for (auto& [doc, where] : done.paths) paths[py::int_(doc)] = py::bytes(where);
                // The results are moved out of done, which is not used again. Each move takes a
                // different object, so the order in which the arguments are evaluated does not
                // matter.
                return py::make_tuple(py::cast(std::move(done.spans)), std::move(paths), py::cast(std::move(done.removed)));
            },
            py::arg("path"), py::arg("repeats"),
            "Indexes the last change of every document in a pending file: (spans, paths, removed), the documents "
            "indexed without a path as ascending (first, last) ranges, {doc_id: path as bytes} for those indexed "
            "with one, and the documents erased. repeats: some document was changed more than once there.")
        .def(
            "forget",
            [](IndexingPipeline& self, std::vector<uint32_t> terms, uint64_t occurrences) {
                // The braces put the terms and the occurrences together again in the order in
                // which previous() gave them. The terms came in by value, so moving them spares a
                // second copy of what may be a long list.
                open(self).forget({std::move(terms), occurrences});
            },
            py::arg("terms"), py::arg("occurrences"), py::call_guard<py::gil_scoped_release>(),
            "The terms lose the documents of this run and the totals these occurrences, as if the old definitions "
            "that held them were read (with read_previous False, what previous() gave before a commit that was "
            "cut short).")
        .def(
            "start_terms", [](IndexingPipeline& self) { return open(self).startTerms(); },
            py::call_guard<py::gil_scoped_release>(),
            "Merges the postings and opens the term index; returns the number of terms to look at.")
        .def(
            "write_terms", [](IndexingPipeline& self, uint64_t count) { return open(self).writeTerms(count); },
            py::arg("count"), py::call_guard<py::gil_scoped_release>(),
            "Looks at up to `count` more terms; returns how many (0 once all are done).")
        .def(
            "finish", [](IndexingPipeline& self) { return open(self).finish(); },
            py::call_guard<py::gil_scoped_release>(),
            "Writes what remains, the trailers and the document lengths, closes every file; returns an "
            "IndexSummary.")
        .def("close", &IndexingPipeline::close, py::call_guard<py::gil_scoped_release>(),
             "Stops the threads and closes the files, leaving an unfinished run as it is. Idempotent.")
        .def_property_readonly("closed", &IndexingPipeline::closed, "True once finished or closed.")
        .def(
            "__enter__", [](IndexingPipeline& self) -> IndexingPipeline& { return open(self); },
            py::return_value_policy::reference, "Returns the pipeline itself.")
        .def(
            "__exit__",
            [](IndexingPipeline& self, const py::object&, const py::object&, const py::object&) { self.close(); },
            "Closes the pipeline.")
        .def_readonly_static("DEFAULT_PART_BYTES", &IndexingPipeline::DEFAULT_PART_BYTES)
        .def_readonly_static("DEFAULT_BUDGET", &IndexingPipeline::DEFAULT_BUDGET);
}

}  // namespace

// The four records come before the pipeline because its methods take or return them, and pybind11
// puts their Python names into a signature only when they are registered by then.
void bindIndexingPipeline(py::module_& m) {
    bindOptions(m);
    bindTask(m);
    bindOutcome(m);
    bindSummary(m);
    // Stays last: a new record used by a method of the pipeline has to be bound above this call.
    bindPipeline(m);
}

}  // namespace quorvel::tulmex::bindings
