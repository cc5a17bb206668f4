#include "lexicon/TulmLexiconFile.h"

#include <ctime>
#include <iostream>

#include "core/FileException.h"

namespace quorvel::tulmex {

uint32_t TulmLexiconFile::currentTime() { return static_cast<uint32_t>(std::time(nullptr)); }

TulmLexiconFile::TulmLexiconFile(const std::string& name, bool writer)
    : isWriter(writer), fileName(name), file(name) {
    bool opened = false;
    if (isWriter) {
        file.createWriteBuffer(WRITE_BUFFER_SIZE);
        opened = file.open("r+b");
        if (!opened && file.open("w+b")) {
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

// A new file is its first trailer: no words yet, stamped with its creation.
void TulmLexiconFile::createFile() {
    lastTrailer = Identification(0, currentTime());
    encodeTrailer(lastTrailer);
    file.writeBufferToFile(0, 0);
}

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
    file.flush();
    scanPosition = file.getPosition();
}

bool TulmLexiconFile::readRecord(Record& record) {
    try {
        uint8_t type = 0;
        file.readBytes(&type, 1);
        if (type == FLAG_IDENTIFICATION) return false;
        if (type == FLAG_SIMPLE_WORD) {
            readSimpleWord(record);
        } else if (type == FLAG_COMPOUND_WORD) {
            readCompoundWord(record);
        } else {
            throw InvalidFileException("RW " + fileName);
        }
        record.type = type;
        return true;
    } catch (const FileException&) {
        file.setPosition(scanPosition);
        throw;
    }
}

// After the type byte: identifier (3), length n (1), then n bytes of word.
void TulmLexiconFile::readSimpleWord(Record& record) {
    file.fillReadBuffer(4);
    uint32_t identifier = file.readInt3();
    uint32_t length = file.readInt1();
    file.fillReadBuffer(length);
    record.word = file.readRawString(length);
    record.identifier = identifier;
    scanPosition += 1 + 4 + length;
}

// After the type byte: identifier, prefix identifier, word identifier (3 each).
void TulmLexiconFile::readCompoundWord(Record& record) {
    file.fillReadBuffer(9);
    record.identifier = file.readInt3();
    record.prefix = file.readInt3();
    record.wordIdentifier = file.readInt3();
    scanPosition += 1 + 9;
}

// The trailer byte was seen by the scan, possibly in what the stream had read
// ahead; the trailer is read again from the file itself, so that a trailer
// overwritten by the writer since is noticed rather than mixed with the
// record that replaced it.
void TulmLexiconFile::readIdentification(Identification& identification) {
    try {
        file.flush();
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
