// Many lists of words arriving from Python, viewed in place: the argument
// type of the lexicon faces' batch forms. Each list is taken as WordSequence
// takes one; every list is converted before the call, so that one that is
// not a list of words fails the call with TypeError before any library code
// runs.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "bindings/WordSequence.h"

namespace quorvel::tulmex::bindings {

class WordSequences {
public:
    size_t size() const { return ends.size(); }
    std::span<const std::string_view> operator[](size_t i) const {
        const size_t begin = i == 0 ? 0 : ends[i - 1];
        return {words.data() + begin, ends[i] - begin};
    }

    // Takes every list of `sequences`; false when it is not a sequence of
    // lists of words.
    bool load(py::handle sequences, bool convert) {
        py::object outer;
        if (!WordSequence::forEachItem(sequences, convert, outer, [&](py::handle list, size_t total) {
                if (ends.empty()) ends.reserve(total);
                py::object tuple;
                if (!WordSequence::forEachWord(list, convert, tuple,
                                               [this](std::string_view word, size_t) { words.push_back(word); }))
                    return false;
                if (tuple) held.push_back(std::move(tuple));
                ends.push_back(words.size());
                return true;
            }))
            return false;
        if (outer) held.push_back(std::move(outer));
        return true;
    }

private:
    std::vector<std::string_view> words;
    std::vector<size_t> ends;
    std::vector<py::object> held;
};

}  // namespace quorvel::tulmex::bindings

namespace pybind11::detail {

template <>
struct type_caster<quorvel::tulmex::bindings::WordSequences> {
    PYBIND11_TYPE_CASTER(quorvel::tulmex::bindings::WordSequences,
                         io_name("collections.abc.Sequence[collections.abc.Sequence[str]]", "list[list[str]]"));
    bool load(handle source, bool convert) { return value.load(source, convert); }
};

}  // namespace pybind11::detail
