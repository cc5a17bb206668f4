// The shortcuts of the read path behave as the codecs they stand for:
// skipSIntCompact moves as far as readSIntCompact and fails with the same
// letter; readStringMatches reads as readString and fails as it does.
#include <gtest/gtest.h>

#include <functional>

#include "TestSupport.h"
#include "core/FileException.h"
#include "core/TulmFile.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::TempDir;
using quorvel::tulmex::testkit::writeFileBytes;

namespace {

using Bytes = std::vector<uint8_t>;

// The outcome of `step` on a read buffer holding `bytes`, limited to `limit`
// bytes: the cursor's move (found as the bytes left) or the error text.
std::string outcome(const std::string& path, const Bytes& bytes, uint32_t limit,
                    const std::function<void(TulmFile&)>& step) {
    writeFileBytes(path, bytes);
    TulmFile file(path);
    EXPECT_TRUE(file.open("rb"));
    file.setPosition(0);
    file.fillReadBuffer(static_cast<uint32_t>(bytes.size()));
    file.setReadLimit(limit);
    try {
        step(file);
    } catch (const FileException& e) {
        return e.what();
    }
    return "left " + std::to_string(file.readBufferRemaining());
}

TEST(CodecShortcutTest, SkipSIntCompactMovesAndFailsAsItsReader) {
    TempDir dir;
    const std::string path = dir.path("bytes");
    const struct {
        Bytes bytes;
        uint32_t limit;
    } cases[] = {
        {{0x05, 9}, 2},                      // one byte
        {{0x7F}, 1},                         // -1
        {{0x80, 0x40, 9}, 3},                // two bytes
        {{0xDF, 0xDF, 0xFF}, 3},             // three bytes
        {{0xE1, 0, 0, 0, 9}, 5},             // four bytes
        {{0xF7, 0x80, 0, 0, 0}, 5},          // five bytes
        {{0xF8, 0, 0, 0, 0}, 5},             // bad prefix: letter R
        {{0xC0, 0x40, 0x00}, 2},             // third byte past the limit: O
        {{0xF0, 1, 2, 3, 4}, 3},             // five-byte form cut: P
        {{0x05}, 0},                         // nothing left: M
    };
    for (const auto& c : cases) {
        const std::string read = outcome(path, c.bytes, c.limit, [](TulmFile& f) { f.readSIntCompact(); });
        const std::string skipped = outcome(path, c.bytes, c.limit, [](TulmFile& f) { f.skipSIntCompact(); });
        EXPECT_EQ(skipped, read);
    }
    EXPECT_NE(outcome(path, {0xF8, 0, 0, 0, 0}, 5, [](TulmFile& f) { f.skipSIntCompact(); }).find("(R)"),
              std::string::npos);
}

TEST(CodecShortcutTest, ReadStringMatchesReadsAsReadString) {
    TempDir dir;
    const std::string path = dir.path("bytes");
    const struct {
        Bytes bytes;
        uint32_t limit;
        std::string text;
        bool same;
    } cases[] = {
        {{3, 'a', 'b', 'c', 9}, 5, "abc", true},
        {{3, 'a', 'b', 'c'}, 4, "abd", false},
        {{3, 'a', 'b', 'c'}, 4, "ab", false},
        {{0}, 1, "", true},
        {{3, 'a', 'b', 'c'}, 3, "abc", false},  // the bytes past the limit: T
        {{3}, 0, "abc", false},                  // no length byte: S
    };
    for (const auto& c : cases) {
        const std::string read = outcome(path, c.bytes, c.limit, [](TulmFile& f) { f.readString(); });
        bool same = false;
        const std::string matched =
            outcome(path, c.bytes, c.limit, [&](TulmFile& f) { same = f.readStringMatches(c.text); });
        EXPECT_EQ(matched, read);
        if (matched.rfind("left", 0) == 0) {
            EXPECT_EQ(same, c.same) << c.text;
        }
    }
}

}  // namespace
