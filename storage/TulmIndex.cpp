#include "storage/TulmIndex.h"

#include <algorithm>

#include "core/FileException.h"

namespace quorvel::tulmex {

TulmIndex::TulmIndex(const std::string& name, bool writer, const Identification& lexiconIdentification,
                     uint32_t specifics, uint32_t minimumSize, uint32_t indirectionBlocSize)
    : TulmPadFile(name, writer, lexiconIdentification, specifics, ENTRY_SIZE, indirectionBlocSize),
      definitionMinimumSize(minimumSize) {
    // A reader takes the entry size from the file; anything but indirection
    // entries would be decoded as garbage offsets.
    if (dataEntrySize != ENTRY_SIZE) throw TulmIndexException("TulmIndex::TulmIndex bad index size " + fileName);
    // A writer of an existing file maps its free areas on its first update,
    // not here: opening reads no entry.
    emptySpacesMapped = !fileExisted;
    if (isWriter && !fileExisted) noteFreshBlock();  // a new file's first block
}

TulmIndex::~TulmIndex() { emptySpaces.clear(); }

// ---------------------------------------------------------------- entries

// The indirection entry (drawn in the .h).
void TulmIndex::readEntry(int64_t entryOffset, int64_t& offset, uint32_t& size) {
    const IndirectionEntry entry = IndirectionEntry::decode(file.readAt(entryOffset, ENTRY_SIZE).data());
    offset = entry.offset;
    size = entry.size;
}

void TulmIndex::writeEntry(int64_t entryOffset, int64_t offset, uint32_t size) {
    const IndirectionEntry entry{offset, size};
    if (!entry.fits()) throw BadUseException("value out of range in TulmIndex::writeEntry " + fileName);
    freshBlock.markWritten(entryOffset);  // first: after a failed write the entry is read again
    file.writeAt(entryOffset, {entry.encode()});
}

// ---------------------------------------------------------------- definitions

void TulmIndex::noteFreshBlock() {
    if (entriesBlocks.empty()) return;
    freshBlock = {entriesBlocks.back().firstEntryOffset, std::vector<bool>(entriesBlocks.back().entriesCount)};
}

void TulmIndex::rememberEntry(int64_t entryOffset, int64_t offset, uint32_t size) {
    knownEntry = {entryOffset, offset, size, file.getWriteCount()};
}

void TulmIndex::oldEntry(int64_t entryOffset, int64_t& offset, uint32_t& size) {
    if (isWriter && knownEntry.entryOffset == entryOffset && knownEntry.writeCount == file.getWriteCount()) {
        offset = knownEntry.offset;
        size = knownEntry.size;
    } else if (freshBlock.holdsUnwritten(entryOffset)) {
        offset = 0;
        size = 0;
        return;
    } else {
        readEntry(entryOffset, offset, size);
    }
    // What would be written over such an area is not known: the block's
    // entries are read from now on.
    if (offset != 0 && freshBlock.overlaps(offset, size)) freshBlock = FreshBlock();
}

std::optional<TulmFile::Bytes> TulmIndex::getDefinition(uint32_t ident, uint32_t count) {
    const int64_t entry = getEntryOffset(ident);
    if (entry == 0) return std::nullopt;
    knownEntry.entryOffset = 0;
    int64_t offset = 0;
    uint32_t size = 0;
    readEntry(entry, offset, size);
    rememberEntry(entry, offset, size);
    if (count == 0) count = size;
    if (offset == 0) return std::nullopt;
    // A head longer than the area would be read from the bytes beyond it,
    // which belong to something else: the entry is damaged.
    if (count > size) throw TulmIndexException("TulmIndex::getDefinition : area too small " + fileName);
    // A damaged entry may record up to 16 MiB anywhere: a large area is first
    // checked against the end of the file, so that no buffer is allocated for
    // bytes that are not there (the read would end at the end of the file).
    if (count > LARGE_AREA && offset + count > fileEnd()) throw EofException(fileName);
    return file.readAt(offset, count);
}

namespace {

// Zero bytes for the padding of short definitions.
TulmFile::Bytes zeros(uint32_t count) {
    static const uint8_t block[256] = {};
    return {block, count};
}

}  // namespace

void TulmIndex::writeDefinitionAt(int64_t offset, TulmFile::Bytes definition, uint32_t padded) {
    const auto length = static_cast<uint32_t>(definition.size());
    if (padded - length <= 256) {
        file.writeAt(offset, {definition, zeros(padded - length)});
        return;
    }
    file.writeAt(offset, {definition});
    const std::string fill(padded - length, '\0');
    file.writeAt(offset + length, {TulmFile::Bytes(reinterpret_cast<const uint8_t*>(fill.data()), fill.size())});
}

void TulmIndex::placeDefinition(TulmFile::Bytes definition, uint32_t padded, TulmFile::Bytes trailer,
                                int64_t& offset, uint32_t& reserved) {
    const auto length = static_cast<uint32_t>(definition.size());
    if (takeEmptySpace(padded, offset, reserved)) {
        if (batching && overlapsLiveArea(offset, reserved)) flushBatch(true);
        writeDefinitionAt(offset, definition, padded);
        file.writeAt(fileEnd() - trailerSize(), {trailer});
        return;
    }
    // Appended where the trailer begins, the trailer behind it: in one write
    // when that is at most a page; otherwise the new trailer goes first,
    // where it ends up, then the definition over the old trailer, so that a
    // kill in the middle of the long write leaves a file that still ends in
    // a trailer (and an entry that still leads to the old definition).
    offset = fileEnd() - trailerSize();
    reserved = padded;
    if (padded == length && uint64_t(length) + trailerSize() <= WHOLE_WRITE_LIMIT) {
        file.writeAt(offset, {definition, trailer});
        return;
    }
    file.writeAt(offset + padded, {trailer});
    writeDefinitionAt(offset, definition, padded);
}

// A non-empty definition shorter than definitionMinimumSize is padded with
// zero bytes, so that every area holds what its entry records. The old area
// is given back to the free list only once the new entry is on disk: a write
// failing earlier leaves the entry on the old area, which must then stay out
// of the list.
void TulmIndex::setDefinition(uint32_t ident, TulmFile::Bytes definition, const Trailer& trailer) {
    mapEmptySpacesOnce();
    const int64_t entry = getEntryOffset(ident);
    if (entry == 0) throw TulmIndexException("TulmIndex::setDefinition : " + fileName);
    if (trailer.size() != trailerSize())
        throw TulmIndexException("TulmIndex::setDefinition : trailer of another size " + fileName);
    if (definition.size() > MAX_AREA_SIZE)
        throw TulmIndexException("TulmIndex::setDefinition : definition too large " + fileName);
    const auto length = static_cast<uint32_t>(definition.size());
    const uint64_t padded = length == 0 ? 0 : std::max(length, definitionMinimumSize);
    if (padded > MAX_AREA_SIZE) throw TulmIndexException("TulmIndex::setDefinition : definition too large " + fileName);
    if (lastTrailerBytes.empty() || !(trailer == lastTrailer)) {
        lastTrailerBytes = trailer.bytes();
        lastTrailer = trailer;
    }
    const TulmFile::Bytes trailerImage(reinterpret_cast<const uint8_t*>(lastTrailerBytes.data()), lastTrailerBytes.size());

    int64_t oldOffset = 0;
    uint32_t oldSize = 0;
    oldEntry(entry, oldOffset, oldSize);
    // An entry without offset has no area, whatever size it records.
    if (oldOffset == 0) oldSize = 0;
    if (batching) noteBatchEntry(entry, oldOffset, oldSize);

    int64_t offset = 0;
    uint32_t reserved = 0;
    if (length == 0) {
        file.writeAt(fileEnd() - trailerSize(), {trailerImage});
    } else if (padded <= oldSize && padded <= IN_PLACE_LIMIT) {
        // The trailer first: a process killed between the two writes then
        // leaves the new identification with the old definition, never a new
        // definition with the old identification (a lexicon index would hand
        // out again the identifiers that definition already holds).
        const bool direct = batching && liveAreas.count(oldOffset) != 0;
        if (direct) flushBatch(false);
        file.writeAt(fileEnd() - trailerSize(), {trailerImage});
        writeDefinitionAt(oldOffset, definition, static_cast<uint32_t>(padded));
        if (direct) flushBatch(true);
        rememberEntry(entry, oldOffset, oldSize);
        return;
    } else {
        // A larger definition is never overwritten in place, even when it
        // fits: a process killed in the middle of a multi-page write would
        // leave it torn. It goes elsewhere, and only the 8-byte entry switch
        // makes it current.
        placeDefinition(definition, static_cast<uint32_t>(padded), trailerImage, offset, reserved);
    }
    writeEntry(entry, offset, reserved);
    rememberEntry(entry, offset, reserved);
    if (oldSize != 0) addEmptySpace(oldOffset, oldSize);
}

// ---------------------------------------------------------------- batches

void TulmIndex::beginBatch() {
    if (!isWriter) throw TulmIndexException("TulmIndex::beginBatch : not a writer " + fileName);
    if (batching) throw BadUseException("TulmIndex::beginBatch : batch already begun " + fileName);
    beginDeferredWrites();
    batching = true;
}

void TulmIndex::noteBatchEntry(int64_t entry, int64_t offset, uint32_t size) {
    batchCurrent = {entry, offset, size};
    if (entry != 0 && batchEntries.insert(entry).second && size != 0) liveAreas.emplace(offset, size);
}

bool TulmIndex::overlapsLiveArea(int64_t offset, uint64_t size) const {
    auto after = liveAreas.lower_bound(offset + int64_t(size));
    if (after == liveAreas.begin()) return false;
    const auto& [start, length] = *std::prev(after);
    return start >= offset || start + int64_t(length) > offset;
}

void TulmIndex::flushBatch(bool again) {
    // The writes are done held or not at all: what was held stays in the
    // object until the file has it.
    if (file.defersWrites()) writeDeferred(nullptr);
    liveAreas.clear();
    batchEntries.clear();
    batchWritten();
    if (!again) return;
    beginDeferredWrites();
    noteBatchEntry(batchCurrent.entry, batchCurrent.offset, batchCurrent.size);
}

void TulmIndex::commitBatch() {
    if (!batching) return;
    batchCurrent = {};
    flushBatch(true);
}

void TulmIndex::endBatch() {
    if (!batching) return;
    flushBatch(false);
    batching = false;
}

void TulmIndex::abandonBatch() {
    if (!batching) return;
    batching = false;
    liveAreas.clear();
    batchEntries.clear();
    dropDeferredWrites();
    knownEntry = KnownEntry();
    freshBlock = FreshBlock();
    // The free areas are read from the file again before the next update.
    emptySpaces.clear();
    indexEmptySpaces();
    emptySpacesMapped = false;
}

void TulmIndex::checkExtendIndirection(uint32_t ident, const Identification& identification, bool keepSpecifics) {
    if (getEntryOffset(ident) != 0) return;
    // A writer reopened with a block size of 0 can only rewrite existing
    // entries: refuse before appending a block that would hold nothing.
    if (dataEntriesBlocSize != 0) {
        mapEmptySpacesOnce();
        std::string specifics(specificsSize, '\0');
        if (keepSpecifics) {
            getSpecifics();
            specifics = file.readRawString(specificsSize);
        }
        addEntriesBlockEndingIn(Trailer(std::move(specifics), identification));
        noteFreshBlock();  // its entries are known to be empty
        if (getEntryOffset(ident) != 0) return;
    }
    throw TulmIndexException("TulmIndex::checkExtendIndirection : " + fileName);
}

}  // namespace quorvel::tulmex
