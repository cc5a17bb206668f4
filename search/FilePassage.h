// A hit's passage cut from its document's text, ready to show: from CONTEXT
// characters before the passage's first occurrence to CONTEXT characters
// after its last one (at least WIDTH characters from the first), moved
// inward to the nearest white space so that no word is cut, every run of
// white space folded into one space, "… " in front when the text goes on
// before it and " …" behind when it goes on after it. The matched spans are
// the occurrences of the passage, overlapping or touching ones joined, as
// (start, end) offsets in characters of the passage text.
//
// The text is the document's file as `tulm index` read it: a file that is
// valid UTF-8. Each occurrence is checked against the file first: the words
// the tokeniser finds there must be its clause's words, otherwise the file
// changed since it was indexed and nothing is cut. Nor is a file that cannot
// be read (or is not a regular file, or is larger than MAX_BYTES), that is
// binary (a NUL byte in its first BINARY_PROBE bytes) or that is not UTF-8
// (its encoding was guessed when indexing); the status says which, for the
// caller to fall back on. The whole file is read: whether it is UTF-8, and
// so which text it stands for, depends on all of its bytes.
//
// Positions and lengths are in characters (code points) of the whole file,
// as the local index records them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/MatchedSpan.h"

namespace quorvel::tulmex {

class FilePassage {
public:
    static constexpr uint32_t CONTEXT = 50;
    static constexpr uint32_t WIDTH = 160;
    static constexpr uint32_t BINARY_PROBE = 8192;
    static constexpr uint64_t MAX_BYTES = UINT32_MAX;  // a larger file was not indexed whole

    enum class Status {
        CUT,       // text and spans are set
        NO_TEXT,   // the file cannot be read, or is binary
        NOT_UTF8,  // the file is not UTF-8: its text is the decoder's guess
        CHANGED,   // an occurrence does not hold its clause's words there
    };

    struct Cut {
        Status status = Status::NO_TEXT;
        std::string text;                                   // UTF-8
        std::vector<std::pair<uint32_t, uint32_t>> spans;   // (start, end) in characters of `text`, by position
    };

    // `occurrences`: the passage's, as SearchHit::spans gives them (not
    // empty); `clauseWords`: the lower-case words of every clause of the
    // query, by clause index.
    static Cut fromFile(const std::string& path, const std::vector<MatchedSpan>& occurrences,
                        const std::vector<std::vector<std::string>>& clauseWords);
    // The same over a text already read (any bytes: the checks of fromFile apply).
    static Cut fromBytes(std::string_view bytes, const std::vector<MatchedSpan>& occurrences,
                         const std::vector<std::vector<std::string>>& clauseWords);
};

}  // namespace quorvel::tulmex
