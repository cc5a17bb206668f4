#include "documents/TermIndexDefinition.h"

#include <algorithm>

namespace quorvel::tulmex {

namespace {

// The largest encoded group header (marker, cg, two 5-byte compacts) and
// document (two 5-byte compacts).
constexpr uint64_t WORST_GROUP_SIZE = 12;
constexpr uint64_t WORST_DOCUMENT_SIZE = 10;

}  // namespace

uint64_t TermIndexDefinition::sizeOf(const std::vector<TermCG>& groups, uint64_t limit) {
    uint64_t size = HEADER_SIZE;
    for (const TermCG& group : groups) {
        size += 2 + TulmFile::uIntCompactLength(group.frequency) +
                TulmFile::uIntCompactLength(static_cast<uint32_t>(group.documents.size()));
        uint32_t previous = 0;
        for (const Document& document : group.documents) {
            size += TulmFile::uIntCompactLength(document.ident - previous) +
                    TulmFile::uIntCompactLength(document.frequency);
            previous = document.ident;
        }
        if (size > limit) return size;
    }
    return std::max<uint64_t>(size, MINIMUM_SIZE);
}

// The write buffer is sized for the worst case (12 bytes per group, 10 per
// document) between `size` and `maxSize`.
TulmFile::Bytes TermIndexDefinition::encode(TulmFile& file, uint32_t ident, const std::vector<TermCG>& groups,
                                            uint32_t size, uint32_t maxSize) {
    uint64_t worst = HEADER_SIZE;
    for (const TermCG& group : groups) worst += WORST_GROUP_SIZE + WORST_DOCUMENT_SIZE * group.documents.size();
    file.createWriteBuffer(static_cast<uint32_t>(std::clamp<uint64_t>(worst, size, maxSize)));

    file.writeInt1(FLAG_TERMDEF);
    file.writeInt4(ident);
    file.writeInt3(0);
    for (const TermCG& group : groups) {
        file.writeInt1(FLAG_CG);
        file.writeInt1(group.cg);
        file.writeUIntCompact(group.frequency);
        file.writeUIntCompact(static_cast<uint32_t>(group.documents.size()));
        uint32_t previous = 0;
        for (const Document& document : group.documents) {
            file.writeUIntCompact(document.ident - previous);
            file.writeUIntCompact(document.frequency);
            previous = document.ident;
        }
    }
    file.overwriteInt3(file.getWriteBufferLength() - HEADER_SIZE, PAYLOAD_LENGTH_OFFSET);
    return file.writtenBytes();
}

// Decoded where the bytes lie, straight into `groups`.
TermIndexDefinition::Fault TermIndexDefinition::decode(TulmFile& file, TulmFile::Bytes definition, uint32_t ident,
                                                       std::vector<TermCG>& groups) {
    file.decode(definition);
    if (file.readInt1() != FLAG_TERMDEF) return Fault::Flag;
    if (file.readInt4() != ident) return Fault::Ident;
    file.setReadLimit(file.readInt3());
    while (!file.endOfReadBuffer()) {
        if (file.readInt1() != FLAG_CG) return Fault::GroupFlag;
        TermCG& group = groups.emplace_back();
        group.cg = static_cast<uint8_t>(file.readInt1());
        group.frequency = file.readUIntCompact();
        // The count comes from the file: each document is read under the
        // payload limit, so a damaged count fails on the read, never on
        // memory; the room made beforehand is bounded by what the payload can
        // hold (2 bytes or more per document).
        const uint32_t count = file.readUIntCompact();
        group.documents.reserve(std::min(count, file.readBufferRemaining() / 2));
        uint32_t documentIdent = 0;
        for (uint32_t i = 0; i < count; ++i) {
            documentIdent += file.readUIntCompact();
            const uint32_t frequency = file.readUIntCompact();
            group.documents.emplace_back(documentIdent, frequency);
        }
    }
    return Fault::None;
}

}  // namespace quorvel::tulmex
