// Hashing of std::string keys that also looks them up by std::string_view,
// so that a word cut out of a text is found without being copied first.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel::tulmex {

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// A map from strings, found by std::string_view.
template <class Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

}  // namespace quorvel::tulmex
