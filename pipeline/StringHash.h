// The hash of a word for the pipeline's open-addressing tables (HashSlots).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::tulmex {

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
