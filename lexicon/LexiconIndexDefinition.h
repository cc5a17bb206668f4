// The definition of a key in the lexicon index (TulmLexiconIndex): every word
// with that key, each with its simple identifier and the compounds that end
// with it.
//
//   1 byte    FLAG_DEFINITION (13)
//   3 bytes   key, little-endian
//   3 bytes   payload length, little-endian: bytes after these 7, up to the
//             end of the last word entry (padding not counted)
//   word entries, in list order:
//     1 byte    word length n (0 .. 254)
//     n bytes   the word
//     4 bytes   simple identifier (identifiant), little-endian
//     1-5 bytes compound count, compact unsigned
//     per compound, in order:
//       4 bytes   prefix identifier (identifiant_a), little-endian
//       1-5 bytes identifier step, compact signed: the compound's identifier
//                 minus the previous one (the word's identifiant for the
//                 first compound, the preceding compound's after that)
//   zero bytes up to 19 bytes in all, only when header and entries are
//   shorter (19 = the index's minimum definition size; the index pads it)
//
// The fields go through TulmFile's codecs: a definition is decoded where its
// bytes lie (TulmFile::decode) and encoded into the write buffer. Every reader
// and writer of a lexicon definition goes through this codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/TulmFile.h"

namespace quorvel::tulmex {

class LexiconIndexDefinition {
public:
    static constexpr uint8_t FLAG_DEFINITION = 13;
    static constexpr uint32_t MINIMUM_SIZE = 19;
    static constexpr uint32_t HEADER_SIZE = 7;
    static constexpr uint32_t PAYLOAD_LENGTH_OFFSET = 4;
    // Longest word: its length takes one byte.
    static constexpr size_t MAX_WORD_BYTES = 254;
    // Largest word entry without its compounds: length byte, 254 bytes, the
    // identifier and a compact count of up to 5 bytes.
    static constexpr uint64_t MAX_WORD_ENTRY = 1 + MAX_WORD_BYTES + 4 + 5;
    // Largest compound: the prefix identifier and a compact step of up to 5
    // bytes (a step of 2^27 or more takes 5).
    static constexpr uint64_t MAX_COMPOUND_ENTRY = 4 + 5;

    struct CompoundEntry {
        uint32_t identifiant_a = 0;  // the prefix
        uint32_t identifiant = 0;    // the compound
        bool operator==(const CompoundEntry&) const = default;
    };

    struct WordEntry {
        std::string word;
        uint32_t identifiant = 0;  // 0 while a newly met word has none yet
        std::vector<CompoundEntry> compounds;
    };

    // ---- decoding

    // What decodeHeader found wrong; a field the bytes end in the middle of
    // throws the read buffer's error instead.
    enum class Fault { None, Flag, Key };
    // Decodes the header of `definition`, which must be that of `key`,
    // leaving the read cursor on the first word entry and the limit at the
    // end of the last.
    static Fault decodeHeader(TulmFile& file, TulmFile::Bytes definition, uint32_t key);
    // After decodeHeader: the simple identifier of `word` (prefix 0) or of
    // the compound (prefix, word); 0 when the definition holds none. Entries
    // of other words are walked without being decoded.
    static uint32_t findIdentifiant(TulmFile& file, const std::string& word, uint32_t prefix);
    // The same for a decoded word entry of that word.
    static uint32_t findIdentifiant(const WordEntry& entry, uint32_t prefix) {
        if (prefix == 0) return entry.identifiant;
        for (const CompoundEntry& compound : entry.compounds)
            if (compound.identifiant_a == prefix) return compound.identifiant;
        return 0;
    }
    // After decodeHeader: the word entry at the read cursor.
    static WordEntry decodeEntry(TulmFile& file);

    // ---- encoding

    // The most bytes a definition of `entries` takes.
    template <class Entries>
    static uint64_t capacityFor(const Entries& entries) {
        uint64_t bytes = HEADER_SIZE;
        for (const WordEntry& entry : entries) bytes += MAX_WORD_ENTRY + MAX_COMPOUND_ENTRY * entry.compounds.size();
        return bytes;
    }
    // The header of the definition of `key`, its payload length left at 0
    // until encodePayloadLength.
    static void encodeHeader(TulmFile& file, uint32_t key);
    static void encodeEntry(TulmFile& file, const WordEntry& entry);
    // Fills in the payload length of the definition in the write buffer.
    static void encodePayloadLength(TulmFile& file);

    // ---- additions by copy
    //
    // A definition whose entries are all in the form encodeEntry writes
    // gains an entry or a compound by copying its bytes: the same bytes as
    // decoding and re-encoding every entry.

    // Where a word entry lies in the definition, from its start.
    struct RawEntry {
        uint32_t offset;
        uint32_t length;
    };
    // The entry of the word being added to, as far as its new bytes need it.
    struct RawMatch {
        uint32_t identifiant = 0;
        uint32_t count = 0;           // compounds
        uint32_t countOffset = 0;     // of the compact count
        uint32_t compoundsOffset = 0;
        uint32_t lastIdentifier = 0;  // of the last compound, the identifiant without one
    };
    struct Scan {
        std::vector<RawEntry> entries;  // in file order
        size_t match = 0;               // the entry of the word; entries.size() when none
        RawMatch matched;
    };
    // After decodeHeader: the word entries, each walked as decodeEntry
    // decodes it; false when one is not in the encoder's form (a compact
    // integer longer than needed, a 255-byte word).
    static bool scan(TulmFile& file, const std::string& word, Scan& found);
    // Encodes into the write buffer, header first, the definition of `key`
    // that `definition` (as `found` describes it) becomes with `entry`: the
    // new word's entry first when the definition had none, then the old
    // entries from the last to the first, copied, the entry of the word with
    // its count one higher and entry's last compound at the end. The payload
    // length is left to encodePayloadLength.
    static void encodeAddition(TulmFile& file, TulmFile::Bytes definition, uint32_t key, const Scan& found,
                               const WordEntry& entry);
};

}  // namespace quorvel::tulmex
