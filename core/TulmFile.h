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
// writes "in write buffer (X) ", each followed by the file name.
//
// The class also owns the process-wide SIGINT protection of multi-record
// updates: outside a protected update an interrupt ends the process with
// status 2 at once; inside one it is held until the update ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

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
    void setPosition(int64_t offset, Origin origin = Origin::Start);
    int64_t getPosition();
    int64_t getFileSize() const { return fileSize; }
    void flush();
    void readBytes(void* buffer, size_t count);
    const std::string& getFileName() const { return fileName; }

    // Read buffer.
    void fillReadBuffer(uint32_t size);
    void setReadLimit(uint32_t count);
    bool endOfReadBuffer() const { return readCursor >= readLimit; }
    uint32_t readInt1();
    uint32_t readInt3();
    uint32_t readInt4();
    int64_t readInt5();
    uint32_t readUIntCompact();
    int32_t readSIntCompact();
    std::string readString();
    std::string readRawString(uint32_t length);

    // Write buffer.
    void createWriteBuffer(uint32_t size);
    void writeInt1(uint32_t value);
    void writeInt3(uint32_t value);
    void overwriteInt3(uint32_t value, uint32_t offset);
    void writeInt4(uint32_t value);
    void writeInt5(int64_t value);
    void writeUIntCompact(uint32_t value);
    void writeSIntCompact(int32_t value);
    void writeString(const std::string& text);
    void writeRawString(const std::string& text);
    // Bytes the compact codecs take for `value` (the shortest form, 1 to 5).
    static uint32_t uIntCompactLength(uint32_t value);
    static uint32_t sIntCompactLength(int32_t value);
    uint32_t getWriteBufferLength() const { return static_cast<uint32_t>(writeCursor); }
    int64_t writeBufferToFile(uint32_t offset = 0, uint32_t length = 0);
    int64_t writeFill(uint8_t value, uint32_t count);

    // Protected updates, process-wide; they do not nest.
    static void beginProtectedUpdate();
    static void endProtectedUpdate();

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

    void checkRead(size_t count, char letter) const;
    uint32_t readCompact(const char* letters, int& bits);
    void checkWrite(size_t count, char letter) const;
    [[noreturn]] void throwRead(char letter) const;
    [[noreturn]] void throwWrite(char letter) const;
    int64_t finishWrite(size_t written, size_t length);
    static void installSignalHandler();

    std::string fileName;
    std::unique_ptr<std::FILE, StreamCloser> stream;
    int64_t fileSize = 0;

    std::unique_ptr<uint8_t[]> writeBuffer;
    size_t writeCapacity = 0;
    size_t writeCursor = 0;

    std::unique_ptr<uint8_t[]> readBuffer;
    size_t readEnd = 0;
    size_t readLimit = 0;
    size_t readCursor = 0;
};

}  // namespace quorvel::tulmex
