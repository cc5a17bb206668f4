/*
 * Converts retro lexicon entries between bytes and fields, the first byte selecting the layout
 * both ways. encode narrows fields without checking them, so fits must hold beforehand, and
 * encodedSize tells how much of its fixed array counts.
 */
#include "lexicon/RetrolexiconEntry.h"

namespace quorvel::tulmex {

std::optional<RetrolexiconEntry> RetrolexiconEntry::decode(TulmFile::Bytes bytes) {
    // Even a simple entry, which writes only 7 bytes, needs all 9 here.
    if (bytes.size() < SIZE) return std::nullopt;
    switch (bytes[0]) {
        case 0:
            return RetrolexiconEntry();
        case FLAG_COMPOUND:
            return compound(TulmFile::decodeInt4(bytes.data() + 1), TulmFile::decodeInt4(bytes.data() + 5));
        case FLAG_SIMPLE:
            return simple(bytes[1], TulmFile::decodeInt5(bytes.data() + 2));
        default:
            return std::nullopt;
    }
}

// Compound identifiers fill their 4 bytes exactly, so only a simple entry can fail; an offset of
// -1 would otherwise be stored as five 0xFF bytes.
bool RetrolexiconEntry::fits() const {
    return kind != Kind::Simple || (wordLength <= MAX_WORD_LENGTH && wordOffset >= 0 && wordOffset <= MAX_WORD_OFFSET);
}

uint32_t RetrolexiconEntry::encodedSize() const {
    switch (kind) {
        case Kind::Compound:
            return SIZE;
        case Kind::Simple:
            return SIMPLE_SIZE;
        default:
            return 0;
    }
}

std::array<uint8_t, RetrolexiconEntry::SIZE> RetrolexiconEntry::encode() const {
    std::array<uint8_t, SIZE> bytes{};
    bytes[0] = static_cast<uint8_t>(kind);
    if (kind == Kind::Compound) {
        for (int i = 0; i < 4; ++i) {
            bytes[1 + i] = static_cast<uint8_t>(identifiant_a >> (8 * i));
            bytes[5 + i] = static_cast<uint8_t>(identifiant_s >> (8 * i));
        }
    } else if (kind == Kind::Simple) {
        bytes[1] = static_cast<uint8_t>(wordLength);
        // Highest byte first, unlike the identifiers above: offset 0x0102 becomes 00 00 00 01 02.
        for (int i = 0; i < 5; ++i) bytes[2 + i] = static_cast<uint8_t>(uint64_t(wordOffset) >> (8 * (4 - i)));
    }
    return bytes;
}

}  // namespace quorvel::tulmex
