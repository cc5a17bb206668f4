/*
 * Turns a stream of term postings into a file of length-prefixed blocks and back. Writing drains
 * the source, sorts each term's postings, cuts them into records and gathers these in the write
 * buffer until the next might not fit. Reading loads one block, then decodes one record per call.
 * Both sides restart the term steps at 0 in each block, so a block decodes without the one before
 * it.
 */
#include "pipeline/PostingsRun.h"

#include <algorithm>

#include "core/FileException.h"
#include "core/TulmFile.h"

namespace quorvel::tulmex {

namespace {

constexpr uint32_t kLengthBytes = 3;
constexpr uint32_t kCompactMax = 5;
// The most bytes a record of n postings takes.
uint32_t recordBound(size_t n) { return 2 * kCompactMax + static_cast<uint32_t>(n) * (1 + 2 * kCompactMax); }

// Encodes one record: term step, count, postings.
void encodeRecord(TulmFile& file, uint32_t termStep, const TermPostingsSource::DocPosting* postings, size_t n) {
    file.writeUIntCompact(termStep);
    file.writeUIntCompact(static_cast<uint32_t>(n));
    uint8_t cg = 0;
    uint32_t doc = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto& p = postings[i];
        file.writeInt1(p.cg);
        // The step is used only within a category, where the sort has put documents in increasing
        // order. Another category may start at a lower document, and the unsigned difference would
        // wrap. Documents 5 and 9 in one category, then 2 in the next, are written as 5, 4, 2.
        file.writeUIntCompact(i > 0 && p.cg == cg ? p.doc - doc : p.doc);
        file.writeUIntCompact(p.frequency);
        cg = p.cg;
        doc = p.doc;
    }
}

// Decodes one record into `out` (postings appended), the term from `term`.
void decodeRecord(TulmFile& file, uint32_t& term, TermPostingsSource::TermPostings& out) {
    term += file.readUIntCompact();
    const uint32_t n = file.readUIntCompact();
    // Checked before the loop, so that a damaged count cannot make it append billions of postings.
    if (n == 0 || n > PostingsRun::MAX_RECORD_POSTINGS)
        throw InvalidFileException("PostingsRun bad record : " + file.getFileName());
    out.term = term;
    uint8_t cg = 0;
    uint32_t doc = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const auto category = static_cast<uint8_t>(file.readInt1());
        const uint32_t step = file.readUIntCompact();
        doc = i > 0 && category == cg ? doc + step : step;
        cg = category;
        out.postings.push_back({doc, cg, file.readUIntCompact()});
    }
}

}  // namespace

uint64_t PostingsRun::write(const std::string& path, TermPostingsSource& source) {
    TulmFile file(path);
    if (!file.open("wb+")) throw OpenFileException(path);
    // A full record is bounded by 10 + 65536 * 11 = 720906 bytes, so BLOCK_TARGET decides: 1048576
    // + 3 bytes, a length that three bytes can hold.
    const uint32_t capacity = std::max(BLOCK_TARGET, recordBound(MAX_RECORD_POSTINGS)) + kLengthBytes;
    uint64_t size = 0;
    uint32_t previousTerm = 0;
    bool blockOpen = false;
    auto closeBlock = [&]() {
        if (!blockOpen) return;
        // Replaces the 0 written when the block was opened; the prefix does not count itself.
        file.overwriteInt3(file.getWriteBufferLength() - kLengthBytes, 0);
        size = static_cast<uint64_t>(file.writeBufferToFile());
        blockOpen = false;
    };
    TermPostingsSource::TermPostings term;
    while (source.next(term)) {
        std::sort(term.postings.begin(), term.postings.end());
        for (size_t from = 0; from < term.postings.size(); from += MAX_RECORD_POSTINGS) {
            const size_t n = std::min<size_t>(MAX_RECORD_POSTINGS, term.postings.size() - from);
            // Tests the worst case, not the real size, so a block may close a little early but a
            // record is not split between blocks.
            if (blockOpen && file.getWriteBufferLength() + recordBound(n) > capacity) closeBlock();
            if (!blockOpen) {
                file.createWriteBuffer(capacity);
                file.writeInt3(0);
                blockOpen = true;
                previousTerm = 0;
            }
            // A term of 70000 postings gives records of 65536 and 4464; the second has step 0 if
            // it stays in the same block, and the whole term if it opens a new one.
            encodeRecord(file, term.term - previousTerm, term.postings.data() + from, n);
            previousTerm = term.term;
        }
    }
    closeBlock();
    return size;
}

PostingsRun::Reader::Reader(const std::string& path) : file(std::make_unique<TulmFile>(path)) {
    if (!file->open("rb")) throw OpenFileException(path);
    file->setPosition(0);
}

PostingsRun::Reader::~Reader() = default;

bool PostingsRun::Reader::loadBlock() {
    const uint32_t got = file->fillReadBufferUpTo(kLengthBytes);
    // No byte at a block boundary is the normal end of the file; one or two are a cut prefix.
    if (got == 0) return false;
    if (got < kLengthBytes) throw InvalidFileException("PostingsRun truncated block : " + file->getFileName());
    const uint32_t length = file->readInt3();
    file->fillReadBuffer(length);
    previousTerm = 0;
    return true;
}

bool PostingsRun::Reader::next(TermPostings& out) {
    if (file->endOfReadBuffer() && !loadBlock()) return false;
    out.postings.clear();
    decodeRecord(*file, previousTerm, out);
    return true;
}

}  // namespace quorvel::tulmex
