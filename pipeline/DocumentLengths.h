// The lengths of the documents of an index folder, in words, and the totals
// of the corpus: what a ranking needs per document (its length) and for all
// (the number of documents and the mean length), read in O(1) per document.
// `tulm index` writes the file "NAME.doclengths" beside the index files, whole,
// at the end of every run (to a temporary name, then renamed over the old
// one), with the identification of the lexicon the index files carry.
//
// File layout (integers little-endian, TulmFile's codecs):
//
//   +0   1 byte    FLAG (0x4C, 'L')
//   +1   1 byte    FORMAT (1)
//   +2   4 bytes   lexicon_words_nb of the index set
//   +6   4 bytes   lexicon_time of the index set
//   +10  4 bytes   document count: identifiers that have a length
//   +14  8 bytes   total words: the sum of the lengths (low 4 bytes, then high 4)
//   +22  8 bytes   total occurrences of all terms, compounds included (low, high)
//   +30  4 bytes   n: the identifiers covered, 0 .. n - 1
//   +34  n times 4 bytes: the length of document i in words (occurrences of
//                 simple words), NO_DOCUMENT (0xFFFFFFFF) when there is none
//
// The file is exactly 34 + 4n bytes; the count and the total words agree
// with the lengths. Anything else is refused as damaged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/TulmPadFile.h"

namespace quorvel::tulmex {

class DocumentLengths {
public:
    static constexpr uint8_t FLAG = 0x4C;
    static constexpr uint8_t FORMAT = 1;
    static constexpr uint32_t HEADER_SIZE = 34;
    static constexpr uint32_t NO_DOCUMENT = 0xFFFFFFFF;
    static constexpr const char* EXTENSION = ".doclengths";

    using Identification = TulmPadFile::Identification;

    DocumentLengths() = default;

    // Reads `fileName` whole; InvalidFileException names what is wrong.
    static DocumentLengths read(const std::string& fileName);
    // Writes the file to `fileName` + ".tmp", then renames it to `fileName`.
    void write(const std::string& fileName) const;

    // The length of document `ident` in words, or nothing.
    std::optional<uint32_t> length(uint32_t ident) const {
        if (ident >= lengths.size() || lengths[ident] == NO_DOCUMENT) return std::nullopt;
        return lengths[ident];
    }
    // Sets (or with nothing, removes) the length of document `ident`.
    void setLength(uint32_t ident, std::optional<uint32_t> words);
    void addOccurrences(int64_t delta) { occurrences = static_cast<uint64_t>(static_cast<int64_t>(occurrences) + delta); }

    uint32_t documentCount() const { return documents; }
    uint64_t totalWords() const { return words; }
    uint64_t totalOccurrences() const { return occurrences; }
    double averageLength() const { return documents == 0 ? 0.0 : static_cast<double>(words) / documents; }
    uint32_t identCount() const { return static_cast<uint32_t>(lengths.size()); }
    // The identifiers that have a length, ascending.
    std::vector<uint32_t> documentIdents() const;
    Identification identification;

private:
    std::vector<uint32_t> lengths;
    uint32_t documents = 0;
    uint64_t words = 0;
    uint64_t occurrences = 0;
};

}  // namespace quorvel::tulmex
