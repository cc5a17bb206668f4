#include "pipeline/Tokeniser.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/FileException.h"
#include "pipeline/UnicodeTable.h"

namespace quorvel::tulmex {

namespace {

using Flag = UnicodeTable::Flag;

// The flags of the ASCII characters, looked up without the two-stage table.
const std::array<uint16_t, 128>& asciiFlags() {
    static const std::array<uint16_t, 128> table = [] {
        std::array<uint16_t, 128> flags{};
        for (char32_t c = 0; c < 128; ++c) flags[c] = UnicodeTable::flags(c);
        return flags;
    }();
    return table;
}

constexpr char32_t kReplacement = 0xFFFD;

#if defined(__SSE2__)
// A run of ASCII word characters ([A-Za-z0-9_]) found sixteen bytes at a time.
struct AsciiRun {
    size_t length = 0;        // word characters from the start
    bool allDigits = false;   // every one of them a digit
    bool anyAlnum = false;    // one of them a letter or digit
    char lower[16];           // the sixteen bytes, upper-case letters lowered
};

// The run at `at`, which holds sixteen bytes at least; false when all
// sixteen are word characters (the caller goes on byte by byte).
bool asciiRun(const char* at, AsciiRun& run) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Bytes from 0x80 on are negative in these signed comparisons: never in range.
    auto inRange = [](__m128i v, char low, char high) {
        return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                             _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(high + 1)), v));
    };
    const __m128i upper = inRange(bytes, 'A', 'Z');
    const __m128i alpha = inRange(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), 'a', 'z');
    const __m128i digit = inRange(bytes, '0', '9');
    const __m128i alnum = _mm_or_si128(alpha, digit);
    const __m128i word = _mm_or_si128(alnum, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('_')));
    const auto wordBits = static_cast<uint32_t>(_mm_movemask_epi8(word));
    if (wordBits == 0xFFFF) return false;
    run.length = static_cast<size_t>(__builtin_ctz(~wordBits));
    const uint32_t within = (1u << run.length) - 1;
    run.allDigits = (static_cast<uint32_t>(_mm_movemask_epi8(digit)) & within) == within;
    run.anyAlnum = (static_cast<uint32_t>(_mm_movemask_epi8(alnum)) & within) != 0;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(run.lower),
                     _mm_add_epi8(bytes, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
    return true;
}
#endif

// One character of a word: its code point and flags.
struct WordChar {
    char32_t cp;
    uint16_t flags;
};

// The final or ordinary small sigma for the capital sigma at `i`, as
// str.lower() chooses it: final when a cased letter precedes it and none
// follows it, case-ignorable characters looked through on both sides.
char32_t smallSigma(const std::vector<WordChar>& chars, size_t i) {
    size_t j = i;
    while (j > 0 && (chars[j - 1].flags & Flag::CASE_IGNORABLE)) --j;
    if (j == 0 || !(chars[j - 1].flags & Flag::CASED)) return UnicodeTable::SMALL_SIGMA;
    size_t k = i + 1;
    while (k < chars.size() && (chars[k].flags & Flag::CASE_IGNORABLE)) ++k;
    return k == chars.size() || !(chars[k].flags & Flag::CASED) ? UnicodeTable::FINAL_SIGMA
                                                                 : UnicodeTable::SMALL_SIGMA;
}

// Appends the lower case of the word to `out`.
void appendLowerCase(const std::vector<WordChar>& chars, std::string& out) {
    for (size_t i = 0; i < chars.size(); ++i) {
        const char32_t cp = chars[i].cp;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
        } else if (cp == UnicodeTable::CAPITAL_SIGMA) {
            UnicodeTable::appendUtf8(smallSigma(chars, i), out);
        } else {
            UnicodeTable::appendLower(cp, out);
        }
    }
}

// What lies between two tokens, gathered character by character.
class GapState {
public:
    void reset() { *this = GapState(); broken = false; }
    void breakIt() { broken = true; previousCR = false; }
    void character(char32_t cp, uint16_t flags) {
        if (flags & Flag::LINE_BREAK) {
            if (!(cp == '\n' && previousCR)) ++lineBreaks;
            previousCR = cp == '\r';
        } else if (flags & Flag::SPACE) {
            previousCR = false;
        } else {
            breakIt();
        }
    }
    Tokeniser::Gap gap() const {
        if (broken || lineBreaks > 1) return Tokeniser::Gap::BROKEN;
        return lineBreaks == 1 ? Tokeniser::Gap::LINE_BREAK : Tokeniser::Gap::SPACES;
    }

private:
    bool broken = true;  // nothing before the first token
    bool previousCR = false;
    uint32_t lineBreaks = 0;
};

}  // namespace

int Tokeniser::decode(std::string_view text, char32_t& cp) {
    if (text.empty()) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    const unsigned char b0 = s[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    auto continuation = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!continuation(1)) return 0;
        cp = (char32_t(b0 & 0x1F) << 6) | (s[1] & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        if ((b0 == 0xE0 && s[1] < 0xA0) || (b0 == 0xED && s[1] >= 0xA0)) return 0;  // overlong, surrogate
        cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if ((b0 == 0xF0 && s[1] < 0x90) || (b0 == 0xF4 && s[1] >= 0x90)) return 0;  // overlong, beyond U+10FFFF
        cp = (char32_t(b0 & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) | (char32_t(s[2] & 0x3F) << 6) |
             (s[3] & 0x3F);
        return 4;
    }
    return 0;
}

bool Tokeniser::isValidUtf8(std::string_view text) {
    constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;
    const auto highBits = [&](size_t at) {
        uint64_t eight;
        std::memcpy(&eight, text.data() + at, sizeof(eight));
        return eight & HIGH_BITS;
    };
    size_t i = 0;
    while (i < text.size()) {
        // Runs of ASCII, 32 then 8 bytes at a time.
        if (i + 32 <= text.size() && (highBits(i) | highBits(i + 8) | highBits(i + 16) | highBits(i + 24)) == 0) {
            i += 32;
            continue;
        }
        if (i + 8 <= text.size() && highBits(i) == 0) {
            i += 8;
            continue;
        }
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        const int length = decode(text.substr(i), cp);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

uint64_t Tokeniser::characterCount(std::string_view text) {
    uint64_t count = 0;
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        const int length = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode(text.substr(i), cp);
        i += length == 0 ? 1 : length;
        ++count;
    }
    return count;
}

Tokeniser::Tokens Tokeniser::tokens(std::string_view text, uint32_t base) {
    // Positions and word offsets are 32-bit.
    if (text.size() > MAX_TEXT_BYTES || uint64_t(base) + text.size() > UINT32_MAX)
        throw BadUseException("Tokeniser::tokens text too long for 32-bit positions");
    const auto& ascii = asciiFlags();
    Tokens out;
    out.list.reserve(text.size() / 6);
    out.words.reserve(text.size());
    std::vector<WordChar> chars;
    GapState gap;
    uint32_t position = base;
    size_t i = 0;
    // The character at i: code point, flags and length in bytes.
    auto next = [&](char32_t& cp, uint16_t& flags) -> int {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            cp = b;
            flags = ascii[b];
            return 1;
        }
        const int length = decode(text.substr(i), cp);
        if (length == 0) {
            cp = kReplacement;
            flags = 0;
            return 1;
        }
        flags = UnicodeTable::flags(cp);
        return length;
    };
    while (i < text.size()) {
        // Runs of spaces (indented text is full of them) are passed over at
        // once: a space only ends a carriage return.
        if (text[i] == ' ') {
            size_t end = i + 1;
            while (end < text.size() && text[end] == ' ') ++end;
            position += static_cast<uint32_t>(end - i);
            i = end;
            gap.character(' ', ascii[' ']);
            continue;
        }
        char32_t cp;
        uint16_t flags;
        int length = next(cp, flags);
        if (!(flags & Flag::WORD)) {
            gap.character(cp, flags);
            i += length;
            ++position;
            continue;
        }
        const uint32_t start = position;
        bool alnum = false, digits = true;
        // A word of ASCII characters only (the most common by far) is
        // lower-cased as it is scanned; one that goes on with another
        // character is taken again from its start, character by character.
        if (cp < 0x80) {
            size_t end = i;
            uint16_t all = Flag::DIGIT;
            uint16_t any = 0;
            const char* lowered = nullptr;  // the word lowered already, or null
#if defined(__SSE2__)
            AsciiRun run;
            if (i + sizeof(run.lower) <= text.size() && asciiRun(text.data() + i, run)) {
                end = i + run.length;
                all = run.allDigits ? Flag::DIGIT : 0;
                any = run.anyAlnum ? Flag::ALNUM : 0;
                lowered = run.lower;
            }
#endif
            while (lowered == nullptr && end < text.size()) {
                const auto b = static_cast<unsigned char>(text[end]);
                if (b >= 0x80 || !(ascii[b] & Flag::WORD)) break;
                all &= ascii[b];
                any |= ascii[b];
                ++end;
            }
            // The word ends here unless the next character is a word character.
            bool ends = end == text.size() || static_cast<unsigned char>(text[end]) < 0x80;
            if (!ends) {
                char32_t following;
                ends = decode(text.substr(end), following) == 0 || !(UnicodeTable::flags(following) & Flag::WORD);
            }
            if (ends) {
                const size_t count = end - i;
                const uint16_t first = flags;
                position += static_cast<uint32_t>(count);
                alnum = any & Flag::ALNUM;
                if (!alnum || count > MAX_WORD_BYTES) {
                    i = end;
                    gap.breakIt();  // a skipped word separates its neighbours
                    continue;
                }
                const size_t wordOffset = out.words.size();
                if (lowered != nullptr) {
                    out.words.append(lowered, count);
                } else {
                    out.words.append(text.data() + i, count);
                    for (char& c : std::span(out.words).subspan(wordOffset))
                        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
                }
                i = end;
                Token token;
                token.start = start;
                token.end = position;
                token.wordOffset = static_cast<uint32_t>(wordOffset);
                token.wordLength = static_cast<uint8_t>(count);
                token.cg = (all & Flag::DIGIT) ? CG_NUMBER : (first & Flag::UPPER) ? CG_CAPITALISED : CG_WORD;
                token.capitalised = (first & Flag::ALPHA) && (first & Flag::UPPER);
                token.gap = gap.gap();
                out.list.push_back(token);
                gap.reset();
                continue;
            }
        }
        chars.clear();
        do {
            chars.push_back({cp, flags});
            alnum = alnum || (flags & Flag::ALNUM);
            digits = digits && (flags & Flag::DIGIT);
            i += length;
            ++position;
        } while (i < text.size() && ((length = next(cp, flags)), (flags & Flag::WORD)));
        const size_t wordOffset = out.words.size();
        if (alnum) appendLowerCase(chars, out.words);
        if (!alnum || out.words.size() - wordOffset > MAX_WORD_BYTES) {
            out.words.resize(wordOffset);
            gap.breakIt();  // a skipped word separates its neighbours
            continue;
        }
        Token token;
        token.start = start;
        token.end = position;
        token.wordOffset = static_cast<uint32_t>(wordOffset);
        token.wordLength = static_cast<uint8_t>(out.words.size() - wordOffset);
        const uint16_t first = chars.front().flags;
        token.cg = digits ? CG_NUMBER : (first & Flag::UPPER) ? CG_CAPITALISED : CG_WORD;
        token.capitalised = (first & Flag::ALPHA) && (first & Flag::UPPER);
        token.gap = gap.gap();
        out.list.push_back(token);
        gap.reset();
    }
    return out;
}

}  // namespace quorvel::tulmex
