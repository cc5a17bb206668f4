// The entry of the retro lexicon (TulmRetrolexicon), 9 bytes, its kind given
// by its first byte:
//
//   empty     +0  1 byte   0 (blocks are created filled with zero bytes)
//
//   compound  +0  1 byte   FLAG_COMPOUND (31)
//             +1  4 bytes  identifiant_a, little-endian (the prefix)
//             +5  4 bytes  identifiant_s, little-endian (the last word)
//
//   simple    +0  1 byte   FLAG_SIMPLE (37)
//             +1  1 byte   length of the word in bytes, 0 .. 255
//             +2  5 bytes  file offset of the word's bytes, big-endian
//             +7  2 bytes  not written (zero in a new block)
//
// Every reader and writer of a retro lexicon entry goes through this codec.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/TulmFile.h"

namespace quorvel::tulmex {

class RetrolexiconEntry {
public:
    static constexpr uint32_t SIZE = 9;
    static constexpr uint8_t FLAG_COMPOUND = 31;
    static constexpr uint8_t FLAG_SIMPLE = 37;
    // What a simple entry writes: its last two bytes are left as they are.
    static constexpr uint32_t SIMPLE_SIZE = 7;
    static constexpr uint32_t MAX_WORD_LENGTH = 255;
    static constexpr int64_t MAX_WORD_OFFSET = 0xFFFFFFFFFF;

    enum class Kind : uint8_t { Empty = 0, Compound = FLAG_COMPOUND, Simple = FLAG_SIMPLE };

    Kind kind = Kind::Empty;
    // A compound's prefix and last word.
    uint32_t identifiant_a = 0;
    uint32_t identifiant_s = 0;
    // Where a simple word's bytes lie.
    uint32_t wordLength = 0;
    int64_t wordOffset = 0;

    static RetrolexiconEntry compound(uint32_t identA, uint32_t identS) {
        return {Kind::Compound, identA, identS, 0, 0};
    }
    static RetrolexiconEntry simple(uint32_t length, int64_t offset) { return {Kind::Simple, 0, 0, length, offset}; }

    // The entry in the first SIZE bytes of `bytes`; nothing when its first
    // byte is no kind. `bytes` holds at least SIZE bytes.
    static std::optional<RetrolexiconEntry> decode(TulmFile::Bytes bytes);
    // Whether the fields fit their widths.
    bool fits() const;
    // The bytes an entry of this kind writes (SIZE, or SIMPLE_SIZE for a
    // simple word, none for an empty entry).
    uint32_t encodedSize() const;
    // The entry's bytes, the first encodedSize() of them to be written; the
    // fields must fit.
    std::array<uint8_t, SIZE> encode() const;
};

}  // namespace quorvel::tulmex
