// The tokeniser: a text cut into words.
//
// A word is a maximal run of word characters (letters, digits, numbers,
// underscores and combining marks, see UnicodeTable) holding at least one
// letter, digit or number. It is registered in lower case (the lower case of
// Python's str.lower(), final sigma included) and must take at most
// MAX_WORD_BYTES bytes in UTF-8 once lower-cased; a longer word is skipped.
//
// Each token carries the category of its surface form (number when every
// character is a digit, capitalised when its first character is upper case,
// word otherwise), its place in characters (code points) from the start of
// the text plus a base, and what separates it from the token before: only
// spaces, spaces with one line break ("\r\n" counts as one), or anything else
// (a blank line, punctuation, a skipped word: the two are not adjacent).
//
// The text is UTF-8; a byte that does not begin a valid sequence counts as
// one character that is not part of a word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/StringHash.h"

namespace quorvel::tulmex {

class Tokeniser {
public:
    static constexpr uint8_t CG_WORD = 1;
    static constexpr uint8_t CG_NUMBER = 2;
    static constexpr uint8_t CG_CAPITALISED = 3;
    static constexpr size_t MAX_WORD_BYTES = 254;
    // Longest text tokenised at once (positions and word offsets are 32-bit).
    static constexpr size_t MAX_TEXT_BYTES = size_t(1) << 30;

    enum class Gap : uint8_t { SPACES, LINE_BREAK, BROKEN };

    struct Token {
        uint32_t start = 0;       // character offset of the first character, plus the base
        uint32_t end = 0;         // character offset just past the last character, plus the base
        uint32_t wordOffset = 0;  // the lower-case word: its bytes in Tokens::words
        uint8_t wordLength = 0;
        uint8_t cg = CG_WORD;
        bool capitalised = false;  // first character an upper-case letter
        Gap gap = Gap::BROKEN;     // from the previous token; BROKEN for the first
    };

    // The tokens of a text, their lower-case words end to end in one string.
    struct Tokens {
        std::vector<Token> list;
        std::string words;
        std::string_view word(const Token& token) const {
            return std::string_view(words).substr(token.wordOffset, token.wordLength);
        }
        std::string_view word(size_t i) const { return word(list[i]); }
        // The wordHash of each token's word, for the pipeline's tables.
        std::vector<uint64_t> wordHashes() const {
            std::vector<uint64_t> hashes(list.size());
            for (size_t i = 0; i < hashes.size(); ++i) hashes[i] = wordHash(word(i));
            return hashes;
        }
    };

    // The words of `text` in order; positions count from `base`. A text
    // longer than MAX_TEXT_BYTES, or whose positions would pass 2^32 - 1, is
    // refused (BadUseException).
    static Tokens tokens(std::string_view text, uint32_t base = 0);
    // Number of characters (code points, invalid bytes one each) of `text`.
    static uint64_t characterCount(std::string_view text);
    // Whether `text` is valid UTF-8 (shortest forms, no surrogates, at most
    // U+10FFFF).
    static bool isValidUtf8(std::string_view text);
    // Length of the valid UTF-8 sequence at the start of `text` and its code
    // point; 0 when it is not one (empty, truncated or malformed).
    static int decode(std::string_view text, char32_t& cp);
};

}  // namespace quorvel::tulmex
