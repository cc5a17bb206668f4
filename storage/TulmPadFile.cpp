#include "storage/TulmPadFile.h"

#include <algorithm>
#include <cmath>

#include "core/FileException.h"

namespace quorvel::tulmex {

namespace {

constexpr uint32_t MAX_INT3 = 16777215;
constexpr uint32_t MAX_ENTRY_SIZE = 255;
// Entries read per fill of the read buffer when a whole block is scanned.
constexpr uint32_t ENTRIES_CHUNK_BYTES = 65536;

}  // namespace

// ---------------------------------------------------------------- opening

TulmPadFile::TulmPadFile(const std::string& name, bool writer, const Identification& lexiconIdentification,
                         uint32_t specifics, uint32_t entrySize, uint32_t blocSize)
    : file(name),
      fileName(name),
      isWriter(writer),
      specificsSize(specifics),
      dataEntrySize(entrySize),
      dataEntriesBlocSize(blocSize) {
    if (isWriter) {
        const TulmFile::WriterOpening opening = file.openForWriting();
        if (opening == TulmFile::WriterOpening::Missing) {
            createFile(lexiconIdentification);
            return;
        }
        if (opening == TulmFile::WriterOpening::Failed)
            throw OpenFileException("TulmPadFile::TulmPadFile open error " + fileName);
    } else if (!file.open("rb")) {
        throw OpenFileException("TulmPadFile::TulmPadFile open error " + fileName);
    }
    readHeader();
    entriesBlocks = walkEntriesBlocks("mapEntriesBlocks", "TulmPadFile::mapEntriesBlocks : ");
    checkSpejcifiques();
    checkIdentification(lexiconIdentification);
    checkBlocksFit(entriesBlocks, fileEnd() - trailerSize(), "mapEntriesBlocks");
    fileExisted = isWriter;
}

TulmPadFile::~TulmPadFile() = default;

// The file header (drawn in the .h). A writer must find its own sizes there; a reader takes the file's. No pad
// file has entries of 0 bytes: such a header is damage, and accepting it would
// let a few bytes of block headers stand for 16 million entries each.
void TulmPadFile::readHeader() {
    file.setPosition(0);
    file.fillReadBuffer(4);
    uint32_t entrySize = file.readInt1();
    uint32_t specifics = file.readInt3();
    if (entrySize == 0 || (isWriter && entrySize != dataEntrySize))
        throw TulmPadFileException("TulmPadFile::TulmPadFile bad index size " + fileName);
    if (isWriter && specifics != specificsSize)
        throw TulmPadFileException("TulmPadFile::TulmPadFile bad specifics size " + fileName);
    dataEntrySize = entrySize;
    specificsSize = specifics;
}

// A new file: the header, a placeholder trailer of zero bytes, then the first
// block, which writes the real trailer behind it, all under a temporary name
// that is renamed into place once the file is complete. Sizes the header or a
// block header cannot hold are refused before the file is created.
void TulmPadFile::createFile(const Identification& lexiconIdentification) {
    checkAppendableBlockSize("TulmPadFile::TulmPadFile ");
    if (dataEntrySize == 0 || dataEntrySize > MAX_ENTRY_SIZE)
        throw TulmPadFileException("TulmPadFile::TulmPadFile bad index size " + fileName);
    if (specificsSize > MAX_INT3) throw TulmPadFileException("TulmPadFile::TulmPadFile bad specifics size " + fileName);
    if (!file.createTemporary()) throw OpenFileException("TulmPadFile::TulmPadFile open error " + fileName);
    file.setPosition(0);
    file.createWriteBuffer(4);
    file.writeInt1(dataEntrySize);
    file.writeInt3(specificsSize);
    file.writeBufferToFile(0, 0);
    file.writeFill(0, trailerSize());
    addEntriesBlock(lexiconIdentification);
    file.publish();
}

void TulmPadFile::checkAppendableBlockSize(const char* operation) const {
    if (dataEntriesBlocSize == 0) throw TulmPadFileException(operation + std::string("null dataEntriesBlocSize ") + fileName);
    if (dataEntriesBlocSize > MAX_INT3)
        throw TulmPadFileException(operation + std::string("bad dataEntriesBlocSize ") + fileName);
}

// ---------------------------------------------------------------- block chain

int64_t TulmPadFile::fileEnd() {
    if (isWriter) return file.getFileSize();
    file.setPosition(0, TulmFile::Origin::End);
    return file.getPosition();
}

// The block header (drawn in the .h) is read whole first, so that a file ending inside it fails at
// the end of the file (EofException), and its flag is checked before
// anything behind it is decoded.
void TulmPadFile::readBlockHeader(int64_t header, const std::string& flagDetail, int64_t& next, uint32_t& count) {
    const std::optional<BlockHeader> decoded = BlockHeader::decode(file.readAt(header, BLOCK_HEADER_SIZE));
    if (!decoded) throw TulmPadFileException(flagDetail + fileName);
    next = decoded->next;
    count = decoded->count;
}

// Blocks are only ever appended, so every header of a sound chain lies past
// the one before. A header that does not would make the walk loop; one that
// does is read like any other, so that a link into the middle of something
// fails on what lies there (a missing flag, the end of the file) exactly as
// it would without this check.
void TulmPadFile::checkChainStep(int64_t previousHeader, int64_t header, const char* operation) const {
    if (header < previousHeader + int64_t(BLOCK_HEADER_SIZE))
        throw TulmPadFileException(std::string("TulmPadFile::") + operation + " : bad block chain " + fileName);
}

// What the walk leaves unchecked, checked once the trailer is known to be in
// place: each block's entries end at or before the next header, and the last
// block's before the trailer. A block that reaches further would be read
// from bytes that belong to the next block or to the trailer.
void TulmPadFile::checkBlocksFit(const std::vector<EntriesBlock>& blocks, int64_t trailerOffset,
                                 const char* operation) const {
    const std::string prefix = std::string("TulmPadFile::") + operation + " : ";
    for (size_t i = 0; i < blocks.size(); ++i) {
        const int64_t entriesEnd = blocks[i].firstEntryOffset + int64_t(blocks[i].entriesCount) * dataEntrySize;
        if (entriesEnd > trailerOffset) throw TulmPadFileException(prefix + "block past end of file " + fileName);
        if (i + 1 < blocks.size() && entriesEnd > blocks[i + 1].firstEntryOffset - int64_t(BLOCK_HEADER_SIZE))
            throw TulmPadFileException(prefix + "bad block chain " + fileName);
    }
}

// Maps the chain again (a reader looking for blocks that a writer appended
// since). The end of the file is measured after the walk: the writer links a
// block only once the block and the trailer behind it are written, so every
// block the walk met ends before the trailer as measured then.
void TulmPadFile::mapEntriesBlocks() {
    std::vector<EntriesBlock> blocks = walkEntriesBlocks("mapEntriesBlocks", "TulmPadFile::mapEntriesBlocks : ");
    checkBlocksFit(blocks, fileEnd() - trailerSize(), "mapEntriesBlocks");
    entriesBlocks = std::move(blocks);
}

std::vector<TulmPadFile::EntriesBlock> TulmPadFile::walkEntriesBlocks(const char* operation,
                                                                      const std::string& flagDetail,
                                                                      const BlockVisit& visit) {
    std::vector<EntriesBlock> blocks;
    int64_t header = FIRST_BLOCK_OFFSET;
    for (;;) {
        int64_t next = 0;
        uint32_t count = 0;
        readBlockHeader(header, flagDetail, next, count);
        if (!blocks.empty()) checkChainStep(blocks.back().firstEntryOffset - BLOCK_HEADER_SIZE, header, operation);
        blocks.push_back({header + BLOCK_HEADER_SIZE, count});
        if (visit) visit(header, blocks.back());
        if (next == 0) break;
        header = next;
    }
    return blocks;
}

// The entry of identifier i lies in the block k with c <= i < c + count(k),
// c being the sum of the counts of the blocks before k.
int64_t TulmPadFile::findEntryOffset(uint32_t ident) const {
    uint64_t first = 0;
    for (const EntriesBlock& block : entriesBlocks) {
        if (ident < first + block.entriesCount)
            return block.firstEntryOffset + int64_t(ident - first) * dataEntrySize;
        first += block.entriesCount;
    }
    return 0;
}

// A reader re-reads the chain once: a writer in another process may have
// appended blocks since the reader mapped it.
int64_t TulmPadFile::getEntryOffset(uint32_t ident) {
    int64_t offset = findEntryOffset(ident);
    if (offset != 0 || isWriter) return offset;
    mapEntriesBlocks();
    return findEntryOffset(ident);
}

std::vector<TulmPadFile::Region> TulmPadFile::structureRegions() const {
    std::vector<Region> regions{{0, 4}};
    for (const EntriesBlock& block : entriesBlocks)
        regions.emplace_back(block.firstEntryOffset - BLOCK_HEADER_SIZE,
                             BLOCK_HEADER_SIZE + block.entriesCount * dataEntrySize);
    return regions;
}

uint64_t TulmPadFile::entriesTotal() const {
    uint64_t total = 0;
    for (const EntriesBlock& block : entriesBlocks) total += block.entriesCount;
    return total;
}

void TulmPadFile::visitEntries(const EntriesBlock& block, const std::function<void()>& visit) {
    const uint32_t perFill = std::max<uint32_t>(1, ENTRIES_CHUNK_BYTES / std::max<uint32_t>(1, dataEntrySize));
    file.setPosition(block.firstEntryOffset);
    for (uint32_t done = 0; done < block.entriesCount;) {
        uint32_t n = std::min(perFill, block.entriesCount - done);
        file.fillReadBuffer(n * dataEntrySize);
        for (uint32_t i = 0; i < n; ++i) visit();
        done += n;
    }
}

// ---------------------------------------------------------------- trailer

// The trailer's layout and codec: storage/Trailer.h.

int64_t TulmPadFile::positionAtTrailer() {
    file.setPosition(fileEnd() - int64_t(trailerSize()));
    return file.getPosition();
}

Trailer TulmPadFile::readTrailer() {
    getSpecifics();
    Trailer trailer(file.readRawString(specificsSize), Identification());
    getFileIdentification(trailer.identification);
    return trailer;
}

void TulmPadFile::writeTrailer(const Trailer& trailer) {
    const std::string bytes = trailer.bytes();
    if (bytes.size() != trailerSize()) throw BadUseException("trailer of another size " + fileName);
    file.writeAt(fileEnd() - trailerSize(), {TulmFile::Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())});
}

void TulmPadFile::restoreTrailer(const Trailer& trailer) {
    try {
        writeTrailer(trailer);
    } catch (const FileException&) {
    }
}

// A damaged specifics size can make the trailer longer than the file: there
// is then no flag at its place either.
void TulmPadFile::checkSpejcifiques() {
    if (fileEnd() < int64_t(trailerSize())) throw TulmPadFileException("TulmPadFile::checkSpejcifiques : " + fileName);
    positionAtTrailer();
    file.fillReadBuffer(1);
    if (!Trailer::decodeSpecificsFlagFrom(file))
        throw TulmPadFileException("TulmPadFile::checkSpejcifiques : " + fileName);
}

void TulmPadFile::checkIdentification(const Identification& expected) {
    const Identification stored = readIdentification("checkIdentification");
    if (expected.isAny() || stored == expected) return;
    throw TulmPadFileException("TulmPadFile::checkIdentification Incompatible file: " + fileName);
}

void TulmPadFile::getFileIdentification(Identification& identification) {
    identification = readIdentification("getFileIdentification");
}

// Found from the end of the file, whatever the specifics size says.
TulmPadFile::Identification TulmPadFile::readIdentification(const char* operation) {
    file.setPosition(-int64_t(Trailer::IDENTIFICATION_SIZE), TulmFile::Origin::End);
    file.fillReadBuffer(Trailer::IDENTIFICATION_SIZE);
    Identification identification;
    if (!Trailer::decodeIdentificationFrom(file, identification))
        throw TulmPadFileException(std::string("TulmPadFile::") + operation + " : " + fileName);
    return identification;
}

void TulmPadFile::getSpecifics() {
    positionAtTrailer();
    file.fillReadBuffer(specificsSize + 1);
    if (!Trailer::decodeSpecificsFlagFrom(file)) throw TulmPadFileException("TulmPadFile::getSpecifics : " + fileName);
}

uint32_t TulmPadFile::getFirstEntriesBlockSize() {
    const std::optional<BlockHeader> first = BlockHeader::decode(file.readAt(FIRST_BLOCK_OFFSET, BLOCK_HEADER_SIZE));
    if (!first) throw TulmPadFileException("TulmPadFile::getFirstEntriesBlockSize : " + fileName);
    return first->count;
}

// The file header and the first block header are read from the start, the
// trailer's two flags from the end, as far as the file holds them.
TulmPadFile::PadFileLayout TulmPadFile::readLayout(const std::string& fileName) {
    TulmFile file(fileName);
    if (!file.open("rb")) throw OpenFileException("TulmPadFile::readLayout open error " + fileName);
    PadFileLayout layout;
    layout.file_size = static_cast<uint64_t>(file.getFileSize());
    if (layout.file_size < FIRST_BLOCK_OFFSET + BLOCK_HEADER_SIZE + TRAILER_FIXED_SIZE) return layout;
    layout.long_enough = true;
    file.decode(file.readAt(0, FIRST_BLOCK_OFFSET));
    layout.data_entry_size = file.readInt1();
    layout.specifics_size = file.readInt3();
    layout.first_block = BlockHeader::decode(file.readAt(FIRST_BLOCK_OFFSET, BLOCK_HEADER_SIZE)).has_value();
    const uint64_t trailerSize = Trailer::sizeFor(layout.specifics_size);
    if (layout.file_size < FIRST_BLOCK_OFFSET + BLOCK_HEADER_SIZE + trailerSize) return layout;
    const int64_t trailerOffset = static_cast<int64_t>(layout.file_size - trailerSize);
    file.decode(file.readAt(trailerOffset, 1));
    const bool specificsFlag = Trailer::decodeSpecificsFlagFrom(file);
    file.decode(file.readAt(static_cast<int64_t>(layout.file_size) - Trailer::IDENTIFICATION_SIZE,
                            Trailer::IDENTIFICATION_SIZE));
    Identification identification;
    layout.trailer = specificsFlag && Trailer::decodeIdentificationFrom(file, identification);
    return layout;
}

// ---------------------------------------------------------------- appending

// Appends one block of dataEntriesBlocSize zero entries where the trailer
// began, writes `trailer` behind it,
// then links the block from the previous last block's next-offset field. The
// link comes last, so a reader following the chain only ever meets complete
// blocks.
//
// A block that fits one page with its trailer goes in one write. A larger
// one could be cut part way by a kill (the kernel copies a write page by
// page), leaving a file that ends in zero bytes: its new trailer is written
// first, where it ends up, and only then the block header over the old
// trailer. The file thus always ends in a trailer. The entries beyond the old
// end of the file need no write: a file extended past its end reads as zero
// bytes there.
void TulmPadFile::addEntriesBlock(const Identification& identification) {
    addEntriesBlockEndingIn(Trailer(std::string(specificsSize, '\0'), identification));
}

void TulmPadFile::addEntriesBlockEndingIn(const Trailer& trailer) {
    checkAppendableBlockSize("TulmPadFile::addEntriesBlock : ");
    const int64_t header = positionAtTrailer();
    const uint64_t entriesBytes = uint64_t(dataEntrySize) * dataEntriesBlocSize;
    const uint64_t total = BLOCK_HEADER_SIZE + entriesBytes + trailerSize();
    if (total <= WHOLE_WRITE_LIMIT) {
        file.createWriteBuffer(static_cast<uint32_t>(total));
        file.writeBytes(BlockHeader{0, dataEntriesBlocSize}.encode());
        file.writeRepeatedByte(0, static_cast<uint32_t>(entriesBytes));
        trailer.encodeTo(file);
        file.writeBufferToFile(0, 0);
    } else {
        file.setPosition(header + BLOCK_HEADER_SIZE + int64_t(entriesBytes));
        file.createWriteBuffer(trailerSize());
        trailer.encodeTo(file);
        file.writeBufferToFile(0, 0);
        // Over the old trailer: the header, then zero bytes up to the old end
        // (or up to the new trailer, when a large trailer reaches past it).
        const uint32_t covered =
            static_cast<uint32_t>(std::min<uint64_t>(trailerSize(), BLOCK_HEADER_SIZE + entriesBytes));
        file.setPosition(header);
        file.createWriteBuffer(covered);
        file.writeBytes(BlockHeader{0, dataEntriesBlocSize}.encode());
        file.writeRepeatedByte(0, covered - BLOCK_HEADER_SIZE);
        file.writeBufferToFile(0, 0);
    }
    if (!entriesBlocks.empty()) {
        if (header > BlockHeader::MAX_NEXT) throw BadUseException("value out of range in block link " + fileName);
        const int64_t last = entriesBlocks.back().firstEntryOffset - BLOCK_HEADER_SIZE;
        file.writeAt(last + BlockHeader::NEXT_OFFSET, {BlockHeader::encodeNext(header)});
    }
    entriesBlocks.push_back({header + BLOCK_HEADER_SIZE, dataEntriesBlocSize});
}



// ---------------------------------------------------------------- deferred writes

// Neither buffer of the file is used: a batch is written in the middle of an
// update whose definition may lie in either of them.
void TulmPadFile::writeBytesAt(int64_t offset, const char* bytes, size_t size, const Trailer* trailer) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes);
    if (trailer == nullptr) {
        file.writeAt(offset, {TulmFile::Bytes(data, size)});
        return;
    }
    const std::string image = trailer->bytes();
    file.writeAt(offset, {TulmFile::Bytes(data, size - trailerSize()),
                          TulmFile::Bytes(reinterpret_cast<const uint8_t*>(image.data()), image.size())});
}

void TulmPadFile::writeDeferred(const Trailer* interim) {
    const int64_t end = file.getFileSize();
    TulmFile::DeferredWrites writes = file.takeDeferredWrites();
    const int64_t tailStart = writes.fileEnd - int64_t(trailerSize());
    const uint32_t trailerBytes = trailerSize();

    // 1. The tail: the old trailer's bytes, zero bytes past the old end (a
    // block's entries need no write), the deferred bytes over them.
    std::string tail;
    if (!writes.bytes.empty() && std::prev(writes.bytes.end())->first + int64_t(std::prev(writes.bytes.end())->second.size()) > tailStart) {
        // The old trailer's bytes are read only when the writes leave some
        // of them as they were.
        auto covering = writes.bytes.upper_bound(tailStart);
        const bool covered = covering != writes.bytes.begin() &&
                             std::prev(covering)->first + int64_t(std::prev(covering)->second.size()) >= writes.fileEnd;
        tail.resize(trailerBytes);
        if (!covered) {
            file.readAt(tailStart, std::span<uint8_t>(reinterpret_cast<uint8_t*>(tail.data()), trailerBytes));
        }
        tail.resize(size_t(end - tailStart), '\0');
        for (auto it = writes.bytes.begin(); it != writes.bytes.end();) {
            const int64_t rangeEnd = it->first + int64_t(it->second.size());
            if (rangeEnd <= tailStart) {
                ++it;
                continue;
            }
            const int64_t from = std::max(it->first, tailStart);
            tail.replace(size_t(from - tailStart), size_t(rangeEnd - from), it->second, size_t(from - it->first),
                         std::string::npos);
            if (it->first < tailStart) {
                it->second.resize(size_t(tailStart - it->first));
                ++it;
            } else {
                it = writes.bytes.erase(it);
            }
        }
        if (tail.size() <= WHOLE_WRITE_LIMIT) {
            writeBytesAt(tailStart, tail.data(), tail.size(), interim);
        } else {
            const char* trailer = tail.data() + tail.size() - trailerBytes;
            writeBytesAt(end - trailerBytes, trailer, trailerBytes, interim);
            writeBytesAt(tailStart, tail.data(), tail.size() - trailerBytes);
        }
    }

    // 2 and 3. The bytes within the file, cut where the header and the
    // entries of a block begin and end. The areas go first and the block
    // links after them: a link makes the entries of a new block current, and
    // those may point to areas within the file.
    std::vector<std::vector<std::pair<int64_t, std::string>>> entries(entriesBlocks.size());
    std::vector<std::pair<int64_t, std::string>> links;
    for (const auto& [offset, bytes] : writes.bytes) {
        int64_t at = offset;
        const int64_t rangeEnd = offset + int64_t(bytes.size());
        while (at < rangeEnd) {
            int64_t pieceEnd = rangeEnd;
            size_t block = entriesBlocks.size();
            bool link = false;
            for (size_t b = 0; b < entriesBlocks.size(); ++b) {
                const int64_t first = entriesBlocks[b].firstEntryOffset;
                const int64_t header = first - int64_t(BLOCK_HEADER_SIZE);
                const int64_t last = first + int64_t(entriesBlocks[b].entriesCount) * dataEntrySize;
                if (at >= header && at < first) {
                    link = true;
                    pieceEnd = std::min(pieceEnd, first);
                    break;
                }
                if (at >= first && at < last) {
                    block = b;
                    pieceEnd = std::min(pieceEnd, last);
                    break;
                }
                if (header > at) pieceEnd = std::min(pieceEnd, header);
            }
            std::string piece = bytes.substr(size_t(at - offset), size_t(pieceEnd - at));
            if (link)
                links.emplace_back(at, std::move(piece));
            else if (block < entriesBlocks.size())
                entries[block].emplace_back(at, std::move(piece));
            else
                writeBytesAt(at, piece.data(), piece.size());
            at = pieceEnd;
        }
    }
    for (const auto& [at, piece] : links) writeBytesAt(at, piece.data(), piece.size());
    for (const auto& pieces : entries)
        if (!pieces.empty()) writeDeferredEntries(pieces);

    // 4.
    if (interim != nullptr && !tail.empty())
        writeBytesAt(end - trailerBytes, tail.data() + tail.size() - trailerBytes, trailerBytes);
}

// The changed entries, in groups of at most a page from the first changed
// byte to the last: a group of one run of bytes is written as it is; a group
// of several runs is read once and written whole, the entries between them
// as they were. A run longer than a page goes a page at a time, cut between
// entries.
void TulmPadFile::writeDeferredEntries(const std::vector<std::pair<int64_t, std::string>>& pieces) {
    const size_t perWrite = std::max<size_t>(dataEntrySize, WHOLE_WRITE_LIMIT / dataEntrySize * dataEntrySize);
    for (size_t i = 0; i < pieces.size();) {
        const int64_t first = pieces[i].first;
        size_t next = i + 1;
        while (next < pieces.size() &&
               pieces[next].first + int64_t(pieces[next].second.size()) - first <= int64_t(WHOLE_WRITE_LIMIT))
            ++next;
        if (next == i + 1) {
            const std::string& bytes = pieces[i].second;
            for (size_t at = 0; at < bytes.size(); at += perWrite)
                writeBytesAt(first + int64_t(at), bytes.data() + at, std::min(perWrite, bytes.size() - at));
        } else {
            const int64_t last = pieces[next - 1].first + int64_t(pieces[next - 1].second.size());
            std::string span(size_t(last - first), '\0');
            file.readAt(first, std::span<uint8_t>(reinterpret_cast<uint8_t*>(span.data()), span.size()));
            for (size_t k = i; k < next; ++k)
                span.replace(size_t(pieces[k].first - first), pieces[k].second.size(), pieces[k].second);
            writeBytesAt(first, span.data(), span.size());
        }
        i = next;
    }
}

void TulmPadFile::dropDeferredWrites() {
    file.takeDeferredWrites();
    entriesBlocks = walkEntriesBlocks("mapEntriesBlocks", "TulmPadFile::mapEntriesBlocks : ");
}

// ---------------------------------------------------------------- analysis

// The walk reads every header and every entry as they come, so that damage
// fails on what the reads meet (a missing flag, the end of the file); a
// header that does not lie past the one before stops the walk, which would
// loop. Blocks that overlap each other or the trailer are refused once the
// trailer checks have passed: their figures would be wrong.
TulmPadFile::PadFileStats TulmPadFile::analysePadFile() {
    PadFileStats stats;
    stats.data_entry_size = dataEntrySize;
    stats.specifics_size = specificsSize;
    const std::vector<EntriesBlock> blocks = walkEntriesBlocks(
        "analysePadFile", "TulmPadFile::analysePadFile : pas FLAG_INDEXEJ ",
        [&](int64_t header, const EntriesBlock& entries) {
            BlockStats block;
            block.block_addr = header;
            block.block_num = static_cast<uint32_t>(stats.blocks.size() + 1);
            block.entries_total = entries.entriesCount;
            visitEntries(entries, [&] {
                uint32_t sum = 0;
                for (uint32_t i = 0; i < dataEntrySize; ++i) sum += file.readInt1();
                if (sum != 0) ++block.entries_used;
            });
            block.en_vrac_addr = entries.firstEntryOffset + uint64_t(entries.entriesCount) * dataEntrySize;
            stats.index_total_size += BLOCK_HEADER_SIZE + uint64_t(entries.entriesCount) * dataEntrySize;
            stats.blocks.push_back(block);
        });
    const int64_t trailerOffset = fileEnd() - trailerSize();
    checkAnalysedTrailer(trailerOffset);
    getFileIdentification(stats.identification);
    checkBlocksFit(blocks, trailerOffset, "analysePadFile");
    for (size_t i = 0; i < stats.blocks.size(); ++i) {
        BlockStats& block = stats.blocks[i];
        const uint64_t end = i + 1 < stats.blocks.size() ? stats.blocks[i + 1].block_addr : uint64_t(trailerOffset);
        block.en_vrac_size = end - block.en_vrac_addr;
        stats.en_vrac_total_size += block.en_vrac_size;
    }
    stats.file_size = fileEnd();
    return stats;
}

// The trailer read from its start: the specifics flag, the specifics, then
// the identification flag right after them (where a wrong specifics size
// finds something else).
void TulmPadFile::checkAnalysedTrailer(int64_t trailerOffset) {
    file.setPosition(trailerOffset);
    file.fillReadBuffer(trailerSize());
    if (!Trailer::decodeSpecificsFlagFrom(file))
        throw TulmPadFileException("TulmPadFile::analysePadFile : pas FLAG_SPEJCIFIQUE " + fileName);
    file.seekReadBuffer(1 + specificsSize);
    Identification identification;
    if (!Trailer::decodeIdentificationFrom(file, identification))
        throw TulmPadFileException("TulmPadFile::analysePadFile : taille des spécifiques incorrecte " + fileName);
}

// Sorts a copy of the regions by offset, then size, and walks it with the
// running end of what is occupied: a region starting later leaves a hole, a
// region starting earlier overlaps its predecessor.
TulmPadFile::HoleStats TulmPadFile::chercheVides(const std::vector<Region>& regions) const {
    std::vector<Region> sorted(regions);
    std::stable_sort(sorted.begin(), sorted.end());
    HoleStats stats;
    int64_t end = 0;
    for (const auto& [offset, size] : sorted) {
        ++stats.occupied_size_histogram[size];
        if (offset < end) throw TulmPadFileException("TulmPadFile::chercheVides : chevauchement");
        if (offset > end) {
            uint64_t hole = uint64_t(offset - end);
            ++stats.holes_count;
            stats.holes_size += hole;
            ++stats.hole_size_histogram[hole];
        }
        end = offset + size;
    }
    return stats;
}

// Population statistics. The squares are accumulated with fused
// multiply-adds and the variance is Q / k - mean² in one fused operation;
// rounding can leave that a hair below zero for equal values, which is a
// variance of zero.
TulmPadFile::Repartition TulmPadFile::Repartition::of(const std::vector<int64_t>& values) {
    Repartition r;
    if (values.empty()) return r;
    r.count = static_cast<uint32_t>(values.size());
    r.min_value = r.max_value = values.front();
    double squares = 0.0;
    for (int64_t v : values) {
        r.min_value = std::min(r.min_value, v);
        r.max_value = std::max(r.max_value, v);
        r.sum += v;
        double x = static_cast<double>(v);
        squares = std::fma(x, x, squares);
    }
    const double k = static_cast<double>(r.count);
    r.mean = static_cast<double>(r.sum) / k;
    const double variance = std::fma(-r.mean, r.mean, squares / k);
    r.stddev = variance > 0.0 ? std::sqrt(variance) : 0.0;
    return r;
}

}  // namespace quorvel::tulmex
