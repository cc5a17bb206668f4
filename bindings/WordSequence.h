// Words arriving from Python, viewed in place: the argument type of the
// lexicon faces' lists of words (WordSequences holds many such lists).
//
// A word is a str (its UTF-8 bytes, which CPython keeps with the object: an
// ASCII str is its own UTF-8, any other str encodes once and caches it), a
// bytes or a bytearray (its bytes). The views point into those objects, which
// the caller's sequence keeps alive for the whole call; nothing is copied per
// word, and a list of up to INLINE_WORDS words takes no allocation. A
// sequence that is neither a list nor a tuple is first made a tuple, held
// here, as the binding layer's own list conversion does; so is an iterable
// that is not a sequence (a generator, a set, dict keys, map, zip) in the
// converting pass. What that conversion refuses (a str or bytes given as the
// list, an element of another type, a str that cannot be UTF-8) is refused
// here too, so that the call fails with TypeError before any library code
// runs.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

namespace quorvel::tulmex::bindings {

namespace py = pybind11;

class WordSequence {
public:
    static constexpr size_t INLINE_WORDS = 8;

    std::span<const std::string_view> words() const {
        return count <= INLINE_WORDS ? std::span<const std::string_view>(local.data(), count)
                                     : std::span<const std::string_view>(spill);
    }

    // Takes the words of `sequence`; false when it is not a sequence of
    // words.
    bool load(py::handle sequence, bool convert) {
        count = 0;
        spill.clear();
        return forEachWord(sequence, convert, held, [this](std::string_view word, size_t total) {
            if (total > INLINE_WORDS) {
                if (spill.empty()) spill.reserve(total);
                spill.push_back(word);
            } else {
                local[count] = word;
            }
            ++count;
        });
    }

    // Calls visit(item, number of items) for every item of `sequence`, in
    // order, while it returns true; false when `sequence` is not a sequence
    // or a visit returned false. A tuple made of the sequence is kept in
    // `held`.
    template <class Visit>
    static bool forEachItem(py::handle sequence, bool convert, py::object& held, Visit visit) {
        py::handle items = sequence;
        if (PyList_Check(sequence.ptr())) {
            // The call runs with the interpreter lock released, while another
            // thread may change the list: its items are held by a tuple of
            // their own until the call ends.
            PyObject* tuple = PyList_AsTuple(sequence.ptr());
            if (tuple == nullptr) throw py::error_already_set();
            held = py::reinterpret_steal<py::object>(tuple);
            items = tuple;
        } else if (!PyTuple_Check(sequence.ptr())) {
            if (!isConvertible(sequence, convert)) return false;
            PyObject* tuple = PySequence_Tuple(sequence.ptr());
            if (tuple == nullptr) {
                PyErr_Clear();
                return false;
            }
            held = py::reinterpret_steal<py::object>(tuple);
            items = tuple;
        }
        // Every sequence is a tuple by now: a list was copied into one above.
        const Py_ssize_t total = PyTuple_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < total; ++i)
            if (!visit(py::handle(PyTuple_GET_ITEM(items.ptr(), i)), static_cast<size_t>(total))) return false;
        return true;
    }

    // Calls add(word, number of words) for every word of `sequence`, in
    // order; false when it is not a sequence of words.
    template <class Add>
    static bool forEachWord(py::handle sequence, bool convert, py::object& held, Add add) {
        return forEachItem(sequence, convert, held, [&](py::handle item, size_t total) {
            std::string_view word;
            if (!view(item.ptr(), word)) return false;
            add(word, total);
            return true;
        });
    }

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

private:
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

    std::array<std::string_view, INLINE_WORDS> local;
    std::vector<std::string_view> spill;  // all the words, when there are more
    size_t count = 0;
    py::object held;
};

}  // namespace quorvel::tulmex::bindings

namespace pybind11::detail {

template <>
struct type_caster<quorvel::tulmex::bindings::WordSequence> {
    PYBIND11_TYPE_CASTER(quorvel::tulmex::bindings::WordSequence, io_name("collections.abc.Sequence[str]", "list[str]"));
    bool load(handle source, bool convert) { return value.load(source, convert); }
};

}  // namespace pybind11::detail
