// A document to index: a file, or a text the caller decoded, read once to
// check it and then part by part.
//
// A document of n bytes has max(1, ceil(n / partBytes)) parts, a number known
// from its size alone so that the caller can give every part its document
// identifier before anything is read. Part k (k >= 1) starts at the cut
// nearest to byte k * partBytes within w = min(CUT_WINDOW, partBytes / 2)
// bytes on either side: just after a line feed, else just after a space or
// tab, else (a run of w bytes without either) at the first character at or
// after that byte. The last part ends at the end; a part can be empty. The
// positions of a part count characters from the start of the whole document,
// so that every place refers to the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::tulmex {

class ContentHash;

class TulmFile;

class DocumentSource {
public:
    static constexpr uint32_t BINARY_PROBE = 8192;  // a NUL byte in these first bytes: binary
    static constexpr uint32_t CUT_WINDOW = 65536;
    static constexpr uint32_t READ_CHUNK = 1 << 20;
    static constexpr uint64_t MAX_SIZE = UINT32_MAX;  // positions are 32-bit

    enum class Status { TEXT, UNREADABLE, BINARY, NOT_UTF8, TOO_LARGE };

    // A file, opened now (check() reports a failure to open it).
    static DocumentSource file(const std::string& path, uint32_t partBytes);
    // A text in UTF-8.
    static DocumentSource text(std::string utf8, uint32_t partBytes);
    ~DocumentSource();
    DocumentSource(DocumentSource&&) noexcept;
    DocumentSource& operator=(DocumentSource&&) noexcept;

    static uint32_t partCount(uint64_t size, uint32_t partBytes);
    uint64_t size() const { return byteSize; }
    uint32_t partCount() const { return partCount(byteSize, partBytes); }

    // Reads the whole document once: `hash` gets the hash of its bytes, and
    // the status tells whether it can be indexed (TEXT). `error` describes
    // UNREADABLE. A binary document is read no further than its probe.
    Status check(uint64_t& hash, std::string& error);
    // The same without the hash, for a reader that only needs the status.
    Status check(std::string& error);
    // The next part's text and the character offset where it starts; false
    // after the last part. Call after check() returned TEXT.
    bool nextPart(std::string& text, uint64_t& characterBase);

private:
    DocumentSource(uint32_t partBytes);
    // check(), the hash fed to `content` when given.
    Status inspect(ContentHash* content, std::string& error);
    std::string read(uint64_t offset, uint64_t length);
    // The cut nearest to `nominal` in `bytes`, within `window` on either side.
    static size_t findCut(std::string_view bytes, size_t nominal, size_t window);

    uint32_t partBytes;
    std::unique_ptr<TulmFile> stream;  // null for a text
    std::string openError;
    std::string whole;  // the text, or a file read whole because it has one part
    bool haveWhole = false;
    uint64_t byteSize = 0;
    uint32_t nextIndex = 0;
    uint64_t nextCut = 0;
    uint64_t nextCharacter = 0;
};

}  // namespace quorvel::tulmex
