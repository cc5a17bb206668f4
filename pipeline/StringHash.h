// Hashing of std::string keys that also looks them up by std::string_view,
// so that a word cut out of a text is found without being copied first; and
// the hash of a word for the pipeline's own open-addressing tables.
#pragma once

#include <cstdint>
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

// FNV-1a: words are short, a byte at a time is as fast as anything. Tables
// take their slot from the high bits of hash * 0x9E3779B97F4A7C15.
inline uint64_t wordHash(std::string_view word) {
    uint64_t hash = 0xCBF29CE484222325ULL;
    for (const char c : word) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001B3ULL;
    }
    return hash;
}

inline size_t slotOfHash(uint64_t hash, size_t mask) {
    return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ULL) >> 20) & mask;
}

}  // namespace quorvel::tulmex
