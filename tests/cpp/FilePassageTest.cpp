// A hit's passage cut from its file: a table of texts with the passage each
// gives (context, white space, ellipses, characters beyond ASCII, joined
// occurrences), the texts that are not cut and why, and the file read.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "search/FilePassage.h"

using namespace quorvel::tulmex;

namespace {

using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
using Words = std::vector<std::vector<std::string>>;

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Each row goes straight to fromBytes, with no file involved; status, text and spans are compared
// separately under the row's name, so a failure shows which of them moved.
TEST(FilePassageTest, CutsThePassageAsShown) {
    struct Case {
        const char* name;
        std::string text;
        // Start and length count characters of the source text; the third number picks the entry
        // of words that must stand there.
        std::vector<MatchedSpan> occurrences;
        Words words;
        std::string expected;
        // Half-open character ranges in the expected passage, not in the source: folding "The
        // quick" to one space moves "brown" from 11 to 10, giving {10, 15}.
        Spans spans;
    };
    // Twenty pieces of six characters put the needle at 120. The passage keeps 48 characters
    // before it, so with the ellipsis and its space the span starts at 2 + 48 = 50.
    const std::string middle = repeat("alpha ", 20) + "needle" + repeat(" omega", 40);
    // Again 120 characters before the needle but 180 bytes, so an offset or context length counted
    // in bytes would miss the word or change the cut.
    const std::string accented = repeat("\u00e9t\u00e9 ", 30) + "needle" + repeat(" Stra\u00dfe", 30);
    const Case cases[] = {
        {"whole short text", "a dog and a cat", {{2, 3, 0}}, {{"dog"}}, "a dog and a cat", {{2, 5}}},
        {"white space folded, wide spaces too", "The  quick\u2003brown\n\tfox", {{11, 5, 0}}, {{"brown"}},
         "The quick brown fox", {{10, 15}}},
        {"positions count characters, not bytes", "\u00c7a va, \u00e9mile dog", {{7, 5, 0}}, {{"\u00e9mile"}},
         "\u00c7a va, \u00e9mile dog", {{7, 12}}},
        {"two clauses, two spans", "a cat and a dog", {{12, 3, 1}, {2, 3, 0}}, {{"cat"}, {"dog"}},
         "a cat and a dog", {{2, 5}, {12, 15}}},
        {"a phrase and its word joined", "see also the others", {{0, 8, 0}, {4, 4, 1}}, {{"see", "also"}, {"also"}},
         "see also the others", {{0, 8}}},
        {"context moved to white space, ellipses at both ends", middle, {{120, 6, 0}}, {{"needle"}},
         "\u2026 " + repeat("alpha ", 8) + "needle" + repeat(" omega", 25) + " \u2026", {{50, 56}}},
        {"the same, two-byte characters on both sides", accented, {{120, 6, 0}}, {{"needle"}},
         "\u2026 " + repeat("\u00e9t\u00e9 ", 12) + "needle" + repeat(" Stra\u00dfe", 22) + " \u2026", {{50, 56}}},
        {"leading white space dropped, trailing trimmed", "  \n dog \n ", {{4, 3, 0}}, {{"dog"}}, "dog", {{0, 3}}},
    };
    for (const Case& c : cases) {
        const FilePassage::Cut cut = FilePassage::fromBytes(c.text, c.occurrences, c.words);
        EXPECT_EQ(cut.status, FilePassage::Status::CUT) << c.name;
        EXPECT_EQ(cut.text, c.expected) << c.name;
        EXPECT_EQ(cut.spans, c.spans) << c.name;
    }
}

// Except in the empty and shortened texts, the occurrence is in bounds, and in the last two rows
// "dog" does match: the NUL or the broken sequence after it is enough to refuse the whole text.
TEST(FilePassageTest, TextsThatAreNotCut) {
    struct Case {
        const char* name;
        std::string text;
        MatchedSpan occurrence;
        FilePassage::Status expected;
    };
    const Case cases[] = {
        {"another word there", "a cat and a dog", {2, 3, 0}, FilePassage::Status::CHANGED},
        {"the text ends before the occurrence", "a do", {2, 3, 0}, FilePassage::Status::CHANGED},
        {"empty", "", {0, 3, 0}, FilePassage::Status::CHANGED},
        {"binary", std::string("a dog\0", 6), {2, 3, 0}, FilePassage::Status::NO_TEXT},
        {"not UTF-8", "a dog caf\xe9", {2, 3, 0}, FilePassage::Status::NOT_UTF8},
    };
    for (const Case& c : cases) {
        const FilePassage::Cut cut = FilePassage::fromBytes(c.text, {c.occurrence}, {{"dog"}});
        EXPECT_EQ(cut.status, c.expected) << c.name;
        // A refusal must leave no partial passage or spans behind.
        EXPECT_TRUE(cut.text.empty() && cut.spans.empty()) << c.name;
    }
    // Bad arguments throw instead of returning a status: no occurrence at all, then word index 1
    // where words has a single entry.
    EXPECT_THROW(FilePassage::fromBytes("a dog", {}, {{"dog"}}), std::invalid_argument);
    EXPECT_THROW(FilePassage::fromBytes("a dog", {{2, 3, 1}}, {{"dog"}}), std::invalid_argument);
}

TEST(FilePassageTest, ReadsTheFile) {
    testkit::TempDir dir;
    const std::string path = dir.path("doc.txt");
    const std::string text = "a dog and a cat";
    testkit::writeFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    const FilePassage::Cut cut = FilePassage::fromFile(path, {{12, 3, 0}}, {{"cat"}});
    EXPECT_EQ(cut.status, FilePassage::Status::CUT);
    EXPECT_EQ(cut.text, text);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(cut.spans, (Spans{{12, 15}}));
    // A file that can't be opened doesn't throw; it shares NO_TEXT with binary content.
    EXPECT_EQ(FilePassage::fromFile(dir.path("missing.txt"), {{12, 3, 0}}, {{"cat"}}).status,
              FilePassage::Status::NO_TEXT);
    EXPECT_EQ(FilePassage::fromFile(dir.path(""), {{12, 3, 0}}, {{"cat"}}).status, FilePassage::Status::NO_TEXT);
}

}  // namespace
