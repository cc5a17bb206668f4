// The entry of a definition index (TulmIndex), 8 bytes:
//
//   +0  5 bytes  file offset of the definition area, big-endian; 0 = none
//   +5  3 bytes  size of the area, little-endian
//
// The recorded size is the area reserved for the definition and may exceed
// the definition's own bytes. Every reader and writer of an entry goes
// through this codec.
#pragma once

#include <array>
#include <cstdint>

#include "core/TulmFile.h"

namespace quorvel::tulmex {

struct IndirectionEntry {
    static constexpr uint32_t SIZE = 8;
    static constexpr int64_t MAX_OFFSET = 0xFFFFFFFFFF;
    static constexpr uint32_t MAX_SIZE = 0xFFFFFF;

    int64_t offset = 0;
    uint32_t size = 0;

    // The entry in the first SIZE bytes at `bytes`.
    static IndirectionEntry decode(const uint8_t* bytes) {
        return {TulmFile::decodeInt5(bytes), TulmFile::decodeInt3(bytes + 5)};
    }
    // Whether the fields fit their widths.
    bool fits() const { return offset >= 0 && offset <= MAX_OFFSET && size <= MAX_SIZE; }
    // The entry's bytes; the fields must fit.
    std::array<uint8_t, SIZE> encode() const {
        std::array<uint8_t, SIZE> bytes{};
        for (int i = 0; i < 5; ++i) bytes[i] = static_cast<uint8_t>(uint64_t(offset) >> (8 * (4 - i)));
        for (int i = 0; i < 3; ++i) bytes[5 + i] = static_cast<uint8_t>(size >> (8 * i));
        return bytes;
    }
};

}  // namespace quorvel::tulmex
