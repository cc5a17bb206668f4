#include "pipeline/DocumentLengths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/FileException.h"
#include "core/TulmFile.h"

namespace quorvel::tulmex {

namespace {

[[noreturn]] void damaged(const std::string& fileName, const std::string& what) {
    throw InvalidFileException("DocumentLengths " + what + " : " + fileName);
}

uint64_t readInt8(TulmFile& file) {
    const uint64_t low = file.readInt4();
    return low | uint64_t(file.readInt4()) << 32;
}

void writeInt8(TulmFile& file, uint64_t value) {
    file.writeInt4(static_cast<uint32_t>(value));
    file.writeInt4(static_cast<uint32_t>(value >> 32));
}

}  // namespace

void DocumentLengths::setLength(uint32_t ident, std::optional<uint32_t> length) {
    if (ident == NO_DOCUMENT) throw BadUseException("DocumentLengths::setLength identifier 0xFFFFFFFF");
    if (length && *length == NO_DOCUMENT) throw BadUseException("DocumentLengths::setLength length 0xFFFFFFFF");
    if (ident >= lengths.size()) {
        if (!length) return;
        lengths.resize(size_t(ident) + 1, NO_DOCUMENT);
    }
    uint32_t& slot = lengths[ident];
    if (slot != NO_DOCUMENT) {
        --documents;
        words -= slot;
    }
    slot = length.value_or(NO_DOCUMENT);
    if (slot != NO_DOCUMENT) {
        ++documents;
        words += slot;
    }
}

DocumentLengths DocumentLengths::read(const std::string& fileName) {
    TulmFile file(fileName);
    if (!file.open("rb")) throw OpenFileException("DocumentLengths cannot open : " + fileName);
    const int64_t size = file.getFileSize();
    if (size < HEADER_SIZE) damaged(fileName, "file too short");
    if (size > int64_t(HEADER_SIZE) + 4 * int64_t(NO_DOCUMENT)) damaged(fileName, "file too long");
    file.setPosition(0);
    file.fillReadBuffer(HEADER_SIZE);
    if (file.readInt1() != FLAG) damaged(fileName, "not a document lengths file");
    if (file.readInt1() != FORMAT) damaged(fileName, "unknown format");
    DocumentLengths out;
    out.identification.lexicon_words_nb = file.readInt4();
    out.identification.lexicon_time = file.readInt4();
    const uint32_t documents = file.readInt4();
    const uint64_t words = readInt8(file);
    out.occurrences = readInt8(file);
    const uint32_t n = file.readInt4();
    if (size != int64_t(HEADER_SIZE) + 4 * int64_t(n)) damaged(fileName, "size does not match its identifier count");
    out.lengths.resize(n);
    for (uint64_t from = 0; from < n;) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(n - from, 1 << 20));
        file.fillReadBuffer(4 * chunk);
        for (uint32_t i = 0; i < chunk; ++i) {
            const uint32_t length = file.readInt4();
            out.lengths[from + i] = length;
            if (length == NO_DOCUMENT) continue;
            ++out.documents;
            out.words += length;
        }
        from += chunk;
    }
    if (out.documents != documents || out.words != words) damaged(fileName, "totals do not match the lengths");
    return out;
}

void DocumentLengths::write(const std::string& fileName) const {
    const std::string temporary = fileName + ".tmp";
    {
        TulmFile file(temporary);
        if (!file.open("wb")) throw OpenFileException("DocumentLengths cannot write : " + temporary);
        file.createWriteBuffer(HEADER_SIZE);
        file.writeInt1(FLAG);
        file.writeInt1(FORMAT);
        file.writeInt4(identification.lexicon_words_nb);
        file.writeInt4(identification.lexicon_time);
        file.writeInt4(documents);
        writeInt8(file, words);
        writeInt8(file, occurrences);
        file.writeInt4(static_cast<uint32_t>(lengths.size()));
        file.writeBufferToFile();
        for (size_t from = 0; from < lengths.size();) {
            const size_t chunk = std::min<size_t>(lengths.size() - from, 1 << 20);
            file.createWriteBuffer(static_cast<uint32_t>(4 * chunk));
            for (size_t i = 0; i < chunk; ++i) file.writeInt4(lengths[from + i]);
            file.writeBufferToFile();
            from += chunk;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, fileName, error);
    if (error) throw WriteFileException("DocumentLengths cannot rename " + temporary + " : " + error.message());
}

std::vector<uint32_t> DocumentLengths::documentIdents() const {
    std::vector<uint32_t> idents;
    idents.reserve(documents);
    for (uint32_t ident = 0; ident < lengths.size(); ++ident)
        if (lengths[ident] != NO_DOCUMENT) idents.push_back(ident);
    return idents;
}

}  // namespace quorvel::tulmex
