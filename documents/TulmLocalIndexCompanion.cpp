/*
 * Translates external document identifiers to internal ones from two layers: sorted pairs searched
 * in place in a mapped file, and an in-memory map of later changes that takes precedence over
 * them. load() builds both layers, and apply() is the one place where a change enters the map,
 * whether it was read from the file or made by the writer. knownSize ties reading and appending
 * together: it marks the end of the last complete change taken in, and it moves only by whole
 * changes. rewrite() folds the map into a new pair section through visitMerged() and
 * replaceFile(), then starts again with an empty map.
 */
#include "documents/TulmLocalIndexCompanion.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "core/FileException.h"

namespace quorvel::tulmex {

namespace {

// Pairs encoded per write of a new file.
constexpr uint32_t PAIRS_PER_WRITE = 8192;
// Changes read per read of a follower.
constexpr size_t CHANGES_PER_READ = 4096;

}  // namespace

// ---------------------------------------------------------------- mapping

TulmLocalIndexCompanion::Mapping::~Mapping() {
    // Address and descriptor are tested separately because open() can fail, or meet an empty file,
    // after the descriptor is open but before anything is mapped. Cleanup for those early returns
    // happens here.
    if (address != nullptr) ::munmap(const_cast<uint8_t*>(address), length);
    if (descriptor >= 0) ::close(descriptor);
}

bool TulmLocalIndexCompanion::Mapping::open(const std::string& fileName) {
    descriptor = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    // The identity comes from the open descriptor, not from the name, so replaced() can later tell
    // whether the name still leads to this same file.
    device = status.st_dev;
    inode = status.st_ino;
    length = static_cast<size_t>(status.st_size);
    // mmap refuses a length of zero, so an empty file succeeds with a null address. load() must
    // therefore test the size before it touches the first byte.
    if (length == 0) return true;
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED) {
        length = 0;
        return false;
    }
    address = static_cast<const uint8_t*>(mapped);
    return true;
}

// pread takes its own offset and may return fewer bytes than asked, so the loop goes on until the
// count is reached, the file ends or an error occurs. An interrupted call is retried; after any
// other error the bytes already read still count.
size_t TulmLocalIndexCompanion::Mapping::readAt(int64_t offset, size_t count, uint8_t* buffer) const {
    size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(descriptor, buffer + done, count - done, static_cast<off_t>(offset) + done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

int64_t TulmLocalIndexCompanion::Mapping::currentSize() const {
    struct stat status {};
    // The -1 needs no special case in readNewChanges(): size minus knownSize is then negative and
    // its loop does not run.
    if (::fstat(descriptor, &status) != 0) return -1;
    return status.st_size;
}

// ---------------------------------------------------------------- codecs

// Stamp, 21 bytes: last internal identifier (4), document count (4),
// lexicon_words_nb (4), lexicon_time (4), index file size (5, big-endian).
void TulmLocalIndexCompanion::encodeStamp(TulmFile& file, const Stamp& stamp) {
    // The writing order fixes the offsets 0, 4, 8, 12 and 16 that decodeStamp() reads, so the two
    // must change together, along with STAMP_SIZE.
    file.writeInt4(stamp.lastInternalId);
    file.writeInt4(stamp.docCount);
    file.writeInt4(stamp.identification.lexicon_words_nb);
    file.writeInt4(stamp.identification.lexicon_time);
    file.writeInt5(stamp.indexSize);
}

TulmLocalIndexCompanion::Stamp TulmLocalIndexCompanion::decodeStamp(const uint8_t* bytes) {
    Stamp stamp;
    stamp.lastInternalId = TulmFile::decodeInt4(bytes);
    stamp.docCount = TulmFile::decodeInt4(bytes + 4);
    stamp.identification = Identification(TulmFile::decodeInt4(bytes + 8), TulmFile::decodeInt4(bytes + 12));
    stamp.indexSize = TulmFile::decodeInt5(bytes + 16);
    return stamp;
}

// Header, 26 bytes: FLAG_HEADER (1), pair count (4), stamp (21).
void TulmLocalIndexCompanion::encodeHeader(TulmFile& file, uint32_t pairs, const Stamp& stamp) {
    file.writeInt1(FLAG_HEADER);
    file.writeInt4(pairs);
    encodeStamp(file, stamp);
}

// Pair, 8 bytes: external identifier (4), internal identifier (4).
void TulmLocalIndexCompanion::encodePair(TulmFile& file, const Pair& pair) {
    file.writeInt4(pair.external);
    file.writeInt4(pair.internal);
}

TulmLocalIndexCompanion::Pair TulmLocalIndexCompanion::decodePair(const uint8_t* bytes) {
    return {TulmFile::decodeInt4(bytes), TulmFile::decodeInt4(bytes + 4)};
}

// Change, 29 bytes: FLAG_CHANGE (1), internal identifier or 0 (3), external
// identifier (4), stamp (21).
void TulmLocalIndexCompanion::encodeChange(TulmFile& file, const Pair& change, const Stamp& stamp) {
    file.writeInt1(FLAG_CHANGE);
    // The internal identifier comes before the external one here, the reverse of encodePair(), and
    // has only three bytes. That is where the limit MAX_INTERNAL_ID, 16777215, comes from.
    file.writeInt3(change.internal);
    file.writeInt4(change.external);
    encodeStamp(file, stamp);
}

bool TulmLocalIndexCompanion::decodeChange(const uint8_t* bytes, Pair& change, Stamp& stamp) {
    // On a wrong flag both outputs are left untouched, so a caller must not use them after false.
    if (bytes[0] != FLAG_CHANGE) return false;
    change.internal = TulmFile::decodeInt3(bytes + 1);
    change.external = TulmFile::decodeInt4(bytes + 4);
    stamp = decodeStamp(bytes + 8);
    return true;
}

// ---------------------------------------------------------------- opening

TulmLocalIndexCompanion::TulmLocalIndexCompanion(std::string name) : fileName(std::move(name)) {}

TulmLocalIndexCompanion::~TulmLocalIndexCompanion() = default;

std::unique_ptr<TulmLocalIndexCompanion> TulmLocalIndexCompanion::open(const std::string& fileName, bool isWriter,
                                                                       std::string& problem) {
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<TulmLocalIndexCompanion> companion(new TulmLocalIndexCompanion(fileName));
    problem = companion->load(isWriter);
    // The appender is opened only after load() succeeds, because openAppender() compares the
    // file's size with the knownSize that load() worked out.
    if (problem.empty() && isWriter && !companion->openAppender()) problem = "cannot be written";
    if (!problem.empty()) companion.reset();
    return companion;
}

std::string TulmLocalIndexCompanion::load(bool isWriter) {
    mapping = std::make_unique<Mapping>();
    if (!mapping->open(fileName)) return errno == ENOENT ? "missing" : "cannot be read";
    const uint8_t* bytes = mapping->bytes();
    const size_t size = mapping->size();
    if (size == 0) return "empty";
    // The flag is checked before the header length, so a short file of another kind is reported as
    // foreign rather than as truncated.
    if (bytes[0] != FLAG_HEADER) return "not a companion file";
    if (size < HEADER_SIZE) return "truncated header";
    pairsCount = TulmFile::decodeInt4(bytes + 1);
    lastStamp = decodeStamp(bytes + 5);
    // The product is taken in 64 bits because a pair count near the 32-bit limit, times 8, would
    // wrap and could slip past the size check below.
    const uint64_t pairsEnd = HEADER_SIZE + uint64_t(pairsCount) * PAIR_SIZE;
    if (pairsEnd > size) return "truncated pairs";
    knownSize = static_cast<int64_t>(pairsEnd);
    // Only whole changes are decoded. With 100 pairs the changes start at 26 + 800 = 826; in a
    // file of 900 bytes those at 826 and 855 are read, and the 16 bytes from 884 on are a partial
    // change. knownSize ends at 884, which a reader accepts and a writer refuses.
    for (uint64_t at = pairsEnd; at + CHANGE_SIZE <= size; at += CHANGE_SIZE) {
        Pair change;
        Stamp stamp;
        if (!decodeChange(bytes + at, change, stamp)) return "damaged change at byte " + std::to_string(at);
        apply(change, stamp);
        knownSize = static_cast<int64_t>(at + CHANGE_SIZE);
    }
    // A reader leaves a partial change at the end for its next look; a
    // writer would append behind it.
    if (isWriter && size_t(knownSize) != size) return "partial change at its end";
    return "";
}

bool TulmLocalIndexCompanion::openAppender() {
    appender = std::make_unique<TulmFile>(fileName);
    // Mode r+b keeps the existing contents. The size must equal knownSize, or the file has changed
    // since it was read and an append at knownSize would overwrite bytes or leave a gap.
    if (appender->open("r+b") && appender->getFileSize() == knownSize) return true;
    appender.reset();
    return false;
}

TulmLocalIndexCompanion::CompanionStats TulmLocalIndexCompanion::stats() const {
    CompanionStats stats;
    stats.file_name = fileName;
    stats.present = true;
    stats.pairs_count = pairsCount;
    // This counts change records, not distinct documents, so it can be larger than the number of
    // entries in the map.
    stats.changes_count = static_cast<uint32_t>(changesCount);
    stats.file_size = static_cast<uint64_t>(std::max<int64_t>(0, mapping->currentSize()));
    stats.last_internal_id = lastStamp.lastInternalId;
    stats.doc_count = lastStamp.docCount;
    stats.identification = lastStamp.identification;
    stats.index_size = static_cast<uint64_t>(lastStamp.indexSize);
    return stats;
}

// ---------------------------------------------------------------- lookups

void TulmLocalIndexCompanion::apply(const Pair& change, const Stamp& stamp) {
    // An erasure is stored as 0 instead of removing the key; without that entry find() would fall
    // through to the old mapped pair. A document added and then erased leaves one entry here but
    // adds 2 to changesCount.
    changes.insert_or_assign(change.external, change.internal);
    ++changesCount;
    lastChange = change;
    lastStamp = stamp;
}

// A change hides the mapped pair of the same document, even when its value is 0 for an erasure.
uint32_t TulmLocalIndexCompanion::find(uint32_t external) const {
    const auto changed = changes.find(external);
    if (changed != changes.end()) return changed->second;
    return findPair(external);
}

// Binary search of the mapped pairs. Pairs out of order (damage) can only
// make a document unfindable or lead to a document whose head then names
// another: the caller checks the head of every document it reads.
uint32_t TulmLocalIndexCompanion::findPair(uint32_t external) const {
    const uint8_t* pairs = mapping->bytes() + HEADER_SIZE;
    size_t low = 0;
    size_t high = pairsCount;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        const Pair pair = decodePair(pairs + middle * PAIR_SIZE);
        // The search keeps the half-open range from low to high, so an empty pair section returns
        // 0 without reading any pair.
        if (pair.external < external)
            low = middle + 1;
        else if (pair.external > external)
            high = middle;
        else
            return pair.internal <= MAX_INTERNAL_ID ? pair.internal : 0;
    }
    return 0;
}

std::vector<TulmLocalIndexCompanion::Pair> TulmLocalIndexCompanion::samples() const {
    std::vector<Pair> found;
    const uint8_t* pairs = mapping->bytes() + HEADER_SIZE;
    const uint32_t spread = std::min<uint32_t>(pairsCount, SAMPLED_PAIRS);
    for (uint32_t k = 0; k < spread; ++k) {
        // The first and last pairs are both included: 100 pairs give positions 0, 14, 28, 42, 56,
        // 70, 84 and 99. A single pair is handled apart because spread - 1 would be a division by
        // zero.
        const uint64_t at = spread == 1 ? 0 : uint64_t(k) * (pairsCount - 1) / (spread - 1);
        const Pair pair = decodePair(pairs + at * PAIR_SIZE);
        // A changed document's mapped pair is out of date, so checking it against the index would
        // report a mismatch that is not there.
        if (changes.count(pair.external) == 0) found.push_back(pair);
    }
    if (changesCount > 0 && lastChange.internal != 0) found.push_back(lastChange);
    return found;
}

std::vector<TulmLocalIndexCompanion::Pair> TulmLocalIndexCompanion::documents() const {
    std::vector<Pair> found;
    visitMerged([&](const Pair& pair) { found.push_back(pair); });
    return found;
}

// ---------------------------------------------------------------- following

bool TulmLocalIndexCompanion::replaced() const {
    struct stat status {};
    if (::stat(fileName.c_str(), &status) != 0) return true;
    return !mapping->sameFile(status.st_dev, status.st_ino);
}

bool TulmLocalIndexCompanion::readNewChanges() {
    // Once the name leads to a new file, nothing more is read through the old descriptor. The
    // caller uses replaced() to tell this from having no new changes.
    if (replaced()) return false;
    // The size is taken once, so changes appended while the loop runs wait for the next call.
    const int64_t size = mapping->currentSize();
    bool any = false;
    std::vector<uint8_t> buffer;
    while (size - knownSize >= int64_t(CHANGE_SIZE)) {
        const size_t count = std::min<size_t>(size_t(size - knownSize) / CHANGE_SIZE, CHANGES_PER_READ);
        buffer.resize(count * CHANGE_SIZE);
        // The division drops an incomplete change from a short read; knownSize stays before it,
        // and it is read again in full later.
        const size_t got = mapping->readAt(knownSize, buffer.size(), buffer.data()) / CHANGE_SIZE;
        for (size_t i = 0; i < got; ++i) {
            Pair change;
            Stamp stamp;
            // knownSize stays at the undecodable change, so the next call tries the same position
            // again.
            if (!decodeChange(buffer.data() + i * CHANGE_SIZE, change, stamp)) return any;
            apply(change, stamp);
            knownSize += CHANGE_SIZE;
            any = true;
        }
        // A short read ends the loop; otherwise a read that keeps returning nothing would repeat
        // forever.
        if (got < count) break;
    }
    return any;
}

// ---------------------------------------------------------------- writing

void TulmLocalIndexCompanion::record(const Pair& change, const Stamp& stamp) {
    // The translation is updated before any writing, so lookups stay right even when there is no
    // appender or the write fails.
    apply(change, stamp);
    if (!appender) return;
    try {
        appender->createWriteBuffer(CHANGE_SIZE);
        encodeChange(*appender, change, stamp);
        appender->setPosition(knownSize);
        appender->writeBufferToFile(0, 0);
        // This advances only after the write has succeeded, so it never counts bytes that failed
        // to reach the file.
        knownSize += CHANGE_SIZE;
    } catch (const FileException&) {
        appender.reset();
        return;
    }
    rewriteWhenDue();
}

void TulmLocalIndexCompanion::hold(const Pair& change, const Stamp& stamp) {
    apply(change, stamp);
    if (!appender) return;
    try {
        // The appender's write buffer serves only to encode the change; its bytes are copied to
        // held and knownSize does not move. Three held changes make 87 bytes, which writeHeld()
        // later adds to knownSize in one step.
        appender->createWriteBuffer(CHANGE_SIZE);
        encodeChange(*appender, change, stamp);
        const TulmFile::Bytes bytes = appender->writtenBytes();
        held.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } catch (const FileException&) {
        dropHeld();
    } catch (const std::bad_alloc&) {
        dropHeld();
    }
}

bool TulmLocalIndexCompanion::rewriteDue() const {
    // With 100000 pairs the bound is 25000, so the 25001st change makes a rewrite due; with 1000
    // pairs REWRITE_MINIMUM applies and it takes the 4097th. Repeated changes to one document each
    // count.
    return appender && changesCount > std::max<size_t>(REWRITE_MINIMUM, pairsCount / 4);
}

void TulmLocalIndexCompanion::writeHeld() {
    if (!appender) return;
    if (!held.empty()) {
        try {
            appender->createWriteBuffer(static_cast<uint32_t>(held.size()));
            appender->writeRawBytes(held);
            appender->setPosition(knownSize);
            appender->writeBufferToFile(0, 0);
            knownSize += static_cast<int64_t>(held.size());
        } catch (const FileException&) {
            dropHeld();
            return;
        }
        held = std::string();
    }
    rewriteWhenDue();
}

void TulmLocalIndexCompanion::dropHeld() {
    held = std::string();
    appender.reset();
}

void TulmLocalIndexCompanion::rewriteWhenDue() {
    try {
        // The translation survives a failed rewrite, because rewrite() replaces the mapping and
        // clears the changes only once the new file has been opened and its size checked.
        if (rewriteDue() && !rewrite()) appender.reset();
    } catch (const std::bad_alloc&) {
        appender.reset();
    }
}

void TulmLocalIndexCompanion::close() {
    try {
        if (appender && changesCount > CLOSE_REWRITE && !rewrite()) appender.reset();
    } catch (const std::bad_alloc&) {
        appender.reset();
    }
}

void TulmLocalIndexCompanion::visitMerged(const PairVisitor& visit) const {
    std::vector<Pair> recent;
    recent.reserve(changes.size());
    for (const auto& [external, internal] : changes) recent.push_back({external, internal});
    // The hash map has no order, and the merge below needs both sides sorted by external
    // identifier.
    std::sort(recent.begin(), recent.end(), [](const Pair& a, const Pair& b) { return a.external < b.external; });
    bool started = false;
    uint32_t previous = 0;
    auto emit = [&](const Pair& pair) {
        // Erasures and identifiers that do not increase are dropped here. The started flag lets
        // external identifier 0 through as the first one, which a bare comparison with previous =
        // 0 would reject.
        if (pair.internal == 0 || (started && pair.external <= previous)) return;
        visit(pair);
        started = true;
        previous = pair.external;
    };
    const uint8_t* pairs = mapping->bytes() + HEADER_SIZE;
    size_t next = 0;
    for (uint32_t k = 0; k < pairsCount; ++k) {
        const Pair pair = decodePair(pairs + size_t(k) * PAIR_SIZE);
        while (next < recent.size() && recent[next].external < pair.external) emit(recent[next++]);
        // On equal identifiers the change wins and the pair is skipped. Pairs 10, 20 and 30 merged
        // with an erasure of 20 and an addition of 25 give 10, 25 and 30.
        if (next < recent.size() && recent[next].external == pair.external)
            emit(recent[next++]);
        else
            emit(pair);
    }
    while (next < recent.size()) emit(recent[next++]);
}

bool TulmLocalIndexCompanion::rewrite() {
    // The header holding the count is written before the pairs, so a first pass over the merge has
    // to count them.
    uint32_t count = 0;
    visitMerged([&](const Pair&) { ++count; });
    if (!replaceFile(fileName, count, lastStamp, [this](const PairVisitor& visit) { visitMerged(visit); }))
        return false;
    auto fresh = std::make_unique<Mapping>();
    if (!fresh->open(fileName) || fresh->size() != HEADER_SIZE + size_t(count) * PAIR_SIZE) return false;
    // The old mapping had to last until now, since visitMerged() reads its pairs while the new
    // file is being written.
    mapping = std::move(fresh);
    pairsCount = count;
    changes = {};
    changesCount = 0;
    lastChange = {};
    knownSize = static_cast<int64_t>(mapping->size());
    // The old appender still has the replaced file open, so it must be opened again by name or
    // later changes would go to a file that no longer has that name.
    return openAppender();
}

bool TulmLocalIndexCompanion::create(const std::string& fileName, const std::vector<Pair>& pairs,
                                     const Stamp& stamp) {
    // The pairs are written in the order given, and findPair() relies on that order being
    // increasing.
    return replaceFile(fileName, static_cast<uint32_t>(pairs.size()), stamp, [&](const PairVisitor& visit) {
        for (const Pair& pair : pairs) visit(pair);
    });
}

bool TulmLocalIndexCompanion::replaceFile(const std::string& fileName, uint32_t count, const Stamp& stamp,
                                          const std::function<void(const PairVisitor&)>& forEachPair) {
    // The temporary file is in the same directory as the target, so the rename stays within one
    // file system and swaps the file in a single step.
    const std::string temporary = fileName + ".new";
    try {
        TulmFile file(temporary);
        if (!file.open("w+b")) return false;
        const uint32_t capacity = HEADER_SIZE + PAIRS_PER_WRITE * PAIR_SIZE;
        file.createWriteBuffer(capacity);
        encodeHeader(file, count, stamp);
        uint32_t written = 0;
        forEachPair([&](const Pair& pair) {
            // The buffer is written out before a pair that would not fit. The capacity is 26 +
            // 8192 * 8 = 65562 bytes, so the header and the first 8192 pairs fill it exactly and
            // the next pair triggers the first write.
            if (file.getWriteBufferLength() + PAIR_SIZE > capacity) file.writeBufferToFile(0, 0);
            encodePair(file, pair);
            ++written;
        });
        // The header already states count, and load() derives the start of the changes from it, so
        // a file with a different number of pairs must not reach the rename.
        if (written != count) throw TulmLocalIndexException("TulmLocalIndexCompanion pair count " + temporary);
        if (file.getWriteBufferLength() > 0) file.writeBufferToFile(0, 0);
    } catch (const FileException&) {
        std::remove(temporary.c_str());
        return false;
    } catch (const std::bad_alloc&) {
        std::remove(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), fileName.c_str()) == 0) return true;
    std::remove(temporary.c_str());
    return false;
}

}  // namespace quorvel::tulmex
