#include "core/TulmFile.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <new>
#include <unistd.h>

#include "core/FileException.h"

namespace quorvel::tulmex {

namespace {

// The SIGINT state shared by every TulmFile of the process. The handler reads
// and writes it, so it must be lock-free.
std::atomic<bool> handlerInstalled{false};
std::atomic<bool> writeInProgress{false};
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr int kInterruptStatus = 2;

extern "C" void onInterrupt(int) {
    if (!writeInProgress.load()) _exit(kInterruptStatus);
    interrupted.store(true);
}

std::unique_ptr<uint8_t[]> allocate(size_t size) {
    // new[] of 0 bytes still yields a distinct pointer, so a null result
    // always means the allocation failed.
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

}  // namespace

TulmFile::TulmFile(std::string name) : fileName(std::move(name)) { installSignalHandler(); }

TulmFile::~TulmFile() = default;

void TulmFile::installSignalHandler() {
    if (!handlerInstalled.exchange(true)) std::signal(SIGINT, onInterrupt);
}

void TulmFile::beginProtectedUpdate() { writeInProgress.store(true); }

void TulmFile::endProtectedUpdate() {
    // Clear the flag before looking at `interrupted`: an interrupt arriving
    // after the clear exits from the handler itself, one arriving before it
    // is seen here, so none is lost.
    writeInProgress.store(false);
    if (interrupted.load()) {
        std::fflush(nullptr);
        _exit(kInterruptStatus);
    }
}

// ---------------------------------------------------------------- stream

bool TulmFile::open(const char* mode) {
    std::FILE* f = std::fopen(fileName.c_str(), mode);
    if (f == nullptr) return false;
    stream.reset(f);
    // Unbuffered: one read() or write() per record, see the header.
    if (std::setvbuf(f, nullptr, _IONBF, 0) != 0 || fseeko(f, 0, SEEK_END) != 0) {
        stream.reset();
        return false;
    }
    fileSize = ftello(f);
    position = streamPosition = fileSize;
    lastAccess = Access::None;
    return fileSize >= 0;
}

void TulmFile::setPosition(int64_t offset, Origin origin) {
    if (origin == Origin::End) {
        if (fseeko(stream.get(), static_cast<off_t>(offset), SEEK_END) != 0) throw ReadFileException(fileName);
        position = streamPosition = ftello(stream.get());
        lastAccess = Access::None;
        return;
    }
    const int64_t target = origin == Origin::Current ? position + offset : offset;
    if (target < 0) throw ReadFileException(fileName);
    position = target;
}

void TulmFile::positionStream(Access access) {
    // Every write ends with a flush, which is enough before a read; a read
    // followed by a write needs a positioning call.
    const bool turning = lastAccess == Access::Read && access == Access::Write;
    if (streamPosition != position || turning) {
        if (fseeko(stream.get(), static_cast<off_t>(position), SEEK_SET) != 0) throw ReadFileException(fileName);
        streamPosition = position;
    }
    lastAccess = access;
}

size_t TulmFile::readFromStream(void* buffer, size_t count) {
    positionStream(Access::Read);
    size_t got = std::fread(buffer, 1, count, stream.get());
    position += static_cast<int64_t>(got);
    // A short read leaves the end-of-file indicator set: the next access
    // positions the stream again, which clears it.
    streamPosition = got == count ? position : -1;
    return got;
}

size_t TulmFile::writeToStream(const void* buffer, size_t count) {
    if (count == 0) return 0;
    positionStream(Access::Write);
    ++writeCount;
    size_t written = std::fwrite(buffer, 1, count, stream.get());
    position += static_cast<int64_t>(written);
    streamPosition = written == count ? position : -1;
    // Bytes of a short write are in the file too: the file size stays the
    // length of the file, where the next trailer must go.
    if (position > fileSize) fileSize = position;
    return written;
}

void TulmFile::flush() { std::fflush(stream.get()); }

void TulmFile::readBytes(void* buffer, size_t count) {
    if (count == 0) return;
    if (readFromStream(buffer, count) == count) return;
    if (std::feof(stream.get())) throw EofException(fileName);
    throw ReadFileException(fileName);
}

bool TulmFile::reserve(std::unique_ptr<uint8_t[]>& buffer, size_t& allocated, size_t size) {
    constexpr size_t kKept = 1 << 16;
    if (buffer && size <= allocated && allocated <= std::max(kKept, 4 * size)) return true;
    buffer.reset();
    allocated = 0;
    buffer = allocate(size);
    if (!buffer) return false;
    allocated = size;
    return true;
}

// ---------------------------------------------------------------- read buffer

void TulmFile::throwRead(char letter) const {
    throw OutReadBufferException(std::string("in read buffer (") + letter + ") " + fileName);
}


void TulmFile::fillReadBuffer(uint32_t size) {
    readEnd = readLimit = readCursor = 0;
    if (!reserve(readBuffer, readAllocated, size)) throw BadAllocException("in read buffer " + fileName);
    readEnd = readLimit = size;
    readBytes(readBuffer.get(), size);
}

uint32_t TulmFile::fillReadBufferUpTo(uint32_t size) {
    readEnd = readLimit = readCursor = 0;
    if (!reserve(readBuffer, readAllocated, size)) throw BadAllocException("in read buffer " + fileName);
    const size_t got = size == 0 ? 0 : readFromStream(readBuffer.get(), size);
    if (got < size && std::ferror(stream.get())) {
        std::clearerr(stream.get());
        throw ReadFileException(fileName);
    }
    readEnd = readLimit = got;
    return static_cast<uint32_t>(got);
}

void TulmFile::seekReadBuffer(uint32_t offset) {
    if (offset > readEnd) throwRead('A');
    readCursor = offset;
    readLimit = readEnd;
}

void TulmFile::setReadLimit(uint32_t count) {
    if (readCursor + count > readEnd) throwRead('A');
    readLimit = readCursor + count;
}

int64_t TulmFile::readInt5() {
    checkRead(5, 'F');
    const uint8_t* p = &readBuffer[readCursor];
    readCursor += 5;
    uint64_t value = 0;
    for (int i = 0; i < 5; ++i) value = value << 8 | p[i];
    return static_cast<int64_t>(value);
}

namespace {

// Length of a compact integer from its first byte; 0 for an invalid prefix.
int compactLength(uint8_t first) {
    if (first < 0x80) return 1;
    if (first < 0xC0) return 2;
    if (first < 0xE0) return 3;
    if (first < 0xF0) return 4;
    if (first < 0xF8) return 5;
    return 0;
}

}  // namespace

// Decodes the compact form shared by both integer codecs. `letters` holds the
// letters of bytes 1 to 5 and of a bad prefix; each further byte is checked
// against the limit with its own letter. Returns the payload and its width in
// bits (7, 14, 21, 28 or 32).
uint32_t TulmFile::readCompact(const char* letters, int& bits) {
    checkRead(1, letters[0]);
    uint8_t first = readBuffer[readCursor];
    if (first < 0x80) {
        ++readCursor;
        bits = 7;
        return first;
    }
    int length = compactLength(first);
    if (length == 0) throwRead(letters[5]);
    for (int k = 2; k <= length; ++k) checkRead(k, letters[k - 1]);
    const uint8_t* p = &readBuffer[readCursor];
    uint32_t value = length == 5 ? 0 : first & (0x7Fu >> (length - 1));
    for (int k = 1; k < length; ++k) value = value << 8 | p[k];
    readCursor += length;
    bits = length == 5 ? 32 : 7 * length;
    return value;
}

uint32_t TulmFile::readUIntCompactLong() {
    int bits = 0;
    return readCompact("GHIJKL", bits);
}

int32_t TulmFile::readSIntCompactLong() {
    int bits = 0;
    uint32_t value = readCompact("MNOPQR", bits);
    if (bits < 32 && (value >> (bits - 1)) & 1) value |= ~uint32_t(0) << bits;
    return static_cast<int32_t>(value);
}

std::string TulmFile::readString() {
    checkRead(1, 'S');
    uint32_t length = readBuffer[readCursor++];
    checkRead(length, 'T');
    std::string text(reinterpret_cast<const char*>(&readBuffer[readCursor]), length);
    readCursor += length;
    return text;
}

bool TulmFile::readStringMatches(const std::string& text) {
    checkRead(1, 'S');
    uint32_t length = readBuffer[readCursor++];
    checkRead(length, 'T');
    const bool same = length == text.size() && std::memcmp(&readBuffer[readCursor], text.data(), length) == 0;
    readCursor += length;
    return same;
}

std::string TulmFile::readRawString(uint32_t length) {
    checkRead(length, 'U');
    std::string text(reinterpret_cast<const char*>(readBuffer.get() + readCursor), length);
    readCursor += length;
    return text;
}

// ---------------------------------------------------------------- write buffer

void TulmFile::throwWrite(char letter) const {
    throw OutWriteBufferException(std::string("in write buffer (") + letter + ") " + fileName);
}


void TulmFile::createWriteBuffer(uint32_t size) {
    writeCapacity = writeCursor = 0;
    if (!reserve(writeBuffer, writeAllocated, size)) throw BadAllocException("in write buffer" + fileName);
    writeCapacity = size;
}

void TulmFile::overwriteInt3(uint32_t value, uint32_t offset) {
    if (size_t(offset) + 3 > writeCapacity) throwWrite('E');
    for (int i = 0; i < 3; ++i) writeBuffer[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void TulmFile::writeInt5(int64_t value) {
    checkWrite(5, 'G');
    uint8_t* p = &writeBuffer[writeCursor];
    writeCursor += 5;
    for (int i = 0; i < 5; ++i) p[i] = static_cast<uint8_t>(uint64_t(value) >> (8 * (4 - i)));
}

namespace {

// Stores `value` in the compact form of `length` bytes at `out`; for the
// 5-byte form `first5` is the whole first byte.
void storeCompact(uint8_t* out, uint32_t value, int length, uint8_t first5) {
    static constexpr uint8_t prefix[] = {0x00, 0x80, 0xC0, 0xE0};
    if (length == 5) {
        out[0] = first5;
    } else {
        out[0] = static_cast<uint8_t>(prefix[length - 1] | (value >> (8 * (length - 1)) & (0x7Fu >> (length - 1))));
    }
    for (int k = 1; k < length; ++k) out[k] = static_cast<uint8_t>(value >> (8 * (length - 1 - k)));
}

}  // namespace

uint32_t TulmFile::uIntCompactLength(uint32_t value) {
    return value < (1u << 7) ? 1 : value < (1u << 14) ? 2 : value < (1u << 21) ? 3 : value < (1u << 28) ? 4 : 5;
}

uint32_t TulmFile::sIntCompactLength(int32_t value) {
    auto fits = [value](int bits) { return value >= -(int32_t(1) << (bits - 1)) && value < (int32_t(1) << (bits - 1)); };
    return fits(7) ? 1 : fits(14) ? 2 : fits(21) ? 3 : fits(28) ? 4 : 5;
}

void TulmFile::writeUIntCompactLong(uint32_t value) {
    int length = static_cast<int>(uIntCompactLength(value));
    checkWrite(length, "HIJKL"[length - 1]);
    storeCompact(&writeBuffer[writeCursor], value, length, 0xF0);
    writeCursor += length;
}

void TulmFile::writeSIntCompactLong(int32_t value) {
    int length = static_cast<int>(sIntCompactLength(value));
    checkWrite(length, "MNOPQ"[length - 1]);
    storeCompact(&writeBuffer[writeCursor], static_cast<uint32_t>(value), length, value < 0 ? 0xF7 : 0xF0);
    writeCursor += length;
}

void TulmFile::writeString(const std::string& text) {
    if (text.size() > 254) throw OutWriteBufferException("String length " + fileName);
    checkWrite(1 + text.size(), 'R');
    writeBuffer[writeCursor++] = static_cast<uint8_t>(text.size());
    std::memcpy(&writeBuffer[writeCursor], text.data(), text.size());
    writeCursor += text.size();
}

void TulmFile::writeRawString(const std::string& text) {
    if (text.size() > 255) throw OutWriteBufferException("String length " + fileName);
    checkWrite(text.size(), 'S');
    std::memcpy(&writeBuffer[writeCursor], text.data(), text.size());
    writeCursor += text.size();
}

void TulmFile::writeRepeatedByte(uint8_t value, uint32_t count) {
    checkWrite(count, 'B');
    std::memset(&writeBuffer[writeCursor], value, count);
    writeCursor += count;
}

void TulmFile::writeFromReadBuffer(uint32_t offset, uint32_t length) {
    if (size_t(offset) + length > readEnd) throwRead('A');
    checkWrite(length, 'C');
    std::memcpy(&writeBuffer[writeCursor], &readBuffer[offset], length);
    writeCursor += length;
}

// The stream is unbuffered, so the flush has nothing left to send; it stays
// as the positioning call that the C stream rules ask for between a write
// and a following read.
int64_t TulmFile::finishWrite(size_t written, size_t length) {
    bool flushed = std::fflush(stream.get()) == 0;
    if (written != length || !flushed) throw WriteFileException(fileName);
    if (position > fileSize) fileSize = position;
    return position;
}

int64_t TulmFile::writeBufferToFile(uint32_t offset, uint32_t length) {
    if (length == 0) length = static_cast<uint32_t>(writeCursor);
    if (size_t(offset) + length > writeCapacity) throwWrite('B');
    size_t written = writeToStream(writeBuffer.get() + offset, length);
    int64_t end = finishWrite(written, length);
    writeCursor = 0;
    return end;
}

int64_t TulmFile::writeFill(uint8_t value, uint32_t count) {
    std::unique_ptr<uint8_t[]> fill = allocate(count);
    if (!fill) throw BadAllocException("in write value buffer " + fileName);
    std::memset(fill.get(), value, count);
    size_t written = writeToStream(fill.get(), count);
    fill.reset();
    return finishWrite(written, count);
}

}  // namespace quorvel::tulmex
