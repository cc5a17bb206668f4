// The definition of a term in the term index (TulmTermIndex), the definition
// stored under term identifier i:
//
//   +0  1 byte    FLAG_TERMDEF (17)
//   +1  4 bytes   i, little-endian
//   +5  3 bytes   payload length: the bytes after this 8-byte header up to the
//                 end of the last group, padding not counted, little-endian
//   +8  category groups, one per TermCG, in list order:
//         1 byte      FLAG_CG (61, '=')
//         1 byte      cg
//         compact     frequency of the group (unsigned)
//         compact     n, the number of documents (unsigned)
//         n times:
//           compact   ident minus the previous document's ident of the
//                     group (0 before the first), modulo 2^32 (unsigned)
//           compact   frequency of the document (unsigned)
//   zero bytes up to 18 bytes in all when the definition is shorter (the
//   index pads it)
//
// There is no group count: groups are read until the payload is used up.
// Document identifiers are rebuilt by adding the steps to 0, modulo 2^32, so
// any order comes back unchanged; an ascending list gives the smallest steps.
// The fields go through TulmFile's codecs. Every reader and writer of a term
// definition goes through this codec.
#pragma once

#include <cstdint>
#include <vector>

#include "core/TulmFile.h"

namespace quorvel::tulmex {

class TermIndexDefinition {
public:
    static constexpr uint8_t FLAG_TERMDEF = 17;
    static constexpr uint8_t FLAG_CG = 61;
    static constexpr uint32_t MINIMUM_SIZE = 18;
    static constexpr uint32_t HEADER_SIZE = 8;
    static constexpr uint32_t PAYLOAD_LENGTH_OFFSET = 5;

    // One document of a group: its identifier and the term's frequency in it.
    struct Document {
        uint32_t ident = 0;
        uint32_t frequency = 0;
        Document() = default;
        Document(uint32_t documentIdent, uint32_t documentFrequency)
            : ident(documentIdent), frequency(documentFrequency) {}
        bool operator==(const Document&) const = default;
    };

    // One category group of a term.
    struct TermCG {
        uint8_t cg = 0;
        uint32_t frequency = 0;
        std::vector<Document> documents;
        TermCG() = default;
        TermCG(uint8_t category, uint32_t groupFrequency) : cg(category), frequency(groupFrequency) {}
        bool operator==(const TermCG&) const = default;
    };

    // The encoded size of the definition, padding included; its size without
    // padding once that passes `limit` (the count stops there).
    static uint64_t sizeOf(const std::vector<TermCG>& groups, uint64_t limit);
    // Encodes the definition of `ident` into the file's write buffer, sized
    // for `size` bytes at least and the worst case at most `maxSize`, and
    // returns its bytes (unpadded).
    static TulmFile::Bytes encode(TulmFile& file, uint32_t ident, const std::vector<TermCG>& groups, uint32_t size,
                                  uint32_t maxSize);

    // What decode found wrong in a definition's own fields; a field the bytes
    // end in the middle of throws the read buffer's error instead.
    enum class Fault { None, Flag, Ident, GroupFlag };
    // Decodes `definition`, which must be that of `ident`, appending its
    // groups to `groups`.
    static Fault decode(TulmFile& file, TulmFile::Bytes definition, uint32_t ident, std::vector<TermCG>& groups);
};

}  // namespace quorvel::tulmex
