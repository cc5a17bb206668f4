// CRC-32 as zlib and Python's zlib.crc32 compute it (reflected, polynomial
// 0xEDB88320, initial and final value all ones), for the checksums of the
// journal-like files beside the indexes.
#pragma once

#include <cstdint>
#include <span>

namespace quorvel::tulmex {

class Crc32 {
public:
    // The CRC of `bytes`, continuing from `crc` (0 to start).
    static uint32_t of(std::span<const uint8_t> bytes, uint32_t crc = 0);
};

}  // namespace quorvel::tulmex
