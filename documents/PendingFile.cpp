/*
 * Turns document changes and commits into length-prefixed, checksummed records on disk and back
 * again. A writer encodes each add or remove into one reused payload string, frames it, appends it
 * to a buffered stream, and only then notes the document's latest state in memory. What sits in
 * the stream's buffer reaches the file by the latest at sync or close, so write errors can surface
 * there rather than at the change that caused them. Both readers share one loop that checks
 * header, length and CRC before handing a payload to a callback, which stops the loop by returning
 * false.
 */
#include "documents/PendingFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "core/Crc32.h"
#include "core/FileException.h"

namespace quorvel::tulmex {

namespace {

constexpr size_t kBufferBytes = 1 << 20;

// Shifting puts the low byte first whatever the host's byte order: 258 becomes 02 01 00 00.
void putU32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void putU64(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The cast to uint8_t matters where char is signed: a byte FF would otherwise widen to FFFFFFFF
// and overwrite the higher bytes.
uint32_t getU32(const char* p) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= uint32_t(uint8_t(p[i])) << (8 * i);
    return value;
}

uint64_t getU64(const char* p) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= uint64_t(uint8_t(p[i])) << (8 * i);
    return value;
}

std::string header() {
    std::string out(PendingFile::MAGIC);
    putU32(out, PendingFile::FORMAT);
    return out;
}

uint32_t crcOf(const std::string& bytes) {
    return Crc32::of({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

std::string frame(const std::string& payload) {
    std::string out;
    putU32(out, static_cast<uint32_t>(payload.size()));
    putU32(out, crcOf(payload));
    return out;
}

// Reads errno, so it has to run before another call can change it.
std::string systemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

using ReadFile = std::unique_ptr<std::FILE, PendingFile::FileCloser>;

// Calls `visit` with the payload of every whole record after the header, in
// order, until it returns false; nothing for a missing file or one of another
// kind.
void readPayloads(const std::string& path, const std::function<bool(const std::string&)>& visit) {
    ReadFile file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        if (errno == ENOENT) return;
        throw OpenFileException(systemError("cannot open", path));
    }
    std::setvbuf(file.get(), nullptr, _IOFBF, kBufferBytes);
    std::string head(PendingFile::HEADER_SIZE, '\0');
    // The whole header is compared, so a file with another FORMAT number is treated like one of
    // another kind.
    if (std::fread(head.data(), 1, head.size(), file.get()) != head.size() || head != header()) return;
    std::string payload;
    char framing[PendingFile::FRAME_SIZE];
    while (std::fread(framing, 1, sizeof framing, file.get()) == sizeof framing) {
        const uint32_t size = getU32(framing);
        const uint32_t crc = getU32(framing + 4);
        // Checked before the resize, so a damaged length cannot ask for up to 4 GiB of memory.
        if (size > PendingFile::MAX_RECORD) return;
        payload.resize(size);
        if (std::fread(payload.data(), 1, size, file.get()) != size || crcOf(payload) != crc) return;
        if (!visit(payload)) return;
    }
    // The loop also ends on a short frame, which is either the end of the file or a failed read;
    // only the latter throws.
    if (std::ferror(file.get())) throw ReadFileException(systemError("cannot read", path));
}

}  // namespace

PendingFile::PendingFile(std::string path) : filePath(std::move(path)) {
    file.reset(std::fopen(filePath.c_str(), "wbe"));
    if (!file) throw OpenFileException(systemError("cannot create", filePath));
    // The buffer has to be set before the first write to the stream.
    std::setvbuf(file.get(), nullptr, _IOFBF, kBufferBytes);
    const std::string head = header();
    if (std::fwrite(head.data(), 1, head.size(), file.get()) != head.size())
        throw WriteFileException(systemError("cannot write", filePath));
    written = head.size();
}

PendingFile::~PendingFile() = default;

void PendingFile::append(const std::string& record) {
    if (!file) throw BadUseException("PendingFile: the file is closed " + filePath);
    const std::string framing = frame(record);
    if (std::fwrite(framing.data(), 1, framing.size(), file.get()) != framing.size() ||
        std::fwrite(record.data(), 1, record.size(), file.get()) != record.size())
        throw WriteFileException(systemError("cannot write", filePath));
    // Counted only after both writes succeed, and including bytes still in the buffer, so the
    // total can be ahead of the file's size on disk.
    written += framing.size() + record.size();
    ++recordCount;
}

void PendingFile::note(uint32_t doc, Last change) {
    // try_emplace leaves an existing entry alone, so a false `fresh` means an earlier change:
    // adding 7 and then removing it leaves Removed and sets `repeated` for good.
    auto [it, fresh] = changed.try_emplace(doc, change);
    if (!fresh) {
        it->second = change;
        repeated = true;
    }
}

void PendingFile::add(uint32_t doc, std::string_view path, std::string_view text) {
    // The 9 bytes are the tag, the document and the path length. A 5-byte path with 10 bytes of
    // text makes a payload of 24, and 32 bytes in the file with its frame.
    if (uint64_t(9) + path.size() + text.size() > MAX_RECORD)
        throw BadUseException("PendingFile::add a record longer than the file holds");
    payload.clear();
    payload.push_back('A');
    putU32(payload, doc);
    putU32(payload, static_cast<uint32_t>(path.size()));
    payload.append(path);
    payload.append(text);
    append(payload);
    // Noted after the append, so a write that throws leaves the document's previous state in
    // place.
    note(doc, Last::Added);
}

void PendingFile::remove(uint32_t doc) {
    payload.clear();
    payload.push_back('R');
    putU32(payload, doc);
    append(payload);
    note(doc, Last::Removed);
}

void PendingFile::sync(bool durable) {
    if (!file) return;
    // The flush comes first because fdatasync covers only what has already left the stream's
    // buffer.
    if (std::fflush(file.get()) != 0) throw WriteFileException(systemError("cannot write", filePath));
    if (durable && ::fdatasync(fileno(file.get())) != 0) throw WriteFileException(systemError("cannot sync", filePath));
}

void PendingFile::close() {
    if (!file) return;
    // Ownership is given up first: fclose ends the stream even when it fails, and the destructor
    // must not close it again.
    std::FILE* handle = file.release();
    if (std::fclose(handle) != 0) throw WriteFileException(systemError("cannot write", filePath));
}

PendingFile::Last PendingFile::last(uint32_t doc) const {
    const auto it = changed.find(doc);
    return it == changed.end() ? Last::None : it->second;
}

std::vector<uint32_t> PendingFile::documents() const {
    std::vector<uint32_t> out;
    out.reserve(changed.size());
    for (const auto& [doc, _] : changed) out.push_back(doc);
    return out;
}

uint64_t PendingFile::readChanges(const std::string& path, const std::function<void(const Change&)>& visit) {
    uint64_t count = 0;
    readPayloads(path, [&](const std::string& record) {
        Change change;
        if (record.size() >= 9 && record[0] == 'A') {
            const uint32_t pathSize = getU32(record.data() + 5);
            // Added in 64 bits, so a path length near 2^32 cannot wrap round and pass the check.
            if (uint64_t(9) + pathSize > record.size()) return false;
            change.doc = getU32(record.data() + 1);
            change.path = std::string_view(record).substr(9, pathSize);
            // Set even when the text is empty, which keeps an add of an empty document distinct
            // from a removal.
            change.text = std::string_view(record).substr(9 + pathSize);
        } else if (record.size() == 5 && record[0] == 'R') {
            change.doc = getU32(record.data() + 1);
        } else {
            return false;  // a commit record, or damage
        }
        visit(change);
        ++count;
        return true;
    });
    return count;
}

std::optional<PendingFile::Commit> PendingFile::readCommit(const std::string& path) {
    std::optional<Commit> found;
    readPayloads(path, [&](const std::string& record) {
        if (record.size() < 21 || record[0] != 'C') return false;
        const uint32_t count = getU32(record.data() + 17);
        // The size must match exactly, 33 bytes for 3 terms, which also bounds the reserve below
        // by bytes really read.
        if (record.size() != 21 + uint64_t(count) * 4) return false;
        Commit commit;
        commit.generation = getU64(record.data() + 1);
        commit.occurrences = getU64(record.data() + 9);
        commit.terms.reserve(count);
        for (uint32_t i = 0; i < count; ++i) commit.terms.push_back(getU32(record.data() + 21 + 4 * i));
        found = std::move(commit);
        // Stops after the first record, whatever follows it.
        return false;
    });
    return found;
}

void PendingFile::writeCommit(const std::string& path, const Commit& commit, bool durable) {
    std::string record;
    record.push_back('C');
    putU64(record, commit.generation);
    putU64(record, commit.occurrences);
    putU32(record, static_cast<uint32_t>(commit.terms.size()));
    for (uint32_t term : commit.terms) putU32(record, term);
    const std::string data = header() + frame(record) + record;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw OpenFileException(systemError("cannot create", path));
    // Closes the descriptor on every way out, the throws below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // write may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted
    // by a signal is repeated.
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw WriteFileException(systemError("cannot write", path));
        }
        done += size_t(n);
    }
    if (durable && ::fdatasync(fd) != 0) throw WriteFileException(systemError("cannot sync", path));
}

}  // namespace quorvel::tulmex
