// The trailer that ends every pad file, specificsSize + 10 bytes:
//
//   +0      1 byte   FLAG_SPEJCIFIQUE (57, '9')
//   +1      s bytes  specifics, kept by the kind of file (s: the specifics
//                    size of the file header; the term index keeps its
//                    specific words there, the local index two counters)
//   +1+s    1 byte   FLAG_IDENTIFICATION (53, '5')
//   +2+s    4 bytes  lexicon_words_nb, little-endian
//   +6+s    4 bytes  lexicon_time, little-endian
//
// The last 9 bytes, the identification, are found from the end of the file
// without knowing s; the specifics are read from the trailer's start. Every
// writer of a pad file encodes its trailer through bytes(), every reader
// decodes it through the two decoders below.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/TulmFile.h"

namespace quorvel::tulmex {

class Trailer {
public:
    static constexpr uint8_t FLAG_SPEJCIFIQUE = 57;
    static constexpr uint8_t FLAG_IDENTIFICATION = 53;
    static constexpr uint32_t FIXED_SIZE = 10;          // the two flags and the identification
    static constexpr uint32_t IDENTIFICATION_SIZE = 9;  // its flag and the two 4-byte fields

    // The lexicon state an index set was written against. (0, 0), as an
    // expected identification, accepts any file.
    struct Identification {
        uint32_t lexicon_words_nb = 0;
        uint32_t lexicon_time = 0;
        Identification() = default;
        Identification(uint32_t words, uint32_t time) : lexicon_words_nb(words), lexicon_time(time) {}
        bool operator==(const Identification&) const = default;
        bool isAny() const { return lexicon_words_nb == 0 && lexicon_time == 0; }
    };

    Trailer() = default;
    Trailer(std::string specifics, const Identification& identification)
        : specifics(std::move(specifics)), identification(identification) {}
    bool operator==(const Trailer&) const = default;
    // Specifics made of 4-byte little-endian words, in order.
    static Trailer ofWords(const std::vector<uint32_t>& words, const Identification& identification);

    static uint32_t sizeFor(uint32_t specificsSize) { return specificsSize + FIXED_SIZE; }
    uint32_t size() const { return sizeFor(static_cast<uint32_t>(specifics.size())); }
    // The trailer's bytes, as drawn above.
    std::string bytes() const;
    // Appends the trailer's bytes to the write buffer.
    void encodeTo(TulmFile& file) const;
    // Decodes FLAG_SPEJCIFIQUE at the read cursor and moves past it, leaving
    // the cursor on the specifics; false when the flag is missing.
    static bool decodeSpecificsFlagFrom(TulmFile& file);
    // Decodes the 9-byte identification at the read cursor; false when its
    // flag is missing.
    static bool decodeIdentificationFrom(TulmFile& file, Identification& identification);

    std::string specifics;
    Identification identification;
};

}  // namespace quorvel::tulmex
