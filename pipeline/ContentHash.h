// The 64-bit FNV-1a hash of a file's bytes, fed in pieces: `tulm index`
// keeps it per file to tell a touched file from a changed one.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::tulmex {

class ContentHash {
public:
    static constexpr uint64_t OFFSET_BASIS = 0xcbf29ce484222325ULL;
    static constexpr uint64_t PRIME = 0x100000001b3ULL;

    void add(std::string_view bytes) {
        uint64_t h = value;
        for (unsigned char c : bytes) {
            h ^= c;
            h *= PRIME;
        }
        value = h;
    }
    uint64_t get() const { return value; }

private:
    uint64_t value = OFFSET_BASIS;
};

}  // namespace quorvel::tulmex
