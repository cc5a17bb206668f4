// A Python callable as the progress callback of a long native call: it is
// called, with the interpreter lock taken again, with the count of work done
// since its last call (its result is ignored). An exception it raises stops
// the native call at its next safe point and is raised again once the call
// has returned. None: no reports.
//
// The native call reports to a ProgressReport of this object, whose callback
// refers to the callable, so no Python object is copied or released without
// the lock.
#pragma once

#include <cstdint>
#include <exception>

#include <pybind11/pybind11.h>

#include "pipeline/ProgressReport.h"

namespace quorvel::tulmex::bindings {

namespace py = pybind11;

class ProgressCallback {
public:
    explicit ProgressCallback(const py::object& callable)
        : callable(callable), progress([this](uint64_t done) { return call(done); }) {}
    ProgressCallback(const ProgressCallback&) = delete;
    ProgressCallback& operator=(const ProgressCallback&) = delete;

    // What the native call reports to; null for None.
    ProgressReport* report() { return callable.is_none() ? nullptr : &progress; }

    // Raises what the callable raised, if anything.
    void raiseIfStopped() const {
        if (raised) std::rethrow_exception(raised);
    }

private:
    bool call(uint64_t done) {
        py::gil_scoped_acquire locked;
        try {
            callable(done);
            return true;
        } catch (...) {
            raised = std::current_exception();
            return false;
        }
    }

    const py::object& callable;
    std::exception_ptr raised;
    ProgressReport progress;
};

}  // namespace quorvel::tulmex::bindings
