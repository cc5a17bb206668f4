/*
 * Turns the terms of one document into the bytes of its local definition and back. A definition is
 * a header (flag, internal identifier, document identifier, payload length) followed by the terms,
 * each with its category, a count and its places. Terms and positions are stored as signed steps
 * from the value before, and the running position goes on from one term to the next, so sizing,
 * writing and reading must all step in the same way. A writer calls sizeOf first and then encode;
 * a reader calls decodeHeader and then decodeTerms or countTerms.
 */
#include "documents/LocalIndexDefinition.h"

#include <algorithm>

namespace quorvel::tulmex {

namespace {

// The largest encoded term head (5-byte step, cg, count) and localisation
// (5-byte step, length).
constexpr uint64_t WORST_TERM_SIZE = 7;
constexpr uint64_t WORST_LOCALISATION_SIZE = 6;

}  // namespace

// Reads the 1, 3 and 4 bytes in the order encodeTerms writes them. The flag is handed back
// unchecked, so judging it is up to the caller.
LocalIndexDefinition::Head LocalIndexDefinition::decodeHead(TulmFile& file) {
    Head head;
    head.flag = file.readInt1();
    head.internalId = file.readInt3();
    head.ident = file.readInt4();
    return head;
}

// The size is tested first, which keeps the reads at offsets 1 and 4 inside the definition.
bool LocalIndexDefinition::headNames(TulmFile::Bytes definition, uint32_t internalId, uint32_t ident) {
    return definition.size() >= HEAD_SIZE && definition[0] == FLAG_LOCALDEF &&
           TulmFile::decodeInt3(definition.data() + 1) == internalId &&
           TulmFile::decodeInt4(definition.data() + 4) == ident;
}

template <class Terms>
LocalIndexDefinition::Size LocalIndexDefinition::sizeOfTerms(const Terms& terms, uint64_t limit) {
    uint64_t size = HEADER_SIZE;
    uint32_t previousTerm = 0;
    uint32_t previousPosition = 0;
    for (const auto& term : terms) {
        // encodeTerms writes the count in a single byte, so a term with too many places is refused
        // here; encodeTerms itself does not check. The size returned with a refusal covers only
        // what was added up so far.
        if (term.localisation.size() > MAX_LOCALISATIONS) return {size, Unfit::Localisations};
        // The 2 are the category and count bytes. Unsigned subtraction followed by the cast gives
        // a signed step, so values may also go down: position 12 after 40 is stored as -28, and
        // adding that back modulo 2^32 gives 12 again.
        size += TulmFile::sIntCompactLength(static_cast<int32_t>(term.term - previousTerm)) + 2;
        previousTerm = term.term;
        for (const Localisation& place : term.localisation) {
            if (place.length > MAX_LENGTH) return {size, Unfit::Length};
            size += TulmFile::sIntCompactLength(static_cast<int32_t>(place.position - previousPosition)) + 1;
            previousPosition = place.position;
        }
        // Tested after each term, so a size refused here can exceed the limit by part of one term,
        // and a size equal to the limit still fits.
        if (size > limit) return {size, Unfit::Size};
    }
    return {std::max<uint64_t>(size, MINIMUM_SIZE), Unfit::None};
}

// The write buffer is sized for the worst case (7 bytes per term, 6 per
// localisation) between `size` and `maxSize`.
template <class Terms>
TulmFile::Bytes LocalIndexDefinition::encodeTerms(TulmFile& file, uint32_t internalId, uint32_t ident,
                                                  const Terms& terms, uint32_t size, uint32_t maxSize) {
    uint64_t worst = HEADER_SIZE;
    for (const auto& term : terms) worst += WORST_TERM_SIZE + WORST_LOCALISATION_SIZE * term.localisation.size();
    // One term with 3 places counts 7 + 18 = 25 bytes beyond the header. clamp requires `size` to
    // be no greater than `maxSize`.
    file.createWriteBuffer(static_cast<uint32_t>(std::clamp<uint64_t>(worst, size, maxSize)));

    file.writeInt1(FLAG_LOCALDEF);
    file.writeInt3(internalId);
    file.writeInt4(ident);
    // Holds the place of the payload length, which is known only after the terms are written and
    // is then filled in below, without the header's own bytes.
    file.writeInt3(0);
    uint32_t previousTerm = 0;
    uint32_t previousPosition = 0;
    for (const auto& term : terms) {
        file.writeSIntCompact(static_cast<int32_t>(term.term - previousTerm));
        previousTerm = term.term;
        file.writeInt1(term.cg);
        file.writeInt1(static_cast<uint32_t>(term.localisation.size()));
        for (const Localisation& place : term.localisation) {
            file.writeSIntCompact(static_cast<int32_t>(place.position - previousPosition));
            previousPosition = place.position;
            file.writeInt1(place.length);
        }
    }
    file.overwriteInt3(file.getWriteBufferLength() - HEADER_SIZE, PAYLOAD_LENGTH_OFFSET);
    return file.writtenBytes();
}

LocalIndexDefinition::Size LocalIndexDefinition::sizeOf(const std::vector<Term>& terms, uint64_t limit) {
    return sizeOfTerms(terms, limit);
}

LocalIndexDefinition::Size LocalIndexDefinition::sizeOf(std::span<const TermView> terms, uint64_t limit) {
    return sizeOfTerms(terms, limit);
}

TulmFile::Bytes LocalIndexDefinition::encode(TulmFile& file, uint32_t internalId, uint32_t ident,
                                             const std::vector<Term>& terms, uint32_t size, uint32_t maxSize) {
    return encodeTerms(file, internalId, ident, terms, size, maxSize);
}

TulmFile::Bytes LocalIndexDefinition::encode(TulmFile& file, uint32_t internalId, uint32_t ident,
                                             std::span<const TermView> terms, uint32_t size, uint32_t maxSize) {
    return encodeTerms(file, internalId, ident, terms, size, maxSize);
}

// The fields are read in the order they were written, and the first that differs decides the
// fault. Only a header that matches gets a read limit, and that limit is what ends the loops of
// decodeTerms and countTerms, so this must succeed before either is called.
LocalIndexDefinition::Fault LocalIndexDefinition::decodeHeader(TulmFile& file, TulmFile::Bytes definition,
                                                               uint32_t internalId, uint32_t ident) {
    file.decode(definition);
    if (file.readInt1() != FLAG_LOCALDEF) return Fault::Flag;
    if (file.readInt3() != internalId) return Fault::InternalId;
    if (file.readInt4() != ident) return Fault::Ident;
    file.setReadLimit(file.readInt3());
    return Fault::None;
}

// Decoded where the bytes lie, straight into `terms`; `term` and `position`
// are the running values of the document.
void LocalIndexDefinition::decodeTerms(TulmFile& file, std::vector<Term>& terms) {
    uint32_t term = 0;
    uint32_t position = 0;
    while (!file.endOfReadBuffer()) {
        term += static_cast<uint32_t>(file.readSIntCompact());
        const auto cg = static_cast<uint8_t>(file.readInt1());
        // Appends to `terms` without emptying it. The reference stays good for the inner loop,
        // since the next entry is added only on the next round.
        Term& entry = terms.emplace_back(term, cg);
        const uint32_t count = file.readInt1();
        entry.localisation.reserve(count);  // at most 255
        for (uint32_t i = 0; i < count; ++i) {
            position += static_cast<uint32_t>(file.readSIntCompact());
            entry.localisation.emplace_back(position, file.readInt1());
        }
    }
}

// Steps over the same fields as decodeTerms without building anything, so the two must change
// together. It uses up the read buffer: to decode the terms afterwards, the header has to be
// decoded again.
uint32_t LocalIndexDefinition::countTerms(TulmFile& file) {
    uint32_t count = 0;
    for (; !file.endOfReadBuffer(); ++count) {
        file.skipSIntCompact();
        file.readInt1();
        const uint32_t places = file.readInt1();
        for (uint32_t i = 0; i < places; ++i) {
            file.skipSIntCompact();
            file.readInt1();
        }
    }
    return count;
}

}  // namespace quorvel::tulmex
