/*
 * Keeps the word length of each document with running totals, and loads and saves them as one
 * binary file. Low identifiers live in a vector and the rest in a hash map; setLength chooses
 * between them and adjusts the totals. Loading sends the body through readDense or readSparse,
 * which count the totals up from zero, and read() then compares them with the header's. Saving
 * walks the vector and then the sorted map, so identifiers come out ascending, as readSparse
 * demands.
 */
#include "pipeline/DocumentLengths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/FileException.h"
#include "core/TulmFile.h"

namespace quorvel::tulmex {

namespace {

// Integers of the body read or written at once.
constexpr uint32_t kChunkInts = 1u << 20;

[[noreturn]] void damaged(const std::string& fileName, const std::string& what) {
    throw InvalidFileException("DocumentLengths " + what + " : " + fileName);
}

// The low half goes into a variable first because the operands of | may be evaluated in either
// order, which could swap the halves.
uint64_t readInt8(TulmFile& file) {
    const uint64_t low = file.readInt4();
    return low | uint64_t(file.readInt4()) << 32;
}

void writeInt8(TulmFile& file, uint64_t value) {
    file.writeInt4(static_cast<uint32_t>(value));
    file.writeInt4(static_cast<uint32_t>(value >> 32));
}

// Writes `ints` at the end of the file, through TulmFile's buffer.
void writeInts(TulmFile& file, const std::vector<uint32_t>& ints) {
    if (ints.empty()) return;
    file.createWriteBuffer(static_cast<uint32_t>(4 * ints.size()));
    for (uint32_t value : ints) file.writeInt4(value);
    file.writeBufferToFile();
}

}  // namespace

void DocumentLengths::setLength(uint32_t ident, std::optional<uint32_t> length) {
    // 0xFFFFFFFF marks an empty map in sparseLow, and one more than it would wrap to 0 in
    // identCount().
    if (ident == NO_DOCUMENT) throw BadUseException("DocumentLengths::setLength identifier 0xFFFFFFFF");
    if (length && *length == NO_DOCUMENT) throw BadUseException("DocumentLengths::setLength length 0xFFFFFFFF");
    // The branches below store the new value and note the previous one here; the totals are
    // settled once at the end. Replacing 10 by 7 takes away one document and 10 words, then adds
    // one document and 7 words. Removing an identifier that has no length changes nothing.
    uint32_t old = NO_DOCUMENT;
    if (ident < dense.size()) {
        old = dense[ident];
        dense[ident] = length.value_or(NO_DOCUMENT);
    } else if (const auto found = sparse.find(ident); found != sparse.end()) {
        old = found->second;
        if (length) found->second = *length;
        else sparse.erase(found);
        // An empty map no longer limits the vector's growth. While entries remain, sparseLow may
        // lie below the smallest of them after an erase, which merely keeps the vector shorter.
        if (sparse.empty()) sparseLow = NO_DOCUMENT;
    } else if (length) {
        // Growing past a map entry would hide it, since length() looks in the vector first. With
        // nothing stored, identifier 1023 goes to the vector and 1024 to the map; after the
        // latter, 1500 goes to the map too, as long as the map is not empty.
        if (ident < sparseLow && denseMayCover(ident)) {
            dense.resize(size_t(ident) + 1, NO_DOCUMENT);
            dense[ident] = *length;
        } else {
            sparse.emplace(ident, *length);
            sparseLow = std::min(sparseLow, ident);
        }
    }
    if (old != NO_DOCUMENT) {
        --documents;
        words -= old;
    }
    if (length) {
        ++documents;
        words += *length;
    }
}

uint32_t DocumentLengths::identCount() const {
    uint64_t count = dense.size();
    for (const auto& [ident, length] : sparse) count = std::max<uint64_t>(count, uint64_t(ident) + 1);
    return static_cast<uint32_t>(count);
}

uint8_t DocumentLengths::format() const { return formatFor(identCount()); }

uint8_t DocumentLengths::formatFor(uint32_t covered) const {
    // Dense costs 4 bytes per covered identifier and sparse 8 per document. For 100 documents, 200
    // covered identifiers cost 800 bytes either way and stay dense; 201 would cost 804, so sparse
    // is taken.
    return 2 * uint64_t(documents) < covered ? SPARSE_FORMAT : DENSE_FORMAT;
}

std::vector<uint32_t> DocumentLengths::documentIdents() const {
    std::vector<uint32_t> idents;
    idents.reserve(documents);
    for (uint32_t ident = 0; ident < dense.size(); ++ident)
        if (dense[ident] != NO_DOCUMENT) idents.push_back(ident);
    for (const auto& [ident, length] : sparseLengths()) idents.push_back(ident);
    return idents;
}

std::vector<std::pair<uint32_t, uint32_t>> DocumentLengths::sparseLengths() const {
    std::vector<std::pair<uint32_t, uint32_t>> pairs(sparse.begin(), sparse.end());
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

DocumentLengths DocumentLengths::read(const std::string& fileName) {
    TulmFile file(fileName);
    if (!file.open("rb")) throw OpenFileException("DocumentLengths cannot open : " + fileName);
    const int64_t size = file.getFileSize();
    if (size < HEADER_SIZE) damaged(fileName, "file too short");
    if (size > int64_t(HEADER_SIZE) + 8 * int64_t(NO_DOCUMENT)) damaged(fileName, "file too long");
    file.setPosition(0);
    file.fillReadBuffer(HEADER_SIZE);
    if (file.readInt1() != FLAG) damaged(fileName, "not a document lengths file");
    const uint8_t format = file.readInt1();
    if (format != DENSE_FORMAT && format != SPARSE_FORMAT) damaged(fileName, "unknown format");
    DocumentLengths out;
    out.identification.lexicon_words_nb = file.readInt4();
    out.identification.lexicon_time = file.readInt4();
    // Kept apart from `out`, whose own totals must start at 0 for the body readers to count up.
    const uint32_t documents = file.readInt4();
    const uint64_t words = readInt8(file);
    out.occurrences = readInt8(file);
    const uint32_t count = file.readInt4();
    if (format == DENSE_FORMAT) {
        // Checked before the body is read, so that a wrong count cannot make readDense allocate
        // more than the file's size accounts for.
        if (size != int64_t(HEADER_SIZE) + 4 * int64_t(count)) damaged(fileName, "size does not match its identifier count");
        out.readDense(file, count, documents);
    } else {
        if (count != documents) damaged(fileName, "counts do not match: pairs and documents");
        if (size != int64_t(HEADER_SIZE) + 8 * int64_t(count)) damaged(fileName, "size does not match its document count");
        out.readSparse(file, fileName, count);
    }
    if (out.documents != documents || out.words != words) damaged(fileName, "totals do not match the lengths");
    return out;
}

std::optional<DocumentLengths::Identification> DocumentLengths::identificationOf(const std::string& fileName) {
    try {
        TulmFile file(fileName);
        if (!file.open("rb")) return std::nullopt;
        const int64_t size = file.getFileSize();
        if (size < HEADER_SIZE) return std::nullopt;
        file.setPosition(0);
        file.fillReadBuffer(HEADER_SIZE);
        if (file.readInt1() != FLAG) return std::nullopt;
        const uint8_t format = file.readInt1();
        Identification identification;
        identification.lexicon_words_nb = file.readInt4();
        identification.lexicon_time = file.readInt4();
        file.readInt4();  // documents
        readInt8(file);   // words
        readInt8(file);   // occurrences
        const uint32_t count = file.readInt4();
        const int64_t width = format == DENSE_FORMAT ? 4 : format == SPARSE_FORMAT ? 8 : 0;
        if (width == 0 || size != int64_t(HEADER_SIZE) + width * int64_t(count)) return std::nullopt;
        return identification;
    } catch (const FileException&) {
        return std::nullopt;
    }
}

// Format 1's lengths of identifiers 0 .. n - 1. A file as the writer makes
// it is at least about half used and becomes the vector as it is; an older
// one, written when every file was dense, may not be, and only its lengths
// are kept.
void DocumentLengths::readDense(TulmFile& file, uint32_t n, uint32_t documentsAnnounced) {
    // The same bound as denseMayCover, but with the header's document count, since none are
    // counted yet. With 100 announced, up to 1223 identifiers load as a vector, while 1224 go
    // through setLength one by one.
    const bool asVector = n < 2 * uint64_t(documentsAnnounced) + DENSE_SLACK;
    if (asVector) dense.resize(n);
    for (uint64_t from = 0; from < n;) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(n - from, kChunkInts));
        file.fillReadBuffer(4 * chunk);
        for (uint32_t i = 0; i < chunk; ++i) {
            const uint32_t ident = static_cast<uint32_t>(from + i);
            const uint32_t length = file.readInt4();
            if (asVector) {
                // Stored directly: resize() filled the slots with 0, which setLength would take
                // for an existing length, leaving the document count unchanged.
                dense[ident] = length;
                if (length == NO_DOCUMENT) continue;
                ++documents;
                words += length;
            } else if (length != NO_DOCUMENT) {
                setLength(ident, length);
            }
        }
        from += chunk;
    }
}

// Format 2's m pairs, identifiers strictly ascending.
void DocumentLengths::readSparse(TulmFile& file, const std::string& fileName, uint32_t m) {
    std::optional<uint32_t> previous;
    for (uint64_t from = 0; from < m;) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(m - from, kChunkInts / 2));
        file.fillReadBuffer(8 * chunk);
        for (uint32_t i = 0; i < chunk; ++i) {
            const uint32_t ident = file.readInt4();
            const uint32_t length = file.readInt4();
            // Equal identifiers are refused too, since a second one would replace the first.
            // `previous` starts empty so that identifier 0 can come first.
            if (previous && ident <= *previous) damaged(fileName, "identifiers not ascending");
            // Both markers are caught before setLength, which would throw BadUseException instead
            // of reporting a damaged file.
            if (ident == NO_DOCUMENT) damaged(fileName, "identifier out of range");
            if (length == NO_DOCUMENT) damaged(fileName, "a document without a length");
            setLength(ident, length);
            previous = ident;
        }
        from += chunk;
    }
}

void DocumentLengths::write(const std::string& fileName) const {
    const std::string temporary = fileName + ".tmp";
    {
        // The inner block ends the life of `file` before the rename below.
        TulmFile file(temporary);
        if (!file.open("wb")) throw OpenFileException("DocumentLengths cannot write : " + temporary);
        const std::vector<std::pair<uint32_t, uint32_t>> above = sparseLengths();
        // The pairs are sorted, so the last one holds the largest identifier; n equals
        // identCount() without another pass over the map.
        const uint32_t n = above.empty() ? static_cast<uint32_t>(dense.size()) : above.back().first + 1;
        const uint8_t chosen = formatFor(n);
        file.createWriteBuffer(HEADER_SIZE);
        file.writeInt1(FLAG);
        file.writeInt1(chosen);
        file.writeInt4(identification.lexicon_words_nb);
        file.writeInt4(identification.lexicon_time);
        file.writeInt4(documents);
        writeInt8(file, words);
        writeInt8(file, occurrences);
        file.writeInt4(chosen == DENSE_FORMAT ? n : documents);
        file.writeBufferToFile();
        // The body goes out a chunk at a time.
        std::vector<uint32_t> chunk;
        chunk.reserve(std::min<uint64_t>(chosen == DENSE_FORMAT ? n : 2 * uint64_t(documents), kChunkInts));
        auto put = [&](uint32_t value) {
            chunk.push_back(value);
            if (chunk.size() < kChunkInts) return;
            writeInts(file, chunk);
            chunk.clear();
        };
        if (chosen == DENSE_FORMAT) {
            for (uint32_t length : dense) put(length);
            // Then the identifiers of the map, which format 1 takes only
            // when they are few beside n.
            uint64_t next = dense.size();
            // Fills the gaps so that each length lands at its identifier's position. With 1024
            // slots in the vector and one map entry at 1026, two markers and then the length
            // follow the vector, 1027 integers in all.
            for (const auto& [ident, length] : above) {
                for (; next < ident; ++next) put(NO_DOCUMENT);
                put(length);
                next = uint64_t(ident) + 1;
            }
        } else {
            for (uint32_t ident = 0; ident < dense.size(); ++ident) {
                if (dense[ident] == NO_DOCUMENT) continue;
                put(ident);
                put(dense[ident]);
            }
            for (const auto& [ident, length] : above) {
                put(ident);
                put(length);
            }
        }
        writeInts(file, chunk);
    }
    std::error_code error;
    // The error_code overload does not throw on a failed rename, so the failure can be raised as a
    // WriteFileException.
    std::filesystem::rename(temporary, fileName, error);
    if (error) throw WriteFileException("DocumentLengths cannot rename " + temporary + " : " + error.message());
}

}  // namespace quorvel::tulmex
