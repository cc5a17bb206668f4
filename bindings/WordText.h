// Words and texts going back to Python. The library stores a word as the
// bytes it was given, and a word given as bytes need not be UTF-8: each comes
// back as a str when its bytes are valid UTF-8 and as those bytes otherwise,
// so that nothing accepted becomes unreadable.
#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

namespace quorvel::tulmex::bindings {

namespace py = pybind11;

using StrOrBytes = py::typing::Union<py::str, py::bytes>;

// `bytes` decoded as UTF-8 into a str, or the bytes themselves when they are
// not valid UTF-8 (surrogates included, as the strict decoder has it).
inline StrOrBytes textOrBytes(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (text != nullptr) return py::reinterpret_steal<py::object>(text);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::bytes(bytes);
}

// A list of words, each by textOrBytes.
inline py::list wordList(const std::vector<std::string>& words) {
    py::list out;
    for (const std::string& word : words) out.append(textOrBytes(word));
    return out;
}

// getComponents's out-parameter as "a list of words, or None", for the
// classes that turn an identifier back into words (an OpenObject's).
template <class Open>
py::object componentsOrNone(Open& self, uint32_t ident) {
    std::vector<std::string> components;
    const bool found =
        self.run([&](typename Open::Object& object) { return object.getComponents(ident, components); });
    return found ? py::object(wordList(components)) : py::none();
}

}  // namespace quorvel::tulmex::bindings
