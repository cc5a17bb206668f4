// Python face of the pending file a writer of a folder appends its changes
// to, and of the commit file; see documents/PendingFile.h for the layout.
#include <Python.h>

#include <cstring>
#include <string>
#include <string_view>

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "documents/PendingFile.h"

namespace quorvel::tulmex::bindings {

namespace {

using Commit = PendingFile::Commit;

// A document given as the pair (int, str) that needs no more than the
// checks below; anything else, and any document these checks refuse, goes
// to the caller's `check`, which returns (identifier, text as UTF-8 bytes,
// path as bytes) or raises the error that names the document.
struct Document {
    // 0 is never a document accepted by quickDocument, whose identifiers start at 1.
    uint32_t doc = 0;
    // A view into the str object's own UTF-8 buffer, valid only while that str is alive.
    std::string_view text;
    // Stays empty for a plain pair, which carries no path.
    std::string_view path;
};

// Returns false without leaving a Python error set and without touching out, so the caller can
// pass the same item on to check. The exact type tests keep out subclasses: (True, "x") is refused
// here because bool is a subclass of int.
bool quickDocument(PyObject* item, uint64_t maxDocument, uint64_t maxText, Document& out) {
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
    PyObject* id = PyTuple_GET_ITEM(item, 0);
    PyObject* text = PyTuple_GET_ITEM(item, 1);
    if (!PyLong_CheckExact(id) || !PyUnicode_CheckExact(text)) return false;
    int overflow = 0;
    const long long doc = PyLong_AsLongLongAndOverflow(id, &overflow);
    // An int too large for long long sets overflow rather than raising. Testing doc < 1 before the
    // unsigned cast matters: -3 would otherwise become a huge number and be judged only by the
    // upper limit.
    if (overflow != 0 || doc < 1 || uint64_t(doc) > maxDocument) return false;
    Py_ssize_t size = 0;
    // The size is in bytes, not characters, so "é" counts as 2 against maxText. Python caches the
    // buffer in the str, so there is nothing to free.
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {  // a lone surrogate
        // Left set, the error would surface in the next Python call, which is the call to check.
        PyErr_Clear();
        return false;
    }
    // A text with a zero byte is left to check. An empty text passes, as a search over 0 bytes
    // finds nothing.
    if (uint64_t(size) > maxText || std::memchr(data, 0, size_t(size)) != nullptr) return false;
    // The narrowing keeps the identifier intact as long as maxDocument itself fits in 32 bits.
    out = {static_cast<uint32_t>(doc), std::string_view(data, size_t(size)), {}};
    return true;
}

// Takes one item at a time, so a generator works without being stored. An exception from the
// iterator or from check ends the loop, and what was added before it is not taken back: if the
// third of five items raises, two records have been added and no count is returned.
uint64_t addMany(PendingFile& self, const py::iterable& documents, const py::function& check, uint64_t maxDocument,
                 uint64_t maxText) {
    uint64_t count = 0;
    // The iterator holds each item until it advances, which keeps the text view valid during add.
    for (py::handle item : documents) {
        Document document;
        if (quickDocument(item.ptr(), maxDocument, maxText, document)) {
            self.add(document.doc, document.path, document.text);
        } else {
            // The order differs between the two sides: check returns identifier, text, path, while
            // add takes identifier, path, text. The maxima are not applied again to what check
            // returns. The two bytes objects are named so that they outlive the views made from
            // them.
            const py::tuple checked = check(item);
            const auto text = checked[1].cast<py::bytes>();
            const auto path = checked[2].cast<py::bytes>();
            self.add(checked[0].cast<uint32_t>(), std::string_view(path), std::string_view(text));
        }
        ++count;
    }
    return count;
}

py::object lastChange(const PendingFile& self, uint32_t doc) {
    switch (self.last(doc)) {
        case PendingFile::Last::Added: return py::str("added");
        case PendingFile::Last::Removed: return py::str("removed");
        case PendingFile::Last::None: break;
    }
    return py::none();
}

}  // namespace

// PendingFile is bound directly, not through OpenObject, and nothing here releases the interpreter
// lock, so these bindings add no mutex and no closed check of their own.
void bindPendingFile(py::module_& m) {
    py::class_<Commit>(m, "PendingCommit", "The commit record of a commit file.")
        .def(py::init([](uint64_t generation, std::vector<uint32_t> terms, uint64_t occurrences) {
                 // The values fill the aggregate by position and nothing sorts the terms, so the
                 // caller must pass them in ascending order.
                 return Commit{generation, std::move(terms), occurrences};
             }),
             py::arg("generation"), py::arg("terms"), py::arg("occurrences"))
        .def_readonly("generation", &Commit::generation, "The generation the commit follows.")
        .def_readonly("terms", &Commit::terms, "The terms the committed documents it changes held (ascending).")
        .def_readonly("occurrences", &Commit::occurrences, "Their occurrences.")
        .def(py::self == py::self)
        .def("__repr__", [](const Commit& c) {
            // Gives the number of terms instead of the terms, which keeps the line short: three
            // terms read as "terms=3 terms".
            return "PendingCommit(generation=" + std::to_string(c.generation) + ", terms=" +
                   std::to_string(c.terms.size()) + " terms, occurrences=" + std::to_string(c.occurrences) + ")";
        });

    py::class_<PendingFile>(
        m, "PendingFile",
        "A writer's changes since the last commit, appended to a new pending file (one there is replaced).")
        .def(py::init<std::string>(), py::arg("path"))
        .def("add", &PendingFile::add, py::arg("doc_id"), py::arg("path"), py::arg("text"),
             "Appends an add record (path and text as bytes).")
        .def("add_many", &addMany, py::arg("documents"), py::arg("check"), py::arg("max_document"),
             py::arg("max_text"),
             "Appends an add record for each (doc_id, text) pair; any other item, or one whose identifier or text "
             "is refused, is given to check(item), which returns (doc_id, text, path) as (int, bytes, bytes) or "
             "raises. Returns how many were appended.")
        .def("remove", &PendingFile::remove, py::arg("doc_id"), "Appends a remove record.")
        .def("sync", &PendingFile::sync, py::arg("durable"),
             "Writes what is buffered; with durable, syncs the file's data.")
        .def("close", &PendingFile::close)
        .def_property_readonly("size", &PendingFile::bytes, "Bytes of the file.")
        .def_property_readonly("records", &PendingFile::records, "Records appended.")
        .def_property_readonly("repeats", &PendingFile::repeats, "Whether some document was changed more than once.")
        .def("last", &lastChange, py::arg("doc_id"), "'added', 'removed' or None: the document's last change.")
        .def("documents", &PendingFile::documents, "The documents changed, in no order.")
        .def_static("read_commit", &PendingFile::readCommit, py::arg("path"),
                    "The commit record of a commit file, None when there is none whole.")
        .def_static("write_commit", &PendingFile::writeCommit, py::arg("path"), py::arg("commit"), py::arg("durable"),
                    "Writes a commit file in one write; with durable, syncs its data.");
}

}  // namespace quorvel::tulmex::bindings
