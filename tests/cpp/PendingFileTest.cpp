// The pending and commit files: their bytes, what a reader takes back, and
// where a damaged or cut file ends; and the checksum they carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/Crc32.h"
#include "documents/PendingFile.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::readFileBytes;
using quorvel::tulmex::testkit::TempDir;
using quorvel::tulmex::testkit::writeFileBytes;

namespace {

// A change copied into strings of its own, so it can be compared once reading is over. An absent
// text marks a removal and differs from an empty text, which is an added document with nothing in
// it.
struct Seen {
    uint32_t doc;
    std::string path;
    std::optional<std::string> text;
    bool operator==(const Seen&) const = default;
};

// Returns the changes handed over before reading ended, in file order, so the size of the result
// tells how far the reader got.
std::vector<Seen> changesOf(const std::string& path) {
    std::vector<Seen> seen;
    PendingFile::readChanges(path, [&](const PendingFile::Change& c) {
        seen.push_back({c.doc, std::string(c.path), c.text ? std::optional<std::string>(*c.text) : std::nullopt});
    });
    return seen;
}

uint32_t crcOf(const std::string& s) { return Crc32::of({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

}  // namespace

TEST(Crc32Test, KnownValues) {
    // Zero for no bytes matters to the splits below: it is also the value that a continued
    // checksum starts from.
    EXPECT_EQ(crcOf(""), 0u);
    EXPECT_EQ(crcOf("123456789"), 0xCBF43926u);  // the standard check value
    EXPECT_EQ(crcOf("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    // Continued over two pieces as over one, whatever the split.
    const std::string text = "a longer text, split at every place, folds in eight bytes at a time";
    // Both ends are included. At cut 0 the whole text continues from 0; at the full size an empty
    // rest must hand back the first checksum unchanged.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        const uint32_t first = crcOf(text.substr(0, cut));
        const std::string rest = text.substr(cut);
        EXPECT_EQ(Crc32::of({reinterpret_cast<const uint8_t*>(rest.data()), rest.size()}, first), crcOf(text)) << cut;
    }
}

TEST(PendingFileTest, BytesAndChangesBack) {
    TempDir dir;
    const std::string path = dir.path("tulm.pending");
    {
        // The block ends the writer's life before the file's bytes are read back.
        PendingFile file(path);
        file.add(7, "a/b", "hi");
        file.remove(3);
        file.sync(true);
        EXPECT_EQ(file.records(), 2u);
        // A 12-byte header, then for each record 8 bytes of size and CRC before its payload. The
        // add takes 1 + 4 + 4 + 3 + 2 = 14 bytes (tag, document, path length, path, text), the
        // removal 1 + 4 = 5, which makes 47 in all.
        EXPECT_EQ(file.bytes(), 12u + 8 + 14 + 8 + 5);
    }
    // The lengths are given because the literals contain zero bytes; without them the string would
    // end after two characters. The text has no length field: it is what remains of the payload
    // after the path.
    const std::string add = std::string("A\x07\0\0\0\x03\0\0\0a/bhi", 14);
    const std::string remove = std::string("R\x03\0\0\0", 5);
    std::string expected = std::string("TULMPEND\x01\0\0\0", 12);
    for (const std::string& payload : {add, remove}) {
        const uint32_t size = uint32_t(payload.size()), crc = crcOf(payload);
        // Size and CRC are stored lowest byte first, so 14 becomes 0E 00 00 00. The CRC covers the
        // payload alone, not the size before it.
        for (int i = 0; i < 4; ++i) expected.push_back(char(size >> (8 * i)));
        for (int i = 0; i < 4; ++i) expected.push_back(char(crc >> (8 * i)));
        expected += payload;
    }
    EXPECT_EQ(readFileBytes(path), std::vector<uint8_t>(expected.begin(), expected.end()));
    EXPECT_EQ(changesOf(path), (std::vector<Seen>{{7, "a/b", "hi"}, {3, "", std::nullopt}}));
}

TEST(PendingFileTest, TheWriterKnowsEachDocumentsLastChange) {
    TempDir dir;
    PendingFile file(dir.path("p"));
    file.add(1, "", "one");
    file.add(2, "", "two");
    EXPECT_FALSE(file.repeats());
    // The second change to document 1 is what turns repeats() true, and the later change decides
    // last().
    file.remove(1);
    EXPECT_TRUE(file.repeats());
    EXPECT_EQ(file.last(1), PendingFile::Last::Removed);
    EXPECT_EQ(file.last(2), PendingFile::Last::Added);
    EXPECT_EQ(file.last(3), PendingFile::Last::None);
    std::vector<uint32_t> documents = file.documents();
    // Sorted so that the check does not depend on the order documents() gives. Document 1 appears
    // once despite its two changes, and its removal does not take it off the list.
    std::sort(documents.begin(), documents.end());
    EXPECT_EQ(documents, (std::vector<uint32_t>{1, 2}));
}

// A record cut short, or one whose bytes fail its CRC, ends the file; a
// file of another kind, or none, holds nothing.
TEST(PendingFileTest, ReadingStopsAtTheFirstRecordNotWhole) {
    TempDir dir;
    const std::string path = dir.path("p");
    {
        PendingFile file(path);
        file.add(1, "", "first");
        file.add(2, "", "second");
        file.add(3, "", "third");
    }
    const std::vector<uint8_t> whole = readFileBytes(path);
    // The header, one frame and the first payload: 1 + 4 + 4 bytes, an empty path and the five
    // letters of "first", so the second record starts at 34.
    const size_t secondStart = 12 + 8 + 14;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t expected;
    };
    std::vector<Case> cases;
    cases.push_back({"whole", whole, 3});
    cases.push_back({"cut in the last", std::vector<uint8_t>(whole.begin(), whole.end() - 2), 2});
    cases.push_back({"cut in a frame", std::vector<uint8_t>(whole.begin(), whole.begin() + secondStart + 3), 1});
    std::vector<uint8_t> flipped = whole;
    flipped[secondStart + 8 + 6] ^= 0x20;  // a byte of the second text
    // One, not two: the third record is untouched, but reading does not resume beyond a bad one.
    cases.push_back({"second fails its CRC", flipped, 1});
    std::vector<uint8_t> huge = whole;
    // This is the highest byte of the size, so 15 becomes 0xFF00000F, over four billion, and the
    // reader has to reject it against the bytes that are there.
    huge[secondStart + 3] = 0xFF;  // a length past any record
    cases.push_back({"absurd length", huge, 1});
    std::vector<uint8_t> foreign = whole;
    foreign[0] = 'X';
    cases.push_back({"another kind", foreign, 0});
    cases.push_back({"header only", std::vector<uint8_t>(whole.begin(), whole.begin() + 12), 0});
    for (const Case& c : cases) {
        writeFileBytes(path, c.bytes);
        EXPECT_EQ(changesOf(path).size(), c.expected) << c.name;
    }
    EXPECT_TRUE(changesOf(dir.path("missing")).empty());
}

TEST(PendingFileTest, CommitFileRoundTripAndDamage) {
    TempDir dir;
    const std::string path = dir.path("tulm.commit");
    const PendingFile::Commit commit{5, {2, 9, 40}, 77};
    PendingFile::writeCommit(path, commit, true);
    EXPECT_EQ(PendingFile::readCommit(path), commit);
    EXPECT_EQ(readFileBytes(path).size(), 12u + 8 + 21 + 12);
    // Changes stop at a commit record, and a pending file holds no commit.
    EXPECT_TRUE(changesOf(path).empty());
    {
        PendingFile file(dir.path("p"));
        file.add(1, "", "x");
    }
    EXPECT_EQ(PendingFile::readCommit(dir.path("p")), std::nullopt);
    std::vector<uint8_t> bytes = readFileBytes(path);
    // One lost byte is enough: a commit is read whole or not at all, with no partial document
    // list.
    bytes.pop_back();
    writeFileBytes(path, bytes);
    EXPECT_EQ(PendingFile::readCommit(path), std::nullopt);
    EXPECT_EQ(PendingFile::readCommit(dir.path("missing")), std::nullopt);
}
