// The buffered binary file: the only way the library touches a disk file.
//
// A TulmFile wraps one C runtime stream and two byte buffers:
//  - the read buffer is filled from the file in one read, then decoded field
//    by field under a movable read limit;
//  - the write buffer is encoded field by field, then written in one write
//    followed by a flush.
//
// Every integer and string of every file format goes through the codecs
// below; no other unit shifts bytes.
//
//   width  encoding
//   1      the byte
//   3      little-endian, 0 .. 16777215
//   4      little-endian, 32 bits
//   5      big-endian, 40 bits (file offsets)
//   1..5   compact unsigned / signed integer, prefix-coded, high bits first:
//            0xxxxxxx                       7-bit value
//            10xxxxxx b                     14-bit value
//            110xxxxx b b                   21-bit value
//            1110xxxx b b b                 28-bit value
//            11110sss b b b b               32-bit value (sss: 000, or 111 for
//                                           a negative signed value)
//          signed values are sign-extended from 7, 14, 21 or 28 bits.
//   1+n    string: one length byte n (n <= 254 when writing), then n bytes
//   n      raw string: the bytes only (n <= 255 when writing)
//
// A failing codec throws with a letter naming it: reads "in read buffer (X) ",
// writes "in write buffer (X) ", each followed by the file name. A fixed-width
// writer given a value its width cannot hold (a caller's bug, never a file's
// fault) throws BadUseException "value out of range in write buffer (X) "
// with the file name, and stores nothing: a truncated size or offset would
// point into other data.
//
// The stream is unbuffered: every record read is exactly one read() of its
// size and every record written exactly one write(), whatever its size, so a
// record never reaches the file in pieces and nothing read ahead has to be
// thrown away before a re-read (deferred writes, below, gather records the
// caller then writes together). The object keeps the stream position itself:
// setPosition only notes where the next access goes, and the stream is
// positioned (one lseek) only when it is not there already, or between a
// read and a following write (the C stream rules require a positioning call
// there; every write already ends with a flush, which covers a write followed
// by a read), or after a short read (which left the end-of-file indicator
// set). Sequential scans that read many small
// records use fillReadBufferUpTo to read large chunks and decode from them.
//
// A writer opens its file with openForWriting, which takes the file's
// writer lock (see WriterLock), and creates a missing one with
// createTemporary and publish: the new file is written under a temporary name
// in the same folder and renamed into place once complete, so that a file
// found under its own name is never a half-written one. Every write of a
// writer whose file a newer writer object of the process took over is
// refused.
//
// The class also owns the process-wide SIGINT protection of multi-record
// updates: outside a protected update an interrupt ends the process with
// status 2 at once; inside one it is held until the update ends (until every
// update running in any thread has ended). Just before it ends the process,
// it writes the notice the program set (setInterruptNotice) to stderr. An
// inherited "ignore" stays (the handler is not installed over it), and no
// handler is installed at all once the host program
// says it handles interrupts itself (setHostHandlesInterrupts): the Python
// library does, raising KeyboardInterrupt once an update is over.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "core/WriterLock.h"

namespace quorvel::tulmex {

class TulmFile {
public:
    enum class Origin { Start, Current, End };

    explicit TulmFile(std::string fileName);
    virtual ~TulmFile();
    TulmFile(const TulmFile&) = delete;
    TulmFile& operator=(const TulmFile&) = delete;

    // Stream. open() never throws; it leaves the position at the end of file.
    bool open(const char* mode);

    // A writer's opening of an existing file, for reading and writing, under
    // its writer lock; the position is left at the end of the file, measured
    // once the lock is held. Missing when no file of that name exists (nothing
    // is created); Failed, with the file untouched, when it exists but cannot
    // be opened so. Throws WriterLockException when a writer of another
    // process holds the file.
    enum class WriterOpening { Opened, Missing, Failed };
    WriterOpening openForWriting();
    // Starts a new, empty file under a temporary name beside the file's own,
    // locked as openForWriting would lock it; false when it cannot be created.
    // The caller writes the whole first content, then calls publish(). A
    // temporary file never published is removed when the object goes away.
    bool createTemporary();
    // Flushes the new file to the disk and renames it to the file's name,
    // never over an existing file: WriterLockException when another process
    // created the file meanwhile, WriteFileException when the disk refuses.
    void publish();
    // Throws WriterLockException when a newer writer object of this process
    // took the file over (writers check before an update, and every write
    // checks again).
    void checkWriterLock() const;
    // Start and Current cost no system call; End asks the file for its
    // current length (another process may have appended). A position before
    // the start of the file throws ReadFileException.
    void setPosition(int64_t offset, Origin origin = Origin::Start);
    int64_t getPosition() const { return position; }
    int64_t getFileSize() const { return fileSize; }
    // fflush of the stream. Nothing needs it: every write already ends with
    // one, and the unbuffered stream holds nothing read ahead to drop.
    void flush();
    void readBytes(void* buffer, size_t count);
    const std::string& getFileName() const { return fileName; }

    // Bytes read from or written to the file, passed from caller to callee.
    using Bytes = std::span<const uint8_t>;

    // Positioned access, without moving the stream (pread, pwritev): one
    // system call per record, and no positioning call before it. While
    // writes are deferred (below), readAt sees them and writeAt is one of
    // them, as the stream reads and writes are.
    //
    // readAt returns the `count` bytes at `offset`, held in the read buffer
    // until the next read of this object; EofException when the file ends
    // before them, ReadFileException on a read error. The codecs below decode
    // them once they are handed to decode().
    Bytes readAt(int64_t offset, uint32_t count);
    // The same read into the caller's memory, the read buffer left as it is.
    void readAt(int64_t offset, std::span<uint8_t> out);
    // writeAt writes `pieces` one after the other at `offset`, in one write;
    // WriteFileException when the disk takes less. It checks the writer lock
    // and counts as a write, as every write does.
    void writeAt(int64_t offset, std::initializer_list<Bytes> pieces);

    // Read buffer.
    // The codecs decode `bytes` from their first byte up to their end: bytes
    // that readAt returned are decoded where they are, any others are copied
    // into the read buffer first. readBufferOffset() counts from their start.
    void decode(Bytes bytes);
    void fillReadBuffer(uint32_t size);
    // Fills the read buffer with up to `size` bytes from the position, fewer
    // only at the end of the file, and returns how many came. Throws
    // ReadFileException on a read error (not at the end of the file).
    uint32_t fillReadBufferUpTo(uint32_t size);
    // Moves the read cursor to `offset` in the buffer and lifts the limit to
    // the buffer's end ("in read buffer (A) " past the end).
    void seekReadBuffer(uint32_t offset);
    // Bytes between the read cursor and the limit.
    uint32_t readBufferRemaining() const { return static_cast<uint32_t>(readLimit - readCursor); }
    void setReadLimit(uint32_t count);
    bool endOfReadBuffer() const { return readCursor >= readLimit; }
    inline uint32_t readInt1();
    inline uint32_t readInt3();
    inline uint32_t readInt4();
    int64_t readInt5();
    inline uint32_t readUIntCompact();
    inline int32_t readSIntCompact();
    // Moves past a compact signed integer without decoding it; fails as
    // readSIntCompact does.
    inline void skipSIntCompact();
    // Read as readUIntCompact and readSIntCompact, telling besides whether
    // the integer is in the form the writers give it: the shortest, and for
    // the 5-byte form the first byte F0 (F7 for a negative signed value).
    // Bytes in that form are the bytes a re-encoding gives.
    inline bool readUIntCompactShortest(uint32_t& value);
    inline bool readSIntCompactShortest(int32_t& value);
    // Offset of the read cursor in the read buffer.
    uint32_t readBufferOffset() const { return static_cast<uint32_t>(readCursor); }
    // The fixed-width codecs on bytes held elsewhere (a mapped file), which
    // the caller knows to hold the field's width.
    static uint32_t decodeInt3(const uint8_t* bytes) {
        return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16;
    }
    static uint32_t decodeInt4(const uint8_t* bytes) { return decodeInt3(bytes) | uint32_t(bytes[3]) << 24; }
    static int64_t decodeInt5(const uint8_t* bytes) {
        uint64_t value = 0;
        for (int i = 0; i < 5; ++i) value = value << 8 | bytes[i];
        return static_cast<int64_t>(value);
    }
    std::string readString();
    // Reads a string as readString does and tells whether it equals `text`,
    // without making a copy of it.
    bool readStringMatches(const std::string& text);
    std::string readRawString(uint32_t length);
    // The next `length` bytes, as they are ("in read buffer (U) " past the
    // limit), for the codecs of fixed-size records.
    Bytes readSpan(uint32_t length) {
        checkRead(length, 'U');
        const Bytes bytes(readBuffer.get() + readCursor, length);
        readCursor += length;
        return bytes;
    }

    // Write buffer.
    void createWriteBuffer(uint32_t size);
    inline void writeInt1(uint32_t value);
    inline void writeInt3(uint32_t value);
    void overwriteInt3(uint32_t value, uint32_t offset);
    inline void writeInt4(uint32_t value);
    void writeInt5(int64_t value);
    inline void writeUIntCompact(uint32_t value);
    inline void writeSIntCompact(int32_t value);
    void writeString(const std::string& text);
    void writeRawString(const std::string& text);
    // The bytes of `bytes`, of any length ("in write buffer (S) " when they
    // do not fit).
    void writeRawBytes(const std::string& bytes);
    // Appends `value` to `bytes`, 4 bytes little-endian, as writeInt4 would
    // write it (for records built in memory before they reach a buffer).
    static void appendInt4(std::string& bytes, uint32_t value);
    // `count` copies of the byte `value` ("in write buffer (B) " when they do
    // not fit).
    void writeRepeatedByte(uint8_t value, uint32_t count);
    // `bytes` copied as they are ("in write buffer (C) " when they do not
    // fit).
    void writeBytes(Bytes bytes);
    // What the write buffer holds so far, from its first byte.
    Bytes writtenBytes() const { return {writeBuffer.get(), writeCursor}; }
    // Bytes the compact codecs take for `value` (the shortest form, 1 to 5).
    static uint32_t uIntCompactLength(uint32_t value) {
        return value < (1u << 7) ? 1 : value < (1u << 14) ? 2 : value < (1u << 21) ? 3 : value < (1u << 28) ? 4 : 5;
    }
    static uint32_t sIntCompactLength(int32_t value) {
        auto fits = [value](int bits) { return value >= -(int32_t(1) << (bits - 1)) && value < (int32_t(1) << (bits - 1)); };
        return fits(7) ? 1 : fits(14) ? 2 : fits(21) ? 3 : fits(28) ? 4 : 5;
    }
    uint32_t getWriteBufferLength() const { return static_cast<uint32_t>(writeCursor); }
    int64_t writeBufferToFile(uint32_t offset = 0, uint32_t length = 0);
    int64_t writeFill(uint8_t value, uint32_t count);
    // Counts the writes made through this object, so that a caller can tell
    // whether the file may have changed since it read something.
    uint64_t getWriteCount() const { return writeCount; }

    // Deferred writes. Between deferWrites() and takeDeferredWrites() every
    // write goes to memory instead of the file: the bytes are kept by offset,
    // touching and overlapping writes merged, the later bytes winning, and
    // the file's length grows as the writes would grow it. Reads see the file
    // as the writes would have left it (the file's bytes, then the deferred
    // ones over them; beyond the file's own end, zero bytes where nothing was
    // written). takeDeferredWrites hands the bytes over and ends the
    // deferral; the length is then the file's own again, and the caller
    // writes the bytes in the order its format needs.
    struct DeferredWrites {
        int64_t fileEnd = 0;                   // the file's own length
        std::map<int64_t, std::string> bytes;  // by offset, neither touching nor overlapping
    };
    void deferWrites();
    bool defersWrites() const { return deferring; }
    // Bytes held so far.
    uint64_t deferredBytes() const { return deferredSize; }
    DeferredWrites takeDeferredWrites();

    // Protected updates, process-wide. They do not nest within a thread (the
    // first end ends the thread's update); updates running in different
    // threads are counted, and a held interrupt ends the process when the
    // last of them ends.
    static void beginProtectedUpdate();
    static void endProtectedUpdate();

    // The bytes written to stderr when an interrupt ends the process (at most
    // MAX_INTERRUPT_NOTICE, the rest cut); empty, the default: nothing.
    static constexpr size_t MAX_INTERRUPT_NOTICE = 256;
    static void setInterruptNotice(const std::string& notice);
    // True: the host program handles SIGINT; the handler above is never
    // installed, and one already installed gives SIGINT back to what it
    // replaced. False (the default): the handler is installed by the first
    // file object made after the call.
    static void setHostHandlesInterrupts(bool host);
    static bool hostHandlesInterruptsNow();

    // Scope guard: begins a protected update and ends it on every exit path,
    // exceptions included, so that a held interrupt is never forgotten.
    class ProtectedUpdate {
    public:
        ProtectedUpdate() { beginProtectedUpdate(); }
        ~ProtectedUpdate() { endProtectedUpdate(); }
        ProtectedUpdate(const ProtectedUpdate&) = delete;
        ProtectedUpdate& operator=(const ProtectedUpdate&) = delete;
    };

private:
    struct StreamCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    // Inline: every codec calls them, and the bound is checked once per field.
    void checkRead(size_t count, char letter) const {
        if (readCursor + count > readLimit) throwRead(letter);
    }
    uint32_t readCompact(const char* letters, int& bits);
    uint32_t readUIntCompactLong();
    int32_t readSIntCompactLong();
    void writeUIntCompactLong(uint32_t value);
    void writeSIntCompactLong(int32_t value);
    void checkWrite(size_t count, char letter) const {
        if (writeCursor + count > writeCapacity) throwWrite(letter);
    }
    static constexpr uint32_t MAX_INT1 = 0xFF;
    static constexpr uint32_t MAX_INT3 = 0xFFFFFF;
    static constexpr int64_t MAX_INT5 = 0xFFFFFFFFFF;
    void checkFits(bool fits, char letter) const {
        if (!fits) [[unlikely]] throwOutOfRange(letter);
    }
    [[noreturn]] void throwRead(char letter) const;
    [[noreturn]] void throwWrite(char letter) const;
    [[noreturn]] void throwOutOfRange(char letter) const;
    int64_t finishWrite(size_t written, size_t length);
    static void installSignalHandler();
    // Takes `f` as the stream: unbuffered, positioned at its end.
    bool adopt(std::FILE* f);
    [[noreturn]] void throwReplacedWriter() const;
    // Holds `count` bytes written at `offset`.
    void deferWrite(int64_t offset, const void* buffer, size_t count);
    // Drops `range` from recentRanges before it is erased.
    void forgetRecentRange(std::map<int64_t, std::string>::iterator range);
    // The bytes at `offset` as the held writes leave them; fewer than
    // `count` only past the end of the file.
    size_t readDeferred(uint8_t* out, int64_t offset, size_t count);
    // pread until `count` bytes came or the file ended.
    size_t preadFully(uint8_t* out, int64_t offset, size_t count);
    // While writes are deferred, the pages of the file that small reads met
    // are kept (in step with what this object writes, which is all that
    // changes the file), so that records lying near each other (the entries
    // of a block) are read once, batch after batch. False for a read over
    // more than a few pages or one the file cannot give whole.
    bool readKeptPages(uint8_t* out, int64_t start, size_t count);

    enum class Access { None, Read, Write };
    // Positions the stream for an access of kind `access` at `position`.
    void positionStream(Access access);
    // Reads `count` bytes at the position; returns how many came.
    size_t readFromStream(void* buffer, size_t count);
    size_t writeToStream(const void* buffer, size_t count);
    // Makes room for `size` bytes; a buffer much larger than needed is
    // given back rather than kept.
    static bool reserve(std::unique_ptr<uint8_t[]>& buffer, size_t& allocated, size_t size);

    std::string fileName;
    // Declared before the stream: the stream is closed, then the lock let go.
    WriterLock writerLock;
    std::string temporaryName;  // a created file not yet published
    std::unique_ptr<std::FILE, StreamCloser> stream;
    int64_t fileSize = 0;
    uint64_t writeCount = 0;

    // Where the next access goes, and where the stream really is (-1 when it
    // must be positioned before the next access).
    int64_t position = 0;
    int64_t streamPosition = -1;
    Access lastAccess = Access::None;

    bool deferring = false;
    DeferredWrites deferred;
    uint64_t deferredSize = 0;
    // The ranges of `deferred` the last writes went to, most recent first:
    // an update mostly writes at two places in turn (an entry, the end of
    // the file), each touching the range it wrote last.
    std::array<std::map<int64_t, std::string>::iterator, 2> recentRanges{};
    size_t recentCount = 0;
    std::map<int64_t, std::string> keptPages;
    uint64_t keptBytes = 0;

    std::unique_ptr<uint8_t[]> writeBuffer;
    size_t writeAllocated = 0;
    size_t writeCapacity = 0;
    size_t writeCursor = 0;

    std::unique_ptr<uint8_t[]> readBuffer;
    size_t readAllocated = 0;
    size_t readEnd = 0;
    size_t readLimit = 0;
    size_t readCursor = 0;
};

// ---------------------------------------------------------------- inline codecs
//
// The fields that definitions are made of, decoded and encoded without a
// call: a definition holds thousands of them. Compact integers of one byte
// (0xxxxxxx) are handled here, longer ones by the out-of-line codecs.

uint32_t TulmFile::readInt1() {
    checkRead(1, 'B');
    return readBuffer[readCursor++];
}

uint32_t TulmFile::readInt3() {
    checkRead(3, 'D');
    const uint8_t* p = &readBuffer[readCursor];
    readCursor += 3;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

uint32_t TulmFile::readInt4() {
    checkRead(4, 'E');
    const uint8_t* p = &readBuffer[readCursor];
    readCursor += 4;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t TulmFile::readUIntCompact() {
    if (readCursor < readLimit && readBuffer[readCursor] < 0x80) return readBuffer[readCursor++];
    return readUIntCompactLong();
}

int32_t TulmFile::readSIntCompact() {
    if (readCursor < readLimit && readBuffer[readCursor] < 0x80) {
        const uint32_t value = readBuffer[readCursor++];
        return static_cast<int32_t>(value & 0x40 ? value | ~uint32_t(0x7F) : value);
    }
    return readSIntCompactLong();
}

void TulmFile::skipSIntCompact() {
    if (readCursor < readLimit) {
        const uint8_t first = readBuffer[readCursor];
        const size_t length = first < 0x80 ? 1 : first < 0xC0 ? 2 : first < 0xE0 ? 3 : first < 0xF0 ? 4 : first < 0xF8 ? 5 : 0;
        if (length != 0 && readCursor + length <= readLimit) {
            readCursor += length;
            return;
        }
    }
    readSIntCompactLong();  // throws with the letter of the failing byte
}

bool TulmFile::readUIntCompactShortest(uint32_t& value) {
    const size_t start = readCursor;
    value = readUIntCompact();
    const size_t length = readCursor - start;
    return length == uIntCompactLength(value) && (length < 5 || readBuffer[start] == 0xF0);
}

bool TulmFile::readSIntCompactShortest(int32_t& value) {
    if (readCursor < readLimit && readBuffer[readCursor] < 0x80) {
        value = readSIntCompact();
        return true;
    }
    const size_t start = readCursor;
    value = readSIntCompactLong();
    const size_t length = readCursor - start;
    return length == sIntCompactLength(value) && (length < 5 || readBuffer[start] == (value < 0 ? 0xF7 : 0xF0));
}

// The multi-byte writers store through a local pointer and move the cursor
// once, so that the compiler need not reload the cursor after every byte.
void TulmFile::writeInt1(uint32_t value) {
    checkFits(value <= MAX_INT1, 'B');
    checkWrite(1, 'B');
    writeBuffer[writeCursor++] = static_cast<uint8_t>(value);
}

void TulmFile::writeInt3(uint32_t value) {
    checkFits(value <= MAX_INT3, 'D');
    checkWrite(3, 'D');
    uint8_t* p = &writeBuffer[writeCursor];
    writeCursor += 3;
    for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void TulmFile::writeInt4(uint32_t value) {
    checkWrite(4, 'F');
    uint8_t* p = &writeBuffer[writeCursor];
    writeCursor += 4;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void TulmFile::writeUIntCompact(uint32_t value) {
    if (value >= 0x80) {
        writeUIntCompactLong(value);
        return;
    }
    checkWrite(1, 'H');
    writeBuffer[writeCursor++] = static_cast<uint8_t>(value);
}

void TulmFile::writeSIntCompact(int32_t value) {
    if (value < -64 || value >= 64) {
        writeSIntCompactLong(value);
        return;
    }
    checkWrite(1, 'M');
    writeBuffer[writeCursor++] = static_cast<uint8_t>(value & 0x7F);
}

}  // namespace quorvel::tulmex
