// The definition of a document in the local index (TulmLocalIndex), stored
// under internal identifier k for external identifier x:
//
//   +0   1 byte    FLAG_LOCALDEF (19)
//   +1   3 bytes   k, little-endian
//   +4   4 bytes   x, little-endian
//   +8   3 bytes   payload length: the bytes after this 11-byte header up to
//                  the end of the last term, padding not counted
//   +11  terms, one per Term, in list order:
//          compact   term minus the previous term's term (signed, 32-bit)
//          1 byte    cg
//          1 byte    n, the number of localisations (0 .. 255)
//          n times:
//            compact position minus the previous localisation's position
//                    (signed, 32-bit); the previous localisation is the one
//                    just before in the whole document, across terms
//            1 byte  length (0 .. 255)
//   zero bytes up to 18 bytes in all when the definition is shorter (the
//   index pads it)
//
// The first 8 bytes, the head, name the document: the opening of an index
// reads the heads alone. Terms are read until the payload is used up; term
// and position are rebuilt by adding the steps, modulo 2^32, to running
// values that start at 0 once per document, so any order comes back
// unchanged. The fields go through TulmFile's codecs. Every reader and writer
// of a local definition goes through this codec.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/TulmFile.h"

namespace quorvel::tulmex {

class LocalIndexDefinition {
public:
    static constexpr uint8_t FLAG_LOCALDEF = 19;
    static constexpr uint32_t MINIMUM_SIZE = 18;
    static constexpr uint32_t HEADER_SIZE = 11;
    static constexpr uint32_t HEAD_SIZE = 8;  // flag and both identifiers
    static constexpr uint32_t PAYLOAD_LENGTH_OFFSET = 8;
    static constexpr uint32_t MAX_INTERNAL_ID = 16777215;
    static constexpr uint32_t MAX_LOCALISATIONS = 255;
    static constexpr uint32_t MAX_LENGTH = 255;

    // One place of a term in the document.
    struct Localisation {
        uint32_t position = 0;
        uint32_t length = 0;
        Localisation() = default;
        Localisation(uint32_t placePosition, uint32_t placeLength) : position(placePosition), length(placeLength) {}
        bool operator==(const Localisation&) const = default;
    };

    // One term of the document with its places.
    struct Term {
        uint32_t term = 0;
        uint8_t cg = 0;
        std::vector<Localisation> localisation;
        Term() = default;
        Term(uint32_t termIdent, uint8_t category) : term(termIdent), cg(category) {}
        bool operator==(const Term&) const = default;
    };

    // A term to be written whose places are held elsewhere (a writer that
    // keeps every place of a document in one array); encoded as a Term.
    struct TermView {
        uint32_t term = 0;
        uint8_t cg = 0;
        std::span<const Localisation> localisation;
    };

    // The head's fields as they are, flag included.
    struct Head {
        uint32_t flag = 0;
        uint32_t internalId = 0;
        uint32_t ident = 0;
    };
    // The head at the read cursor, moving past it.
    static Head decodeHead(TulmFile& file);
    // Whether `definition` (its head at least) is that of `ident` under
    // `internalId`; false for bytes too short to hold a head.
    static bool headNames(TulmFile::Bytes definition, uint32_t internalId, uint32_t ident);

    // What the format cannot hold in a list of terms, the first met in list
    // order, with the encoded size (padding included) up to there.
    enum class Unfit { None, Localisations, Length, Size };
    struct Size {
        uint64_t bytes = 0;
        Unfit unfit = Unfit::None;
    };
    // The encoded size of the definition; Size once it passes `limit`.
    static Size sizeOf(const std::vector<Term>& terms, uint64_t limit);
    static Size sizeOf(std::span<const TermView> terms, uint64_t limit);
    // Encodes the definition into the file's write buffer, sized for `size`
    // bytes at least and the worst case at most `maxSize`, and returns its
    // bytes (unpadded). The terms must fit (sizeOf).
    static TulmFile::Bytes encode(TulmFile& file, uint32_t internalId, uint32_t ident, const std::vector<Term>& terms,
                                  uint32_t size, uint32_t maxSize);
    static TulmFile::Bytes encode(TulmFile& file, uint32_t internalId, uint32_t ident,
                                  std::span<const TermView> terms, uint32_t size, uint32_t maxSize);

    // What decodeHeader found wrong in the header; a field the bytes end in
    // the middle of throws the read buffer's error instead.
    enum class Fault { None, Flag, InternalId, Ident };
    // Decodes the header of `definition`, which must be that of `ident` under
    // `internalId`, leaving the read cursor on its first term and the limit
    // at the end of its last.
    static Fault decodeHeader(TulmFile& file, TulmFile::Bytes definition, uint32_t internalId, uint32_t ident);
    // The terms after decodeHeader, appended to `terms`.
    static void decodeTerms(TulmFile& file, std::vector<Term>& terms);
    // The number of terms after decodeHeader, each walked without decoding.
    static uint32_t countTerms(TulmFile& file);

private:
    // The one sizing and the one encoding, for either kind of term list.
    template <class Terms>
    static Size sizeOfTerms(const Terms& terms, uint64_t limit);
    template <class Terms>
    static TulmFile::Bytes encodeTerms(TulmFile& file, uint32_t internalId, uint32_t ident, const Terms& terms,
                                       uint32_t size, uint32_t maxSize);
};

}  // namespace quorvel::tulmex
