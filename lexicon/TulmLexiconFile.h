// The lexicon file of the in-memory lexicon: an append-only log of word
// records that always ends with exactly one identification trailer.
//
// Records, each starting with its type byte; integers little-endian:
//
//   simple word        1 byte   FLAG_SIMPLE_WORD (13)
//                      3 bytes  identifier
//                      1 byte   length n of the word (n <= 254)
//                      n bytes  the word
//
//   compound word      1 byte   FLAG_COMPOUND_WORD (29)
//                      3 bytes  identifier
//                      3 bytes  prefix identifier (the sequence so far)
//                      3 bytes  word identifier (the word appended to it)
//
//   identification     1 byte   FLAG_IDENTIFICATION (53, '5')
//   trailer, 8 bytes   3 bytes  lexicon_words_nb (the last identifier given)
//                      4 bytes  lexicon_time (seconds since the epoch, low 32
//                               bits, of the last addition or the creation)
//
// A new file holds the trailer alone (count 0, creation time). An append
// writes the new record and a new trailer in one write, starting where the
// old trailer began, so the old trailer is overwritten and the file again
// ends with a trailer. A writer's position always rests on the trailer.
//
// A reader scans from the trailer it last read: records up to the next
// trailer byte, then the trailer itself, read a second time from the file.
// A writer may overwrite the trailer between those two reads; the reader then
// sees a record type where it expected the trailer, reports it and leaves its
// position on that record, so that its next scan starts there again. Any
// failure inside a scan (end of file inside a half-written record, a foreign
// byte) also puts the position back on the start of the record being read.
//
// A scan reads the file in chunks of SCAN_CHUNK bytes through the read buffer
// and decodes the records from there; a record cut by the end of a chunk is
// read whole again at the start of the next chunk, and the end of the file
// inside a record is the end-of-file error of a record read on its own.
#pragma once

#include <cstdint>
#include <string>

#include "core/TulmFile.h"
#include "storage/TulmPadFile.h"

namespace quorvel::tulmex {

class TulmLexiconFile {
public:
    using Identification = TulmPadFile::Identification;

    static constexpr uint8_t FLAG_SIMPLE_WORD = 13;
    static constexpr uint8_t FLAG_COMPOUND_WORD = 29;
    static constexpr uint8_t FLAG_IDENTIFICATION = 53;
    static constexpr uint32_t TRAILER_SIZE = 8;
    // Identifiers and the count are stored in 3 bytes.
    static constexpr uint32_t MAX_IDENTIFIER = 0xFFFFFF;
    // Large enough for the longest record (259 bytes) and its trailer.
    static constexpr uint32_t WRITE_BUFFER_SIZE = 300;
    // Bytes read at once by a scan.
    static constexpr uint32_t SCAN_CHUNK = 65536;

    // One record read back from the file.
    struct Record {
        uint8_t type = 0;  // FLAG_SIMPLE_WORD or FLAG_COMPOUND_WORD
        uint32_t identifier = 0;
        std::string word;             // simple word
        uint32_t prefix = 0;          // compound word
        uint32_t wordIdentifier = 0;  // compound word
    };

    // Opens the file, a writer creating it (with its first trailer) when it
    // does not exist, and leaves the position at its start. Throws
    // OpenFileException when no open succeeds, and leaves an existing file
    // untouched; a writer takes the file's writer lock (WriterLockException
    // when a writer of another process holds it).
    TulmLexiconFile(const std::string& fileName, bool isWriter);
    virtual ~TulmLexiconFile();
    TulmLexiconFile(const TulmLexiconFile&) = delete;
    TulmLexiconFile& operator=(const TulmLexiconFile&) = delete;

    // Appends one record and the trailer `identification` in one write. On
    // failure the file ends with the previous trailer again (as far as the
    // disk allows) and the position is back on it.
    void writeSimpleWordRecord(uint32_t identifier, const std::string& word, const Identification& identification);
    void writeCompoundWordRecord(uint32_t identifier, uint32_t prefix, uint32_t word,
                                 const Identification& identification);

    // Scanning, from the current position. startScan forgets the chunk the
    // last scan read, so that the scan reads the file again and sees what a
    // writer appended since.
    void startScan();
    // Reads the record at the position; false when the trailer byte comes
    // instead. Throws InvalidFileException "RW " on any other byte.
    bool readRecord(Record& record);
    // Reads the trailer that ended the scan into `identification` and leaves
    // the position on it. A record found there instead (the trailer was
    // overwritten meanwhile) is reported on standard error with the values
    // `identification` still holds, then InvalidFileException is thrown.
    void readIdentification(Identification& identification);

    // Whether the file looks like a lexicon file, read without opening it as
    // one (for a tool that tells a lexicon file from another file): at least
    // a trailer long, a record type or the trailer's flag first, and the
    // trailer's flag TRAILER_SIZE bytes before its end. OpenFileException
    // when it cannot be opened for reading.
    static bool looksLikeLexiconFile(const std::string& fileName);

    const std::string& getFileName() const { return fileName; }
    // WriterLockException when a newer writer of this process took the file.
    void checkWriterLock() const;

    // The wall clock in seconds since the epoch, low 32 bits: the time stamp
    // of trailers and the clock of a reader's refreshes.
    static uint32_t currentTime();

private:
    void createFile();
    // Puts the `count` bytes from scanPosition in the read buffer, cursor on
    // the first; EofException when the file ends before them.
    void scanBytes(uint32_t count);
    void readSimpleWord(Record& record);
    void readCompoundWord(Record& record);
    void encodeTrailer(const Identification& identification);
    template <class Encoder>
    void appendRecord(const Encoder& encodeRecord, const Identification& identification);
    void restoreLastTrailer(int64_t trailerPosition, bool fileTouched);

    bool isWriter;
    std::string fileName;
    TulmFile file;
    int64_t scanPosition = 0;     // start of the record or trailer being read
    int64_t chunkStart = 0;       // file offset of the read buffer's first byte
    uint32_t chunkLength = 0;     // bytes of the file in the read buffer
    Identification lastTrailer;   // the trailer the file currently ends with
};

}  // namespace quorvel::tulmex
