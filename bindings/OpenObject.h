// A native object that owns files, as its Python face holds it: the object,
// the mutex that serialises its calls, and whether it was closed.
//
// Every call goes through run(): with the interpreter lock released, under
// the mutex, on the open object. The bound methods take their arguments as
// C++ values (converted while the lock is still held) and their results are
// turned into Python objects after run() returns, so nothing inside run()
// touches a Python object. The lock is always released before the mutex is
// taken, and never taken under it, so two threads cannot wait on each other.
//
// close() destroys the native object, which closes its files (and gives up
// whatever it holds on them); any later call raises ValueError
// "I/O operation on closed <class name>", as Python's own files do.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace quorvel::tulmex::bindings {

namespace py = pybind11;

// A class name as a template argument.
template <size_t N>
struct ClassName {
    constexpr ClassName(const char (&text)[N]) { std::copy_n(text, N, value); }  // NOLINT: implicit on purpose
    char value[N];
};

template <class T, ClassName Name>
class OpenObject {
public:
    using Object = T;

    explicit OpenObject(std::unique_ptr<T> opened) : object(std::move(opened)) {}

    // Runs call(T&) on the open object, the interpreter lock released and the
    // mutex held; returns what it returns. ValueError when closed.
    template <class Call>
    std::invoke_result_t<Call, T&> run(Call&& call) {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> guard(mutex);
        if (!object) throw py::value_error(closedMessage());
        return std::forward<Call>(call)(*object);
    }

    // Destroys the native object, after any call running on it; again: nothing.
    void close() {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> guard(mutex);
        object.reset();
        closed.store(true);
    }

    bool isClosed() const { return closed.load(); }

    // The py::init of the class: converts the arguments, then opens the
    // object with the interpreter lock released.
    template <class... Args>
    static auto init() {
        return py::init([](Args... args) {
            py::gil_scoped_release unlocked;
            return std::make_unique<OpenObject>(std::make_unique<T>(std::move(args)...));
        });
    }

    // A member function of T (or of a base of T) as a method of the face: its
    // arguments arrive as values, the call goes through run().
    template <class R, class C, class... A>
    static auto method(R (C::*function)(A...)) {
        static_assert(std::is_base_of_v<C, T>);
        return [function](OpenObject& self, std::decay_t<A>... args) {
            return self.run([&](T& object) { return (object.*function)(std::move(args)...); });
        };
    }
    template <class R, class C, class... A>
    static auto method(R (C::*function)(A...) const) {
        static_assert(std::is_base_of_v<C, T>);
        return [function](OpenObject& self, std::decay_t<A>... args) {
            return self.run([&](T& object) { return (object.*function)(std::move(args)...); });
        };
    }

    // The Python class with close(), closed, __enter__ and __exit__; the
    // caller adds the rest.
    static py::class_<OpenObject> bindClass(py::handle scope, const char* doc) {
        py::class_<OpenObject> cls(scope, Name.value, doc);
        cls.def("close", &OpenObject::close,
                "Closes the object's files; any later call but close() raises ValueError. Waits for a call "
                "running in another thread. Closing again does nothing.")
            .def_property_readonly("closed", &OpenObject::isClosed, "True once close() was called.")
            .def(
                "__enter__",
                [](OpenObject& self) -> OpenObject& {
                    if (self.isClosed()) throw py::value_error(closedMessage());
                    return self;
                },
                py::return_value_policy::reference, "Returns the object itself; ValueError when it is closed.")
            .def(
                "__exit__",
                [](OpenObject& self, const py::object&, const py::object&, const py::object&) { self.close(); },
                py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
                "Closes the object; an exception raised in the block goes on.");
        return cls;
    }

private:
    static std::string closedMessage() { return std::string("I/O operation on closed ") + Name.value; }

    std::mutex mutex;
    std::unique_ptr<T> object;
    std::atomic<bool> closed{false};
};

}  // namespace quorvel::tulmex::bindings
