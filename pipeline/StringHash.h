// The hash of a word for the pipeline's open-addressing tables (HashSlots).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvel::tulmex {

// Eight bytes at a time, the last few read as two overlapping words (or
// three bytes), the length mixed in first; a final mix spreads every input
// bit over the low bits (a filter of first words takes them) and the high
// ones (the tables take their slot from the high bits of
// hash * 0x9E3779B97F4A7C15).
inline uint64_t wordHash(std::string_view word) {
    constexpr uint64_t kMultiplier = 0xBF58476D1CE4E5B9ULL;
    const auto* p = reinterpret_cast<const unsigned char*>(word.data());
    size_t n = word.size();
    uint64_t hash = 0x9E3779B97F4A7C15ULL * (n + 1);
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t eight;
        std::memcpy(&eight, p, 8);
        hash = (hash ^ eight) * kMultiplier;
        hash ^= hash >> 32;
    }
    uint64_t tail = 0;
    if (n >= 4) {
        uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        tail = uint64_t(first) << 32 | last;
    } else if (n > 0) {
        tail = uint64_t(p[0]) << 16 | uint64_t(p[n / 2]) << 8 | p[n - 1];
    }
    hash = (hash ^ tail) * 0x94D049BB133111EBULL;
    hash ^= hash >> 31;
    hash *= kMultiplier;
    return hash ^ (hash >> 29);
}

inline size_t slotOfHash(uint64_t hash, size_t mask) {
    return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ULL) >> 20) & mask;
}

}  // namespace quorvel::tulmex
