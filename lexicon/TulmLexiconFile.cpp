#include "lexicon/TulmLexiconFile.h"

#include <algorithm>
#include <ctime>
#include <iostream>

#include "core/FileException.h"

namespace quorvel::tulmex {

uint32_t TulmLexiconFile::currentTime() { return static_cast<uint32_t>(std::time(nullptr)); }

bool TulmLexiconFile::looksLikeLexiconFile(const std::string& fileName) {
    TulmFile file(fileName);
    if (!file.open("rb")) throw OpenFileException("TulmLexiconFile::looksLikeLexiconFile open error " + fileName);
    const int64_t size = file.getFileSize();
    if (size < int64_t(TRAILER_SIZE)) return false;
    const uint8_t first = file.readAt(0, 1)[0];
    const bool recordFirst = first == FLAG_SIMPLE_WORD || first == FLAG_COMPOUND_WORD || first == FLAG_IDENTIFICATION;
    return recordFirst && file.readAt(size - TRAILER_SIZE, 1)[0] == FLAG_IDENTIFICATION;
}

TulmLexiconFile::TulmLexiconFile(const std::string& name, bool writer)
    : isWriter(writer), fileName(name), file(name) {
    bool opened = false;
    if (isWriter) {
        file.createWriteBuffer(WRITE_BUFFER_SIZE);
        const TulmFile::WriterOpening opening = file.openForWriting();
        opened = opening == TulmFile::WriterOpening::Opened;
        if (opening == TulmFile::WriterOpening::Missing && file.createTemporary()) {
            createFile();
            opened = true;
        }
    } else {
        opened = file.open("rb");
    }
    if (!opened) throw OpenFileException(fileName);
    file.setPosition(0);
}

TulmLexiconFile::~TulmLexiconFile() = default;

// A new file is its first trailer: no words yet, stamped with its creation;
// written under a temporary name, then renamed into place.
void TulmLexiconFile::createFile() {
    lastTrailer = Identification(0, currentTime());
    encodeTrailer(lastTrailer);
    file.writeBufferToFile(0, 0);
    file.publish();
}

void TulmLexiconFile::checkWriterLock() const { file.checkWriterLock(); }

// ---------------------------------------------------------------- writing

void TulmLexiconFile::encodeTrailer(const Identification& identification) {
    file.writeInt1(FLAG_IDENTIFICATION);
    file.writeInt3(identification.lexicon_words_nb);
    file.writeInt4(identification.lexicon_time);
}

void TulmLexiconFile::writeSimpleWordRecord(uint32_t identifier, const std::string& word,
                                            const Identification& identification) {
    appendRecord(
        [&] {
            file.writeInt1(FLAG_SIMPLE_WORD);
            file.writeInt3(identifier);
            file.writeString(word);
        },
        identification);
}

void TulmLexiconFile::writeCompoundWordRecord(uint32_t identifier, uint32_t prefix, uint32_t word,
                                              const Identification& identification) {
    appendRecord(
        [&] {
            file.writeInt1(FLAG_COMPOUND_WORD);
            file.writeInt3(identifier);
            file.writeInt3(prefix);
            file.writeInt3(word);
        },
        identification);
}

// The record and the new trailer go in one write over the old trailer; the
// position then steps back onto the new trailer, where the next append goes.
template <class Encoder>
void TulmLexiconFile::appendRecord(const Encoder& encodeRecord, const Identification& identification) {
    if (!isWriter) throw BadUseException("lexicon is not writable");
    int64_t trailerPosition = file.getPosition();
    bool fileTouched = false;
    try {
        encodeRecord();
        encodeTrailer(identification);
        fileTouched = true;
        file.writeBufferToFile(0, 0);
        file.setPosition(-int64_t(TRAILER_SIZE), TulmFile::Origin::Current);
        lastTrailer = identification;
    } catch (const FileException&) {
        restoreLastTrailer(trailerPosition, fileTouched);
        throw;
    }
}

// After a failed append: the next record must start on an empty buffer, not
// behind the bytes of the failed one, and when the write itself failed part
// of the record may stand where the trailer was, so the last good trailer is
// written back there. Errors here are dropped: the caller reports the
// original failure, and the next append starts from this position anyway.
void TulmLexiconFile::restoreLastTrailer(int64_t trailerPosition, bool fileTouched) {
    try {
        file.createWriteBuffer(WRITE_BUFFER_SIZE);
        file.setPosition(trailerPosition);
        if (!fileTouched) return;
        encodeTrailer(lastTrailer);
        file.writeBufferToFile(0, 0);
        file.setPosition(trailerPosition);
    } catch (const FileException&) {
    }
}

// ---------------------------------------------------------------- scanning

void TulmLexiconFile::startScan() {
    scanPosition = file.getPosition();
    chunkStart = scanPosition;
    chunkLength = 0;
}

void TulmLexiconFile::scanBytes(uint32_t count) {
    const int64_t from = scanPosition - chunkStart;
    if (from >= 0 && from + count <= chunkLength) {
        file.seekReadBuffer(static_cast<uint32_t>(from));
        return;
    }
    file.setPosition(scanPosition);
    chunkStart = scanPosition;
    chunkLength = 0;  // stays so when the read fails
    chunkLength = file.fillReadBufferUpTo(std::max(count, SCAN_CHUNK));
    if (chunkLength < count) throw EofException(fileName);
}

bool TulmLexiconFile::readRecord(Record& record) {
    try {
        scanBytes(1);
        const uint32_t type = file.readInt1();
        if (type == FLAG_IDENTIFICATION) return false;
        if (type == FLAG_SIMPLE_WORD) {
            readSimpleWord(record);
        } else if (type == FLAG_COMPOUND_WORD) {
            readCompoundWord(record);
        } else {
            throw InvalidFileException("RW " + fileName);
        }
        record.type = static_cast<uint8_t>(type);
        return true;
    } catch (const FileException&) {
        chunkLength = 0;
        file.setPosition(scanPosition);
        throw;
    }
}

// Type (1), identifier (3), length n (1), then n bytes of word. Each
// scanBytes leaves the cursor on the record's first byte, so the whole record
// is decoded again once its word is known to be in the buffer.
void TulmLexiconFile::readSimpleWord(Record& record) {
    scanBytes(5);
    file.readInt1();
    const uint32_t identifier = file.readInt3();
    const uint32_t length = file.readInt1();
    scanBytes(5 + length);
    file.readInt1();
    file.readInt3();
    file.readInt1();
    record.word = file.readRawString(length);
    record.identifier = identifier;
    scanPosition += 5 + length;
}

// Type (1), then identifier, prefix identifier, word identifier (3 each).
void TulmLexiconFile::readCompoundWord(Record& record) {
    scanBytes(10);
    file.readInt1();
    record.identifier = file.readInt3();
    record.prefix = file.readInt3();
    record.wordIdentifier = file.readInt3();
    scanPosition += 10;
}

// The trailer byte was seen by the scan, in a chunk read earlier; the
// trailer is read again from the file itself, so that a trailer overwritten
// by the writer since is noticed rather than mixed with the record that
// replaced it.
void TulmLexiconFile::readIdentification(Identification& identification) {
    chunkLength = 0;  // the read buffer is about to hold the trailer alone
    try {
        file.setPosition(scanPosition);
        file.fillReadBuffer(TRAILER_SIZE);
    } catch (const FileException&) {
        file.setPosition(scanPosition);
        throw;
    }
    uint32_t type = file.readInt1();
    file.setPosition(scanPosition);
    if (type == FLAG_IDENTIFICATION) {
        identification.lexicon_words_nb = file.readInt3();
        identification.lexicon_time = file.readInt4();
        lastTrailer = identification;
        return;
    }
    if (type == FLAG_SIMPLE_WORD || type == FLAG_COMPOUND_WORD) {
        std::cerr << "TulmLexicon::updateFromFile error reading lexicon identification. Got "
                  << identification.lexicon_words_nb << " and " << identification.lexicon_time << "\n"
                  << std::flush;
        throw InvalidFileException(fileName);
    }
    throw InvalidFileException("RI" + fileName);
}

}  // namespace quorvel::tulmex
