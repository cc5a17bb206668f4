// The definition index: a pad file whose entries map a 32-bit identifier to a
// variable-length definition stored in the en vrac areas.
//
// The pad file's entry is the indirection entry (drawn in
// storage/IndirectionEntry.h, beside its codec): the offset and size of a
// definition's area. The recorded size may exceed the definition's own
// bytes, so definition formats are self-delimiting.
// Areas never overlap each other, the blocks, the header or the trailer.
//
// setDefinition takes the definition's bytes and the trailer that goes with
// them, and rewrites the trailer with every definition. A non-empty
// definition shorter than definitionMinimumSize is padded with zero bytes
// (the kinds of index never pad their own); one whose area would exceed
// MAX_AREA_SIZE is refused before anything is written. getDefinition returns
// the bytes it read. Entries and areas are read and written at their offsets
// (TulmFile::readAt, writeAt), one system call each.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/FileException.h"
#include "storage/IndirectionEntry.h"
#include "storage/TulmPadFile.h"

namespace quorvel::tulmex {

class TulmIndex : public TulmPadFile {
public:
    static constexpr uint32_t ENTRY_SIZE = IndirectionEntry::SIZE;
    static constexpr uint32_t MAX_AREA_SIZE = IndirectionEntry::MAX_SIZE;
    // Largest definition rewritten in place when it still fits its area: one
    // page, which one write() stores whole; a larger one moves.
    static constexpr uint32_t IN_PLACE_LIMIT = 4096;

    struct IndexStats {
        uint32_t max_ident = 0;
        uint32_t used_count = 0;
        HoleStats holes;
        Repartition definition_sizes;
    };

    // A free area of the file: offset and size. Areas that merge can grow
    // past 4 GiB, so the size is 64-bit; only what is handed out to an entry
    // is bounded by MAX_AREA_SIZE.
    struct EmptySpace {
        int64_t offset;
        uint64_t size;
        bool operator==(const EmptySpace&) const = default;
    };

    TulmIndex(const std::string& fileName, bool isWriter, const Identification& lexiconIdentification,
              uint32_t specificsSize, uint32_t definitionMinimumSize, uint32_t indirectionBlocSize);
    ~TulmIndex() override;

    // The first `count` bytes (0: the whole area) of the definition of
    // `ident`, valid until the next read of this file; nothing when there is
    // no definition. An area smaller than `count` is refused as damage.
    std::optional<TulmFile::Bytes> getDefinition(uint32_t ident, uint32_t count = 0);
    // Stores `definition` under `ident` (empty: none) and writes `trailer`,
    // of the file's trailer size, as the file's trailer. `definition` may be
    // the write buffer's bytes (TulmFile::writtenBytes).
    void setDefinition(uint32_t ident, TulmFile::Bytes definition, const Trailer& trailer);
    // Makes sure an entry exists for `ident`, appending at most one block.
    // With `keepSpecifics`, the new block's trailer keeps the specifics the
    // file holds instead of zero bytes, so that a process killed before the
    // definition is written does not leave them zeroed.
    void checkExtendIndirection(uint32_t ident, const Identification& identification, bool keepSpecifics = false);
    IndexStats analyseIndex();

    // Batches. Between beginBatch() and endBatch() the writes of
    // setDefinition and checkExtendIndirection are held in memory and
    // written together (TulmPadFile::writeDeferred): definitions appended
    // one after the other go out in one write with the trailer, their
    // entries after them a page at a time. The file comes out with the bytes
    // the same calls give outside a batch, and it is sound after each write.
    // A definition that would go over bytes an entry on disk still points to
    // (the old area of an entry the batch changed, handed out again, or an
    // area rewritten in place) first has what is held written; a rewrite in
    // place is then written at once, as outside a batch. commitBatch()
    // writes what is held and goes on; abandonBatch() forgets it (after a
    // failure: the file is as the last write of the batch left it; the
    // blocks are read from it again, the free areas before the next update).
    void beginBatch();
    void commitBatch();
    void endBatch();
    void abandonBatch();
    bool inBatch() const { return batching; }
    uint64_t batchBytes() const { return file.deferredBytes(); }

    // Free-space management. Exposed for tests; the list is derived state,
    // mapped from the file by a writer of an existing file before its first
    // update (mapEmptySpacesOnce).
    void mapEmptySpaces();
    void mapEmptySpacesOnce();
    // Finds an area for a definition of `length` bytes; false when none fits.
    // The reserved size is at most MAX_AREA_SIZE, what an entry records.
    bool takeEmptySpace(uint32_t length, int64_t& offset, uint32_t& reserved);
    // Gives an area back; an area of 0 bytes is no area and is not kept.
    void addEmptySpace(int64_t offset, uint64_t size);
    const std::list<EmptySpace>& getEmptySpaces() {
        mapEmptySpacesOnce();
        return emptySpaces;
    }
    void setEmptySpacesForTest(std::list<EmptySpace> spaces) {
        emptySpaces = std::move(spaces);
        indexEmptySpaces();
        emptySpacesMapped = true;
    }

protected:
    // Called once a batch has written what it held, whether the caller asked
    // (commitBatch, endBatch) or the batch had to (see above): a class that
    // keeps another file in step with this one writes that file's batch here.
    virtual void batchWritten() {}

    // Runs `read`, a lookup that reads definitions. A reader runs it again
    // when it fails, READ_ATTEMPTS times in all: between its read of an entry
    // and its read of the area, the writer may have moved the definition and
    // given the area to another one, or be rewriting it in place. A writer's
    // failure, and a reader's last, are final.
    template <class Read>
    auto readRetried(Read read) -> decltype(read()) {
        for (int attempt = 1;; ++attempt) {
            try {
                return read();
            } catch (const FileException&) {
                if (isWriter || attempt == READ_ATTEMPTS) throw;
            }
        }
    }
    static constexpr int READ_ATTEMPTS = 3;

    uint32_t definitionMinimumSize;

private:
    // Reads the entry at `entryOffset`: the area's offset and size.
    void readEntry(int64_t entryOffset, int64_t& offset, uint32_t& size);
    void writeEntry(int64_t entryOffset, int64_t offset, uint32_t size);
    // Writes `definition` at `offset`, followed by zero bytes up to `padded`
    // bytes.
    void writeDefinitionAt(int64_t offset, TulmFile::Bytes definition, uint32_t padded);
    // The free area of `padded` bytes chosen for a moving definition, or the
    // place where the trailer begins when none fits; writes the definition
    // and the trailer there.
    void placeDefinition(TulmFile::Bytes definition, uint32_t padded, TulmFile::Bytes trailer, int64_t& offset,
                         uint32_t& reserved);
    // The occupied regions: header, blocks, every definition area, trailer.
    std::vector<Region> occupiedRegions(std::vector<int64_t>* definitionSizes);
    // The old entry for setDefinition: the last entry read or written, when
    // nothing was written to the file since; read from the file otherwise.
    void oldEntry(int64_t entryOffset, int64_t& offset, uint32_t& size);
    void rememberEntry(int64_t entryOffset, int64_t offset, uint32_t size);
    // The last block appended is the fresh one (see freshBlock).
    void noteFreshBlock();
    // The batch: the areas that entries on disk point to, for the entries
    // the batch changed (`liveAreas`, offset -> size), as each entry is
    // first changed.
    void noteBatchEntry(int64_t entry, int64_t offset, uint32_t size);
    bool overlapsLiveArea(int64_t offset, uint64_t size) const;
    // Writes what is held; with `again`, holds the next writes again, the
    // current definition's old area being live.
    void flushBatch(bool again);
    bool batching = false;
    std::unordered_set<int64_t> batchEntries;
    std::map<int64_t, uint64_t> liveAreas;
    struct BatchCurrent {
        int64_t entry = 0;
        int64_t offset = 0;
        uint32_t size = 0;
    } batchCurrent;

    // Areas above this size are checked against the end of the file before
    // they are read.
    static constexpr uint32_t LARGE_AREA = 65536;

    // The free areas are kept in offset order in `emptySpaces`, and indexed
    // by offset and by size so that taking and giving back an area
    // costs a few tree searches instead of a walk of the whole list.
    using SpaceIterator = std::list<EmptySpace>::iterator;
    void indexEmptySpaces();
    void eraseEmptySpace(SpaceIterator space);
    void forgetSize(const EmptySpace& space);
    void resizeEmptySpace(SpaceIterator space, int64_t offset, uint64_t size);
    void insertEmptySpace(SpaceIterator before, int64_t offset, uint64_t size);

    bool emptySpacesMapped = true;
    std::list<EmptySpace> emptySpaces;
    std::map<int64_t, SpaceIterator> spacesByOffset;
    // Offsets of the free areas of each size.
    std::map<uint64_t, std::set<int64_t>> spacesBySize;

    // The last indirection entry read or written, valid while the file's
    // write count is still `writeCount` (see "Only a writer changes its
    // file" in TulmPadFile.h), so that setDefinition need not read again the
    // entry that the caller has just read (the lexicon index reads a key's
    // definition, then rewrites it).
    struct KnownEntry {
        int64_t entryOffset = 0;
        int64_t offset = 0;
        uint32_t size = 0;
        uint64_t writeCount = 0;
    } knownEntry;

    // The trailer setDefinition last wrote and its bytes: the definitions of
    // one update mostly end the file with the same trailer.
    Trailer lastTrailer;
    std::string lastTrailerBytes;

    // The entries of the last block this writer appended: zero bytes until
    // writeEntry writes them, so that setDefinition need not read them (a
    // new term index is one such block). Forgotten when an area found under
    // another entry reaches into them (only a damaged entry can) and when a
    // batch is abandoned.
    struct FreshBlock {
        int64_t firstEntry = 0;
        std::vector<bool> written;  // by entry of the block
        int64_t end() const { return firstEntry + int64_t(written.size()) * ENTRY_SIZE; }
        bool holds(int64_t entryOffset) const {
            return entryOffset >= firstEntry && entryOffset < end() && (entryOffset - firstEntry) % ENTRY_SIZE == 0;
        }
        // The entry at `entryOffset` is one of the block's, never written.
        bool holdsUnwritten(int64_t entryOffset) const { return holds(entryOffset) && !written[slot(entryOffset)]; }
        void markWritten(int64_t entryOffset) {
            if (holds(entryOffset)) written[slot(entryOffset)] = true;
        }
        size_t slot(int64_t entryOffset) const { return size_t((entryOffset - firstEntry) / ENTRY_SIZE); }
        bool overlaps(int64_t offset, uint64_t size) const {
            return size != 0 && offset < end() && offset + int64_t(size) > firstEntry;
        }
    } freshBlock;
};

}  // namespace quorvel::tulmex
