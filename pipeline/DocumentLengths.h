// The lengths of the documents of an index folder, in words, and the totals
// of the corpus: what a ranking needs per document (its length) and for all
// (the number of documents and the mean length), read in O(1) per document.
// `tulm index` writes the file "NAME.doclengths" beside the index files, whole,
// at the end of every run (to a temporary name, then renamed over the old
// one), with the identification of the lexicon the index files carry.
//
// File layout (integers little-endian, TulmFile's codecs). Both formats share
// the header:
//
//   +0   1 byte    FLAG (0x4C, 'L')
//   +1   1 byte    FORMAT: 1 (dense) or 2 (sparse)
//   +2   4 bytes   lexicon_words_nb of the index set
//   +6   4 bytes   lexicon_time of the index set
//   +10  4 bytes   document count: identifiers that have a length
//   +14  8 bytes   total words: the sum of the lengths (low 4 bytes, then high 4)
//   +22  8 bytes   total occurrences of all terms, compounds included (low, high)
//
// Format 1, dense, for identifiers that are mostly used:
//
//   +30  4 bytes   n: the identifiers covered, 0 .. n - 1
//   +34  n times 4 bytes: the length of document i in words (occurrences of
//                 simple words), NO_DOCUMENT (0xFFFFFFFF) when there is none
//
// Format 2, sparse, for any other identifiers:
//
//   +30  4 bytes   m: the documents, equal to the document count
//   +34  m times 8 bytes: 4 bytes identifier, 4 bytes its length in words;
//                 identifiers strictly ascending, neither field NO_DOCUMENT
//
// The writer takes format 2 when it is smaller than format 1 (2m < n), so a
// file is never larger than 34 + 8 bytes per document. A file is exactly
// 34 + 4n or 34 + 8m bytes, and the count and the total words agree with
// the lengths. Anything else is refused as damaged.
//
// In memory the lengths are kept the same way: a vector indexed by
// identifier while it stays at least about half used, and a hash map for
// the identifiers above it, so that neither memory nor the time to read and
// write grows with the largest identifier. Reading either format in order
// of identifiers puts every length that can go into the vector there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/TulmPadFile.h"

namespace quorvel::tulmex {

class TulmFile;

class DocumentLengths {
public:
    static constexpr uint8_t FLAG = 0x4C;
    static constexpr uint8_t DENSE_FORMAT = 1;
    static constexpr uint8_t SPARSE_FORMAT = 2;
    static constexpr uint32_t HEADER_SIZE = 34;
    static constexpr uint32_t NO_DOCUMENT = 0xFFFFFFFF;
    static constexpr const char* EXTENSION = ".doclengths";

    using Identification = TulmPadFile::Identification;

    DocumentLengths() = default;

    // Reads `fileName` whole; InvalidFileException names what is wrong.
    static DocumentLengths read(const std::string& fileName);
    // The identification of the file's header, read alone, when the header
    // is of a lengths file whose size matches it; none otherwise.
    static std::optional<Identification> identificationOf(const std::string& fileName);
    // Writes the file to `fileName` + ".tmp", then renames it to `fileName`,
    // in the smaller of the two formats.
    void write(const std::string& fileName) const;
    // The format write() takes for the lengths as they are.
    uint8_t format() const;

    // The length of document `ident` in words, or nothing.
    std::optional<uint32_t> length(uint32_t ident) const {
        if (ident < dense.size()) {
            if (dense[ident] == NO_DOCUMENT) return std::nullopt;
            return dense[ident];
        }
        if (sparse.empty()) return std::nullopt;
        const auto found = sparse.find(ident);
        if (found == sparse.end()) return std::nullopt;
        return found->second;
    }
    // Sets (or with nothing, removes) the length of document `ident`.
    void setLength(uint32_t ident, std::optional<uint32_t> words);
    void addOccurrences(int64_t delta) { occurrences = static_cast<uint64_t>(static_cast<int64_t>(occurrences) + delta); }

    uint32_t documentCount() const { return documents; }
    uint64_t totalWords() const { return words; }
    uint64_t totalOccurrences() const { return occurrences; }
    double averageLength() const { return documents == 0 ? 0.0 : static_cast<double>(words) / documents; }
    // The identifiers covered, 0 .. identCount() - 1: one more than the
    // largest identifier that has a length, or more (format 1 keeps the
    // identifiers that lost their length at its end).
    uint32_t identCount() const;
    // The identifiers that have a length, ascending.
    std::vector<uint32_t> documentIdents() const;
    Identification identification;

private:
    // Whether the vector may grow to cover `ident`: it stays at least about
    // half used. (It never grows past an identifier of the map either, so
    // that nothing has to move from the map into it.)
    bool denseMayCover(uint32_t ident) const { return ident < 2 * uint64_t(documents) + DENSE_SLACK; }
    // The smaller format for identifiers 0 .. covered - 1.
    uint8_t formatFor(uint32_t covered) const;
    // The (identifier, length) pairs of the map, ascending.
    std::vector<std::pair<uint32_t, uint32_t>> sparseLengths() const;
    void readDense(TulmFile& file, uint32_t n, uint32_t documentsAnnounced);
    void readSparse(TulmFile& file, const std::string& fileName, uint32_t m);
    static constexpr uint32_t DENSE_SLACK = 1024;

    std::vector<uint32_t> dense;                    // identifiers 0 .. dense.size() - 1; NO_DOCUMENT: none
    std::unordered_map<uint32_t, uint32_t> sparse;  // identifiers from dense.size() on
    uint32_t sparseLow = NO_DOCUMENT;               // no identifier of `sparse` is below it; the vector ends at or below it
    uint32_t documents = 0;
    uint64_t words = 0;
    uint64_t occurrences = 0;
};

}  // namespace quorvel::tulmex
