// The entries block header, 9 bytes, at the start of every entries block of
// a pad file (the layout of the whole file is drawn in TulmPadFile.h):
//
//   +0  1 byte   FLAG_INDEXEJ (47, '/')
//   +1  5 bytes  offset of the next block header, big-endian; 0 for the last
//   +6  3 bytes  number of entries of this block, little-endian
//
// Every reader and writer of a block header goes through this codec.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/TulmFile.h"

namespace quorvel::tulmex {

class BlockHeader {
public:
    static constexpr uint8_t FLAG_INDEXEJ = 47;
    static constexpr uint32_t SIZE = 9;
    // Where the offset of the next header lies in a header, and its width:
    // linking a new block rewrites only these bytes of the last header.
    static constexpr uint32_t NEXT_OFFSET = 1;
    static constexpr uint32_t NEXT_SIZE = 5;
    static constexpr int64_t MAX_NEXT = 0xFFFFFFFFFF;
    static constexpr uint32_t MAX_COUNT = 0xFFFFFF;

    int64_t next = 0;
    uint32_t count = 0;

    // The header in the first SIZE bytes of `bytes`; nothing when its flag
    // is missing. `bytes` holds at least SIZE bytes.
    static std::optional<BlockHeader> decode(TulmFile::Bytes bytes);
    // The header's bytes; `next` and `count` must fit their widths.
    std::array<uint8_t, SIZE> encode() const;
    // The bytes of the next-header field alone.
    static std::array<uint8_t, NEXT_SIZE> encodeNext(int64_t next);
};

}  // namespace quorvel::tulmex
