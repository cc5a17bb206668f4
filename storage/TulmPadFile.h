// The pad file: the storage base of every on-disk structure.
//
// A pad file holds fixed-size entries grouped in chained entries blocks,
// leaves free room after each block (the en vrac area, where subclasses keep
// variable-length data) and ends with a trailer. This is the one drawing of
// the layout; the kinds of pad file refer to it.
//
//   offset 0      1 byte    dataEntrySize
//   offset 1      3 bytes   specificsSize, little-endian
//   offset 4      9 bytes   header of the first entries block
//   ...           count x dataEntrySize bytes of entries after each header
//   ...           en vrac area up to the next block header or the trailer
//   last specificsSize + 10 bytes: the trailer (drawn in storage/Trailer.h)
//
// The entries block header is drawn in storage/BlockHeader.h, beside its
// codec.
//
// The trailer always ends the file: whatever is appended goes where the
// trailer began, and the trailer is written again behind it. Blocks are
// appended at the end, so the chain order is the file order and every
// next-block offset points forward, at or past the end of the block's own
// entries; a chain that does not, or a block reaching into the trailer, is
// refused as damaged. New entries are all zero bytes; an entry whose bytes
// are all zero is not used.
//
// Only a writer changes its file (the writer lock keeps others out): a
// writer's own records of the file (its length, its entries, its trailer)
// stay true between its writes, while a reader asks the file again, which the
// writer may have extended since.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/TulmFile.h"
#include "storage/BlockHeader.h"
#include "storage/Trailer.h"

namespace quorvel::tulmex {

class TulmPadFile {
public:
    static constexpr uint8_t FLAG_INDEXEJ = BlockHeader::FLAG_INDEXEJ;
    static constexpr uint8_t FLAG_SPEJCIFIQUE = Trailer::FLAG_SPEJCIFIQUE;
    static constexpr uint8_t FLAG_IDENTIFICATION = Trailer::FLAG_IDENTIFICATION;
    static constexpr uint32_t BLOCK_HEADER_SIZE = BlockHeader::SIZE;
    static constexpr uint32_t TRAILER_FIXED_SIZE = Trailer::FIXED_SIZE;
    // The largest append written in one write(): one page. The kernel copies
    // a larger write page by page and a kill can stop it in between, so a
    // larger append writes its new trailer first, where it ends up, and then
    // what goes over the old trailer: the file always ends in a trailer.
    static constexpr uint32_t WHOLE_WRITE_LIMIT = 4096;

    using Identification = Trailer::Identification;

    // Distribution of a list of integer values.
    struct Repartition {
        uint32_t count = 0;
        int64_t min_value = 0;
        int64_t max_value = 0;
        int64_t sum = 0;
        double mean = 0.0;
        double stddev = 0.0;
        static Repartition of(const std::vector<int64_t>& values);
    };

    // Holes between the occupied regions of a file.
    struct HoleStats {
        uint32_t holes_count = 0;
        uint64_t holes_size = 0;
        std::map<uint64_t, uint32_t> hole_size_histogram;
        std::map<uint64_t, uint32_t> occupied_size_histogram;
    };

    // One entries block.
    struct BlockStats {
        uint64_t block_addr = 0;
        uint32_t block_num = 0;
        uint32_t entries_used = 0;
        uint32_t entries_total = 0;
        uint64_t en_vrac_addr = 0;
        uint64_t en_vrac_size = 0;
    };

    // A whole pad file.
    struct PadFileStats {
        uint32_t data_entry_size = 0;
        uint32_t specifics_size = 0;
        std::vector<BlockStats> blocks;
        uint64_t index_total_size = 0;
        uint64_t en_vrac_total_size = 0;
        Identification identification;
        uint64_t file_size = 0;
    };

    // What the file header, the first block header and the trailer of a
    // file say, read without opening it as a pad file (for a tool that tells
    // a pad file from another file before it opens it).
    struct PadFileLayout {
        uint64_t file_size = 0;
        uint32_t data_entry_size = 0;
        uint32_t specifics_size = 0;
        bool long_enough = false;  // the header, one block header and a trailer fit
        bool first_block = false;  // a block header at offset 4
        bool trailer = false;      // a trailer of the header's specifics size at the end
    };
    // OpenFileException when the file cannot be opened for reading.
    static PadFileLayout readLayout(const std::string& fileName);

    // An occupied region of the file: (offset, size).
    using Region = std::pair<int64_t, uint32_t>;

    // A writer holds the file's writer lock (WriterLockException when a writer
    // of another process holds it) and creates a missing file, complete,
    // under a temporary name renamed into place; an existing file it cannot
    // open for reading and writing is refused ("open error") and left alone.
    TulmPadFile(const std::string& fileName, bool isWriter, const Identification& lexiconIdentification,
                uint32_t specificsSize, uint32_t dataEntrySize, uint32_t dataEntriesBlocSize);
    virtual ~TulmPadFile();
    TulmPadFile(const TulmPadFile&) = delete;
    TulmPadFile& operator=(const TulmPadFile&) = delete;

    std::string getFileName() const { return fileName; }
    // WriterLockException when a newer writer object of this process took
    // the file over; updates check it before their first write.
    void checkWriterLock() const { file.checkWriterLock(); }
    void getFileIdentification(Identification& identification);
    // Leaves the specifics in the read buffer, cursor on their first byte.
    void getSpecifics();
    uint32_t getFirstEntriesBlockSize();
    PadFileStats analysePadFile();
    HoleStats chercheVides(const std::vector<Region>& regions) const;

protected:
    struct EntriesBlock {
        int64_t firstEntryOffset;  // block header offset + 9
        uint32_t entriesCount;
    };

    void mapEntriesBlocks();
    void checkSpejcifiques();
    void checkIdentification(const Identification& expected);
    // Appends a block, then `trailer` behind it (see the .cpp).
    void addEntriesBlockEndingIn(const Trailer& trailer);
    // The same under a trailer of zero specifics.
    void addEntriesBlock(const Identification& identification);
    int64_t getEntryOffset(uint32_t ident);

    // Moves the stream to where the trailer begins (specificsSize + 10 bytes
    // before the end of the file) and returns that offset.
    int64_t positionAtTrailer();
    uint32_t trailerSize() const { return Trailer::sizeFor(specificsSize); }
    // The trailer as the file holds it: its specifics, then its
    // identification, each read where it lies.
    Trailer readTrailer();
    // Writes `trailer`, of trailerSize() bytes, where the trailer begins.
    void writeTrailer(const Trailer& trailer);
    // writeTrailer on the way out of a failed update. Best effort: the
    // update's own error is the one the caller must see, so a failure here
    // is dropped.
    void restoreTrailer(const Trailer& trailer);
    // The length of the file: a writer's own record of it, or, for a reader,
    // what the file says now.
    int64_t fileEnd();
    // Deferred writes (TulmFile): every write from beginDeferredWrites() on is
    // kept in memory, and reads see it, until writeDeferred() writes it all
    // in an order that leaves a sound file after each of its writes:
    //  1. what lies from where the trailer began to the new end of the file
    //     (appended definitions, word bytes, blocks, the trailer), with
    //     `interim` in place of the trailer when given: in one write when it
    //     is at most a page, otherwise its trailer first, where it ends up,
    //     then the rest (nothing in the file points there yet);
    //  2. the other bytes within the file but outside the entries: the areas
    //     that no entry on disk points to, then the block links (a link makes
    //     a new block's entries current, and they may point to those areas),
    //     one write per run of bytes;
    //  3. the entries, at most a page per write, whole entries only (an
    //     entries span with unchanged entries between is read once and
    //     written back around them);
    //  4. with `interim`, the trailer the writes left.
    // The caller keeps out of the deferred writes any write over bytes that
    // an entry on disk still points to (TulmIndex's batches).
    // dropDeferredWrites forgets them and reads the block chain again.
    void beginDeferredWrites() { file.deferWrites(); }
    void writeDeferred(const Trailer* interim);
    void dropDeferredWrites();

    // The header and the block regions, in chain order (for the hole scans).
    std::vector<Region> structureRegions() const;
    // Total number of entries over all blocks.
    uint64_t entriesTotal() const;
    // Reads the entries of `block` in order, a chunk of entries per fill of
    // the read buffer, and calls `visit` once per entry with the read cursor
    // on the entry's first byte; `visit` decodes exactly dataEntrySize bytes.
    void visitEntries(const EntriesBlock& block, const std::function<void()>& visit);

    TulmFile file;
    std::string fileName;
    bool isWriter;
    bool fileExisted = false;
    std::vector<EntriesBlock> entriesBlocks;
    uint32_t specificsSize;
    uint32_t dataEntrySize;
    uint32_t dataEntriesBlocSize;

private:
    static constexpr int64_t FIRST_BLOCK_OFFSET = 4;

    int64_t findEntryOffset(uint32_t ident) const;
    // The block chain as its headers give it; only a chain that does not
    // move forward is refused. `visit`, when given, is called for each block
    // as soon as its header is read. `operation` names the caller and
    // `flagDetail` the missing flag in the detail texts.
    using BlockVisit = std::function<void(int64_t header, const EntriesBlock&)>;
    std::vector<EntriesBlock> walkEntriesBlocks(const char* operation, const std::string& flagDetail,
                                                const BlockVisit& visit = {});
    // Refuses a chain whose header at `header` does not lie past the header
    // at `previousHeader`.
    void checkChainStep(int64_t previousHeader, int64_t header, const char* operation) const;
    // Refuses blocks whose entries reach into the next block or past
    // `trailerOffset`. `operation` names the caller in the detail texts.
    void checkBlocksFit(const std::vector<EntriesBlock>& blocks, int64_t trailerOffset, const char* operation) const;
    void createFile(const Identification& lexiconIdentification);
    void readHeader();
    // The identification, the last 9 bytes of the file; `operation` names
    // the caller in the error text.
    Identification readIdentification(const char* operation);
    // Reads the block header at `header` and checks its flag (`flagDetail`
    // when it is missing).
    void readBlockHeader(int64_t header, const std::string& flagDetail, int64_t& next, uint32_t& count);
    // Refuses a block size that the 3-byte count cannot hold or that is 0.
    void checkAppendableBlockSize(const char* operation) const;
    // analysePadFile's reading of the trailer flags around the specifics.
    void checkAnalysedTrailer(int64_t trailerOffset);
    // One write of `size` bytes at `offset`; with `trailer`, its image in
    // place of the last trailerSize() bytes.
    void writeBytesAt(int64_t offset, const char* bytes, size_t size, const Trailer* trailer = nullptr);
    // Step 3 of writeDeferred for the entries of one block.
    void writeDeferredEntries(const std::vector<std::pair<int64_t, std::string>>& pieces);
};

}  // namespace quorvel::tulmex
