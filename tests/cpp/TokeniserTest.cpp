// The tokeniser: words, categories, places in characters, gaps between
// words, lower case as str.lower() gives it (final sigma, expansions), long
// and empty words, and bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/Tokeniser.h"
#include "pipeline/UnicodeTable.h"

using namespace quorvel::tulmex;

namespace {

using Gap = Tokeniser::Gap;

// A token as the tests spell it: word, cg, start, end, gap.
struct Seen {
    std::string word;
    int cg;
    uint32_t start;
    uint32_t end;
    Gap gap;
    // Compares all five members, so one EXPECT_EQ over a vector checks words, categories, places
    // and gaps together.
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "{" << s.word << " cg" << s.cg << " " << s.start << ".." << s.end << " gap" << int(s.gap) << "}";
}

// Each word is copied into a string of its own, because `tokens` ends with this call while the
// result lives on.
std::vector<Seen> seen(const std::string& text, uint32_t base = 0) {
    const Tokeniser::Tokens tokens = Tokeniser::tokens(text, base);
    std::vector<Seen> out;
    for (const auto& t : tokens.list) out.push_back({std::string(tokens.word(t)), t.cg, t.start, t.end, t.gap});
    return out;
}

// In the cases below the first word of a text has B. A single line break gives L, with "\r\n"
// counted as one; two breaks give B, as does punctuation between words.
constexpr Gap S = Gap::SPACES, L = Gap::LINE_BREAK, B = Gap::BROKEN;

struct Case {
    const char* name;
    std::string text;
    std::vector<Seen> expected;
};

}  // namespace

TEST(TokeniserTest, WordsCategoriesPlacesAndGaps) {
    // Places count characters of the source text, not bytes and not the lowered word: "été" starts
    // at 5 although "Café " takes six bytes, and "İstanbul" ends at 8 although its lower case has
    // nine code points. In these rows cg is 2 for numbers, 3 for words that start with a capital
    // and 1 for the others.
    const std::vector<Case> cases = {
        {"ascii", "The cat, 42 x_1", {{"the", 3, 0, 3, B}, {"cat", 1, 4, 7, S}, {"42", 2, 9, 11, B}, {"x_1", 1, 12, 15, S}}},
        {"line breaks", "a\nb\r\nc\n\nd \r \n e",
         {{"a", 1, 0, 1, B}, {"b", 1, 2, 3, L}, {"c", 1, 5, 6, L}, {"d", 1, 8, 9, B}, {"e", 1, 14, 15, B}}},
        {"underscores only and marks only are no words", "__ a \xCC\x81 b",
         {{"a", 1, 3, 4, B}, {"b", 1, 7, 8, B}}},
        {"accents count one character each", "Café été", {{"café", 3, 0, 4, B}, {"été", 1, 5, 8, S}}},
        {"a combining mark stays in its word", "cafe\xCC\x81 x", {{"cafe\xCC\x81", 1, 0, 5, B}, {"x", 1, 6, 7, S}}},
        {"cyrillic and greek", "Москва ΟΔΟΣ Σ", {{"москва", 3, 0, 6, B}, {"οδος", 3, 7, 11, S}, {"σ", 3, 12, 13, S}}},
        {"final sigma only at the end of a cased run", "ΣΑΣ ΑΣ1", {{"σας", 3, 0, 3, B}, {"ας1", 3, 4, 7, S}}},
        {"dotted capital I lowers to two code points", "İstanbul", {{"i\xCC\x87stanbul", 3, 0, 8, B}}},
        {"CJK runs are one word", "日本語のテキスト。漢字", {{"日本語のテキスト", 1, 0, 8, B}, {"漢字", 1, 9, 11, B}}},
        {"other digits are numbers", "٣٤ ²", {{"٣٤", 2, 0, 2, B}, {"²", 2, 3, 4, S}}},
        {"base shifts positions", "x y", {{"x", 1, 100, 101, B}, {"y", 1, 102, 103, S}}},
    };
    for (const Case& c : cases) {
        // The row is picked by its name, so renaming it would silently test it with base 0.
        const uint32_t base = std::string(c.name) == "base shifts positions" ? 100 : 0;
        EXPECT_EQ(seen(c.text, base), c.expected) << c.name;
    }
}

TEST(TokeniserTest, LongWordsAreSkippedAndSeparateTheirNeighbours) {
    const std::string long254(254, 'a'), long255(255, 'b');
    auto tokens = seen("x " + long254 + " y " + long255 + " z");
    // The four are x, the 254-byte word, y and z. The skipped word still takes up places: y is
    // 257..258, the 255 letters fill 259..514, and z starts at 515.
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(tokens[1].word, long254);
    EXPECT_EQ(tokens[2].word, "y");
    EXPECT_EQ(tokens[3], (Seen{"z", 1, 515, 516, B}));  // the skipped word broke the gap
    // 127 two-byte letters: 254 bytes kept; 128: 256 bytes skipped.
    std::string e127, e128;
    // The limit is in bytes, unlike the places, so two-byte letters reach it after half as many
    // characters.
    for (int i = 0; i < 127; ++i) e127 += "é";
    e128 = e127 + "é";
    EXPECT_EQ(seen(e127).size(), 1u);
    EXPECT_TRUE(seen(e128).empty());
}

TEST(TokeniserTest, BytesThatAreNotUtf8CountAsOneCharacterAndNoWord) {
    // A stray continuation byte, a truncated sequence, an overlong form, a
    // surrogate and a byte beyond U+10FFFF.
    const std::string text = std::string("ab\x80" "cd \xE2\x82 ef \xC0\xAF gh \xED\xA0\x80 ij \xF4\x90\x80\x80 kl");
    auto tokens = seen(text);
    std::vector<std::string> words;
    for (const auto& t : tokens) words.push_back(t.word);
    EXPECT_EQ(words, (std::vector<std::string>{"ab", "cd", "ef", "gh", "ij", "kl"}));
    // The stray byte after "ab" takes place 2, so "cd" starts at 3.
    EXPECT_EQ(tokens[1].start, 3u);
    EXPECT_FALSE(Tokeniser::isValidUtf8(text));
    // The literal is split because a hex escape would otherwise take the following c and d as
    // further hex digits.
    EXPECT_EQ(Tokeniser::characterCount("ab\x80" "cd"), 5u);
    EXPECT_TRUE(Tokeniser::isValidUtf8("Café 日本 \xF0\x9F\x98\x80"));
    // Four letters, a space, two ideographs, a space and one four-byte emoji make nine.
    EXPECT_EQ(Tokeniser::characterCount("Café 日本 \xF0\x9F\x98\x80"), 9u);
}

TEST(TokeniserTest, TheTableComesFromTheBuildingInterpreter) {
    EXPECT_STRNE(UnicodeTable::version(), "");
    EXPECT_TRUE(UnicodeTable::flags('a') & UnicodeTable::WORD);
    // A combining mark may continue a word but is not alphanumeric, which fits the case above
    // where a mark standing alone gives no word.
    EXPECT_TRUE(UnicodeTable::flags(0x0301) & UnicodeTable::WORD);  // combining acute accent
    EXPECT_FALSE(UnicodeTable::flags(0x0301) & UnicodeTable::ALNUM);
    EXPECT_TRUE(UnicodeTable::flags('\n') & UnicodeTable::LINE_BREAK);
    EXPECT_FALSE(UnicodeTable::flags(' ') & UnicodeTable::LINE_BREAK);
    // One past the last code point, U+10FFFF: the lookup must answer with no flags instead of
    // reading beyond its data.
    EXPECT_EQ(UnicodeTable::flags(0x110000), 0);
}
