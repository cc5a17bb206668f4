// The module _native: its docstring, TulmError with its subclass
// TulmWriterLockError and their translator, then the classes in their fixed
// order.
#include <pybind11/pybind11.h>

#include "bindings/Faces.h"
#include "core/FileException.h"

namespace py = pybind11;
using quorvel::tulmex::FileException;
using quorvel::tulmex::WriterLockException;
namespace faces = quorvel::tulmex::bindings;

namespace {

// The exception classes live as long as the interpreter.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> tulmError;
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> writerLockError;

void registerTulmError(py::module_& m) {
    tulmError.call_once_and_store_result(
        [&m]() { return py::exception<FileException>(m, "TulmError", PyExc_RuntimeError); });
    writerLockError.call_once_and_store_result([&m]() {
        return py::exception<WriterLockException>(m, "TulmWriterLockError", tulmError.get_stored());
    });
    // A second writer's refusal becomes TulmWriterLockError, any other
    // library failure TulmError, each with what().
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const WriterLockException& e) {
            py::set_error(writerLockError.get_stored(), e.what());
        } catch (const FileException& e) {
            py::set_error(tulmError.get_stored(), e.what());
        }
    });
}

}  // namespace

// Multi-phase initialisation; no sub-interpreters; no GIL-free declaration,
// so a free-threaded interpreter turns its lock on when this module loads.
PYBIND11_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native (C++) implementation of the tulm core index stack";
    registerTulmError(m);
    faces::bindStorageRecords(m);
    faces::bindLexiconIndex(m);
    faces::bindTermIndex(m);
    faces::bindLocalIndex(m);
    faces::bindRetrolexicon(m);
    faces::bindLexicon(m);
    faces::bindTokeniser(m);
    faces::bindDocumentLengths(m);
    faces::bindIndexSetWalk(m);
    faces::bindCollocationLearner(m);
    faces::bindPendingFile(m);
    faces::bindIndexingPipeline(m);
    faces::bindSearch(m);
    faces::bindFilePassage(m);
    faces::bindInterruptNotice(m);
}
