#include "search/FilePassage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "pipeline/Tokeniser.h"
#include "pipeline/UnicodeTable.h"

namespace quorvel::tulmex {

namespace {

constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;

uint64_t block(const char* at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Characters beginning in an 8-byte block of UTF-8: the bytes that are not
// continuation bytes (10xxxxxx). The continuation bytes' top bits, moved to
// the bottom of each byte, are added up by the multiplication into the top byte.
uint64_t charactersIn(uint64_t word) {
    const uint64_t continuations = (word & ~(word << 1) & HIGH_BITS) >> 7;
    return 8 - ((continuations * 0x0101010101010101ULL) >> 56);
}

// A file opened for reading, closed when the object goes.
class ReadOnlyFile {
public:
    // Non-blocking, so that opening a pipe does not wait for a writer.
    explicit ReadOnlyFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~ReadOnlyFile() {
        if (fd >= 0) ::close(fd);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // The bytes of a regular file of at most `limit` bytes, as many as it
    // holds when read; false for anything else or a failed read.
    bool readAll(uint64_t limit, std::string& bytes) const {
        struct stat status {};
        if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || uint64_t(status.st_size) > limit)
            return false;
        bytes.resize(static_cast<size_t>(status.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            if (got == 0) break;  // the file shrank meanwhile
            done += static_cast<size_t>(got);
        }
        bytes.resize(done);
        return true;
    }

private:
    int fd;
};

bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The characters [low, high] of a valid UTF-8 text, those that it holds,
// located by one pass over its bytes, 8 at a time before that range, which
// stops there: size() is the number of characters of a text that ends
// before `high`, and high + 1 for a longer one.
class Characters {
public:
    Characters(std::string_view bytes, uint64_t low, uint64_t high) : bytes(bytes), low(low) {
        const size_t n = bytes.size();
        uint64_t index = 0;
        size_t i = 0;
        for (uint64_t c; i + 8 <= n && index + (c = charactersIn(block(bytes.data() + i))) <= low; i += 8) index += c;
        for (; i < n && index <= high; ++i) {
            if (isContinuation(bytes[i])) continue;
            if (index >= low) offsets.push_back(static_cast<uint32_t>(i));
            ++index;
        }
        count = index;
        if (count >= low && count <= high) offsets.push_back(static_cast<uint32_t>(n));  // the end of the text
    }

    uint64_t size() const { return count; }
    // Byte offset of character `index` (`size()` gives the end of the text).
    size_t offset(uint64_t index) const { return offsets[index - low]; }
    std::string_view slice(uint64_t from, uint64_t to) const {
        return bytes.substr(offset(from), offset(to) - offset(from));
    }
    char32_t at(uint64_t index) const {
        char32_t cp = 0;
        Tokeniser::decode(bytes.substr(offset(index)), cp);
        return cp;
    }
    bool isSpace(uint64_t index) const { return (UnicodeTable::flags(at(index)) & UnicodeTable::SPACE) != 0; }

private:
    std::string_view bytes;
    uint64_t low;
    uint64_t count = 0;
    std::vector<uint32_t> offsets;
};

// The passage text being put together, its length counted in characters.
class PassageText {
public:
    explicit PassageText(bool head) {
        if (head) append("\u2026 ", 2);
    }

    // Characters [from, to) of the text, every run of white space one space.
    void add(const Characters& text, uint64_t from, uint64_t to, bool marked,
             std::vector<std::pair<uint32_t, uint32_t>>& spans) {
        std::string folded;
        uint32_t length = 0;
        bool inSpace = false;
        for (uint64_t i = from; i < to; ++i) {
            if (text.isSpace(i)) {
                if (!inSpace) {
                    folded += ' ';
                    ++length;
                }
                inSpace = true;
            } else {
                folded += text.slice(i, i + 1);
                ++length;
                inSpace = false;
            }
        }
        const bool leadingSpace = !folded.empty() && folded.front() == ' ';
        // No two spaces where pieces meet, and no space at the very start.
        if (leadingSpace && ((!out.empty() && out.back() == ' ') || (out.empty() && !marked))) {
            folded.erase(0, 1);
            --length;
        }
        if (marked) spans.emplace_back(characters, characters + length);
        append(folded, length);
    }

    std::string finish(bool tail) {
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
            --characters;
        }
        if (tail) append(" \u2026", 2);
        return std::move(out);
    }

private:
    void append(std::string_view piece, uint32_t length) {
        out += piece;
        characters += length;
    }

    std::string out;
    uint32_t characters = 0;
};

}  // namespace

FilePassage::Cut FilePassage::fromFile(const std::string& path, const std::vector<MatchedSpan>& occurrences,
                                       const std::vector<std::vector<std::string>>& clauseWords) {
    std::string bytes;
    if (!ReadOnlyFile(path).readAll(MAX_BYTES, bytes)) return {};  // missing, a folder, a pipe, unreadable
    return fromBytes(bytes, occurrences, clauseWords);
}

FilePassage::Cut FilePassage::fromBytes(std::string_view bytes, const std::vector<MatchedSpan>& occurrences,
                                        const std::vector<std::vector<std::string>>& clauseWords) {
    if (occurrences.empty()) throw std::invalid_argument("a passage needs at least one occurrence");
    for (const MatchedSpan& occurrence : occurrences)
        if (occurrence.clause >= clauseWords.size())
            throw std::invalid_argument("occurrence of clause " + std::to_string(occurrence.clause) + ", but " +
                                        std::to_string(clauseWords.size()) + " clauses have words");
    Cut cut;
    if (bytes.substr(0, BINARY_PROBE).find('\0') != std::string_view::npos) return cut;
    if (!Tokeniser::isValidUtf8(bytes)) {
        cut.status = Status::NOT_UTF8;
        return cut;
    }

    // The occurrences joined where they overlap or touch, by position.
    std::vector<MatchedSpan> sorted = occurrences;
    std::sort(sorted.begin(), sorted.end(), [](const MatchedSpan& a, const MatchedSpan& b) {
        return std::tie(a.position, a.length, a.clause) < std::tie(b.position, b.length, b.clause);
    });
    std::vector<std::pair<uint64_t, uint64_t>> joined;
    for (const MatchedSpan& occurrence : sorted) {
        if (!joined.empty() && occurrence.position <= joined.back().second)
            joined.back().second = std::max(joined.back().second, occurrence.end());
        else
            joined.emplace_back(occurrence.position, occurrence.end());
    }
    const uint64_t first = joined.front().first;
    const uint64_t last = joined.back().second;
    uint64_t start = first > CONTEXT ? first - CONTEXT : 0;
    const uint64_t reach = std::max(last + CONTEXT, first + WIDTH);
    // The characters looked at: from the one before the start to the one at the end.
    const Characters text(bytes, start > 0 ? start - 1 : 0, reach);
    cut.status = Status::CHANGED;
    if (last > text.size()) return cut;
    for (const MatchedSpan& occurrence : occurrences) {
        const Tokeniser::Tokens tokens = Tokeniser::tokens(text.slice(occurrence.position, occurrence.end()));
        const std::vector<std::string>& words = clauseWords[occurrence.clause];
        if (tokens.list.size() != words.size()) return cut;
        for (size_t i = 0; i < words.size(); ++i)
            if (tokens.word(i) != words[i]) return cut;
    }

    uint64_t end = std::min(text.size(), reach);
    while (start > 0 && start < first && !text.isSpace(start - 1)) ++start;  // not in the middle of a word
    while (end < text.size() && end > last && !text.isSpace(end)) --end;
    PassageText passage(start > 0);
    uint64_t cursor = start;
    for (const auto& [from, to] : joined) {
        passage.add(text, cursor, from, false, cut.spans);
        passage.add(text, from, to, true, cut.spans);
        cursor = to;
    }
    passage.add(text, cursor, end, false, cut.spans);
    cut.text = passage.finish(end < text.size());
    cut.status = Status::CUT;
    return cut;
}

}  // namespace quorvel::tulmex
