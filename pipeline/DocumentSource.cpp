/*
 * Checks a document and then hands it out as text in parts that end near a line break or a space.
 * The factories open the file or take over the text; check() classifies it through inspect(), and
 * nextPart() then advances the part index, the byte cut and the character offset together. A
 * one-part file stays in memory after the check and is moved out by nextPart(), while a larger one
 * is read from its stream a second time. The check must come first, because a file that failed to
 * open has no stream to read.
 */
#include "pipeline/DocumentSource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/FileException.h"
#include "core/TulmFile.h"
#include "pipeline/ContentHash.h"
#include "pipeline/Tokeniser.h"

namespace quorvel::tulmex {

namespace {

// Bytes at the end of `bytes` that begin a UTF-8 sequence the next bytes
// finish (0 to 3).
size_t unfinishedTail(std::string_view bytes) {
    // Looks for the lead byte of the last sequence. For bytes ending in E2 82, the second from the
    // end announces 3 bytes but 2 are there, so 2 is returned. Three continuation bytes in a row
    // give 0 and are left to the validator.
    for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

DocumentSource::DocumentSource(uint32_t bytesPerPart) : partBytes(std::max<uint32_t>(1, bytesPerPart)) {}
// Defined here, where TulmFile is complete, because the header just declares it and unique_ptr
// must delete one.
DocumentSource::~DocumentSource() = default;
DocumentSource::DocumentSource(DocumentSource&&) noexcept = default;
DocumentSource& DocumentSource::operator=(DocumentSource&&) noexcept = default;

DocumentSource DocumentSource::file(const std::string& path, uint32_t partBytes) {
    DocumentSource source(partBytes);
    auto stream = std::make_unique<TulmFile>(path);
    errno = 0;
    if (!stream->open("rb")) {
        source.openError = errno != 0 ? std::strerror(errno) : "cannot open";
        return source;
    }
    source.byteSize = static_cast<uint64_t>(stream->getFileSize());
    source.stream = std::move(stream);
    return source;
}

DocumentSource DocumentSource::text(std::string utf8, uint32_t partBytes) {
    DocumentSource source(partBytes);
    source.byteSize = utf8.size();
    source.whole = std::move(utf8);
    source.haveWhole = true;
    return source;
}

uint32_t DocumentSource::partCount(uint64_t size, uint32_t partBytes) {
    partBytes = std::max<uint32_t>(1, partBytes);
    // Rounds up in 64 bits: 10 bytes in parts of 4 give (10 + 3) / 4 = 3, and an empty document
    // still has one part.
    return static_cast<uint32_t>(std::max<uint64_t>(1, (size + partBytes - 1) / partBytes));
}

std::string DocumentSource::read(uint64_t offset, uint64_t length) {
    if (haveWhole) return whole.substr(offset, length);
    std::string bytes(length, '\0');
    stream->setPosition(static_cast<int64_t>(offset));
    stream->readBytes(bytes.data(), length);
    return bytes;
}

DocumentSource::Status DocumentSource::check(uint64_t& hash, std::string& error) {
    ContentHash content;
    const Status status = inspect(&content, error);
    // Only a document read to its end has a hash.
    hash = status == Status::TEXT || status == Status::NOT_UTF8 ? content.get() : 0;
    return status;
}

DocumentSource::Status DocumentSource::check(std::string& error) { return inspect(nullptr, error); }

DocumentSource::Status DocumentSource::inspect(ContentHash* content, std::string& error) {
    if (!haveWhole && !stream) {
        error = openError;
        return Status::UNREADABLE;
    }
    if (byteSize > MAX_SIZE) return Status::TOO_LARGE;
    try {
        if (haveWhole || partCount() == 1) {
            if (!haveWhole) {
                whole = read(0, byteSize);
                haveWhole = true;
            }
            if (std::string_view(whole).substr(0, BINARY_PROBE).find('\0') != std::string_view::npos)
                return Status::BINARY;
            if (content != nullptr) content->add(whole);
            return Tokeniser::isValidUtf8(whole) ? Status::TEXT : Status::NOT_UTF8;
        }
        // Several parts: read in chunks, a sequence cut by a chunk's end
        // checked with the next chunk.
        bool valid = true;
        std::string carry;
        for (uint64_t offset = 0; offset < byteSize; offset += READ_CHUNK) {
            std::string chunk = read(offset, std::min<uint64_t>(READ_CHUNK, byteSize - offset));
            if (offset == 0 && std::string_view(chunk).substr(0, BINARY_PROBE).find('\0') != std::string_view::npos)
                return Status::BINARY;
            // The hash takes the chunk without `carry`, whose bytes were already added with the
            // previous chunk.
            if (content != nullptr) content->add(chunk);
            // After an invalid sequence the reading goes on, so that the hash covers the whole
            // document.
            if (!valid) continue;
            std::string bytes = carry + chunk;
            // At the end of the document nothing is held back, so a sequence cut off there counts
            // as invalid.
            const size_t tail = offset + chunk.size() < byteSize ? unfinishedTail(bytes) : 0;
            valid = Tokeniser::isValidUtf8(std::string_view(bytes).substr(0, bytes.size() - tail));
            carry = bytes.substr(bytes.size() - tail);
        }
        return valid ? Status::TEXT : Status::NOT_UTF8;
    } catch (const FileException&) {
        error = "changed or became unreadable while being read";
        return Status::UNREADABLE;
    }
}

size_t DocumentSource::findCut(std::string_view bytes, size_t nominal, size_t window) {
    nominal = std::min(nominal, bytes.size());
    const size_t low = nominal > window ? nominal - window : 0;
    const size_t high = std::min(bytes.size(), nominal + window);
    // A line feed anywhere in the window wins over a nearer space or tab.
    for (const char* separators : {"\n", " \t"}) {
        size_t best = std::string_view::npos;
        if (nominal > low) {
            const size_t before = bytes.substr(0, nominal).find_last_of(separators);
            if (before != std::string_view::npos && before >= low) best = before + 1;
        }
        const size_t after = bytes.substr(0, high).find_first_of(separators, nominal);
        // On a tie the earlier cut stays: with nominal 100 and line feeds at 95 and 103, the cuts
        // 96 and 104 are both 4 away and 96 is returned.
        if (after != std::string_view::npos && (best == std::string_view::npos || after + 1 - nominal < nominal - best))
            best = after + 1;
        if (best != std::string_view::npos) return best;
    }
    // Without a separator, moves past continuation bytes so that no character is split.
    for (size_t i = nominal; i < bytes.size(); ++i)
        if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) return i;
    return bytes.size();
}

bool DocumentSource::nextPart(std::string& text, uint64_t& characterBase) {
    const uint32_t count = partCount();
    if (nextIndex >= count) return false;
    uint64_t end = byteSize;
    if (nextIndex + 1 < count) {
        // The previous cut lies at least `window` bytes before this one's
        // nominal place, so the text read from it holds the whole window.
        const uint64_t nominal = uint64_t(nextIndex + 1) * partBytes;
        // Half a part at most: with parts of 1000 bytes, the first cut is sought up to byte 1500
        // and the second from there on.
        const uint64_t window = std::min<uint64_t>(CUT_WINDOW, partBytes / 2);
        const uint64_t windowEnd = std::min(byteSize, nominal + window);
        text = read(nextCut, windowEnd - nextCut);
        end = nextCut + findCut(text, nominal - nextCut, window);
        text.resize(end - nextCut);
    } else if (haveWhole && nextCut == 0) {
        text = std::move(whole);  // a document of one part: its text as read
        haveWhole = false;
    } else {
        text = read(nextCut, byteSize - nextCut);
    }
    characterBase = nextCharacter;
    // Only a part after this one needs the count.
    if (nextIndex + 1 < count) nextCharacter += Tokeniser::characterCount(text);
    nextCut = end;
    ++nextIndex;
    // A text of several parts was copied out piece by piece, so its buffer is released once the
    // last is taken.
    if (nextIndex == count) {
        whole.clear();
        whole.shrink_to_fit();
    }
    return true;
}

}  // namespace quorvel::tulmex
