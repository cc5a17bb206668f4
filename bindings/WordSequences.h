// Words arriving from Python, viewed in place: the argument type of the
// lexicon faces' word lists.
//
// A word is a str (its UTF-8 bytes, which CPython keeps with the object: an
// ASCII str is its own UTF-8, any other str encodes once and caches it), a
// bytes or a bytearray (its bytes). The views point into those objects, which
// the caller's sequence keeps alive for the whole call; nothing is copied per
// word. A sequence that is neither a list nor a tuple is first made a tuple,
// held here, as the binding layer's own list conversion does; so is an
// iterable that is not a sequence (a generator, a set, dict keys, map, zip)
// in the converting pass. What that conversion refuses (a str or bytes given
// as the list, an element of another type, a str that cannot be UTF-8) is
// refused here too, so that the call fails with TypeError before any library
// code runs.
//
// Two argument types share the class: OneWordSequence (one list of words)
// and ManyWordSequences (a sequence of such lists, every one converted before
// the call).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

namespace quorvel::tulmex::bindings {

namespace py = pybind11;

class WordSequences {
public:
    size_t size() const { return ends.size(); }
    std::span<const std::string_view> operator[](size_t i) const {
        const size_t begin = i == 0 ? 0 : ends[i - 1];
        return {words.data() + begin, ends[i] - begin};
    }

    // Appends the words of `sequence`; false when it is not a sequence of
    // words (whatever it added is then taken back).
    bool append(py::handle sequence, bool convert) {
        py::handle items = sequence;
        if (!PyList_Check(sequence.ptr()) && !PyTuple_Check(sequence.ptr())) {
            if (!isConvertible(sequence, convert)) return false;
            PyObject* tuple = PySequence_Tuple(sequence.ptr());
            if (tuple == nullptr) {
                PyErr_Clear();
                return false;
            }
            held.push_back(py::reinterpret_steal<py::object>(tuple));
            items = tuple;
        }
        const bool list = PyList_Check(items.ptr());
        const Py_ssize_t count = list ? PyList_GET_SIZE(items.ptr()) : PyTuple_GET_SIZE(items.ptr());
        const size_t start = words.size();
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = list ? PyList_GET_ITEM(items.ptr(), i) : PyTuple_GET_ITEM(items.ptr(), i);
            std::string_view word;
            if (!view(item, word)) {
                words.resize(start);
                return false;
            }
            words.push_back(word);
        }
        ends.push_back(words.size());
        return true;
    }

    // Appends every sequence of `sequences`; false when it is not a sequence
    // of sequences of words.
    bool appendAll(py::handle sequences, bool convert) {
        py::handle items = sequences;
        if (!PyList_Check(sequences.ptr()) && !PyTuple_Check(sequences.ptr())) {
            if (!isConvertible(sequences, convert)) return false;
            PyObject* tuple = PySequence_Tuple(sequences.ptr());
            if (tuple == nullptr) {
                PyErr_Clear();
                return false;
            }
            held.push_back(py::reinterpret_steal<py::object>(tuple));
            items = tuple;
        }
        const bool list = PyList_Check(items.ptr());
        const Py_ssize_t count = list ? PyList_GET_SIZE(items.ptr()) : PyTuple_GET_SIZE(items.ptr());
        ends.reserve(static_cast<size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i)
            if (!append(list ? PyList_GET_ITEM(items.ptr(), i) : PyTuple_GET_ITEM(items.ptr(), i), convert))
                return false;
        return true;
    }

private:
    // What the binding layer's list conversion takes for a list: a sequence
    // that is not a str or bytes; in the converting pass also the iterables
    // it names.
    static bool isConvertible(py::handle source, bool convert) {
        PyObject* object = source.ptr();
        if (PySequence_Check(object) != 0) return !PyUnicode_Check(object) && !PyBytes_Check(object);
        if (!convert) return false;
        if (PyGen_Check(object) != 0 || PyAnySet_Check(object) != 0) return true;
        const std::string_view type = Py_TYPE(object)->tp_name;
        return type == "dict_keys" || type == "dict_values" || type == "dict_items" || type == "map" ||
               type == "zip";
    }

    static bool view(PyObject* item, std::string_view& word) {
        if (PyUnicode_Check(item)) {
            Py_ssize_t size = 0;
            const char* bytes = PyUnicode_AsUTF8AndSize(item, &size);
            if (bytes == nullptr) {
                PyErr_Clear();
                return false;
            }
            word = std::string_view(bytes, static_cast<size_t>(size));
            return true;
        }
        if (PyBytes_Check(item)) {
            word = std::string_view(PyBytes_AS_STRING(item), static_cast<size_t>(PyBytes_GET_SIZE(item)));
            return true;
        }
        if (PyByteArray_Check(item)) {
            word = std::string_view(PyByteArray_AS_STRING(item), static_cast<size_t>(PyByteArray_GET_SIZE(item)));
            return true;
        }
        return false;
    }

    std::vector<std::string_view> words;
    std::vector<size_t> ends;
    std::vector<py::object> held;
};

struct OneWordSequence : WordSequences {
    std::span<const std::string_view> words() const { return (*this)[0]; }
};
struct ManyWordSequences : WordSequences {};

}  // namespace quorvel::tulmex::bindings

namespace pybind11::detail {

template <>
struct type_caster<quorvel::tulmex::bindings::OneWordSequence> {
    PYBIND11_TYPE_CASTER(quorvel::tulmex::bindings::OneWordSequence,
                         io_name("collections.abc.Sequence[str]", "list[str]"));
    bool load(handle source, bool convert) { return value.append(source, convert); }
};

template <>
struct type_caster<quorvel::tulmex::bindings::ManyWordSequences> {
    PYBIND11_TYPE_CASTER(quorvel::tulmex::bindings::ManyWordSequences,
                         io_name("collections.abc.Sequence[collections.abc.Sequence[str]]", "list[list[str]]"));
    bool load(handle source, bool convert) { return value.appendAll(source, convert); }
};

}  // namespace pybind11::detail
