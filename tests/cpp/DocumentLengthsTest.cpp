// The document lengths file: its bytes, a round trip, and files that are
// refused (with the file left as it was).
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "pipeline/DocumentLengths.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::messageOf;
using quorvel::tulmex::testkit::readFileBytes;
using quorvel::tulmex::testkit::TempDir;
using quorvel::tulmex::testkit::writeFileBytes;

TEST(DocumentLengthsTest, BytesAndRoundTrip) {
    TempDir dir;
    DocumentLengths lengths;
    lengths.setLength(1, 10);
    lengths.setLength(3, 0);
    lengths.setLength(2, 5);
    lengths.setLength(2, std::nullopt);
    lengths.setLength(7, std::nullopt);  // never there: nothing to remove
    lengths.addOccurrences(14);
    lengths.identification = {300, 0x01020304};
    lengths.write(dir.path("x.doclengths"));
    const std::vector<uint8_t> expected = {
        0x4C, 1,                          // flag, format
        44, 1, 0, 0, 4, 3, 2, 1,          // identification
        2, 0, 0, 0,                       // documents
        10, 0, 0, 0, 0, 0, 0, 0,          // words
        14, 0, 0, 0, 0, 0, 0, 0,          // occurrences
        4, 0, 0, 0,                       // identifiers 0 .. 3
        0xFF, 0xFF, 0xFF, 0xFF, 10, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(readFileBytes(dir.path("x.doclengths")), expected);
    EXPECT_FALSE(std::filesystem::exists(dir.path("x.doclengths.tmp")));

    const DocumentLengths back = DocumentLengths::read(dir.path("x.doclengths"));
    EXPECT_EQ(back.length(1), 10u);
    EXPECT_EQ(back.length(2), std::nullopt);
    EXPECT_EQ(back.length(3), 0u);
    EXPECT_EQ(back.length(99), std::nullopt);
    EXPECT_EQ(back.documentCount(), 2u);
    EXPECT_EQ(back.totalWords(), 10u);
    EXPECT_EQ(back.totalOccurrences(), 14u);
    EXPECT_DOUBLE_EQ(back.averageLength(), 5.0);
    EXPECT_EQ(back.identification, (TulmPadFile::Identification{300, 0x01020304}));
}

TEST(DocumentLengthsTest, DamagedFilesAreRefused) {
    TempDir dir;
    DocumentLengths lengths;
    lengths.setLength(1, 10);
    lengths.write(dir.path("good"));
    const auto good = readFileBytes(dir.path("good"));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    auto with = [&](size_t at, uint8_t value) {
        auto bytes = good;
        bytes[at] = value;
        return bytes;
    };
    std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
    const std::vector<Case> cases = {
        {"not a document lengths file", with(0, 0x4D)},
        {"unknown format", with(1, 2)},
        {"size does not match", shorter},
        {"totals do not match", with(10, 2)},
        {"totals do not match", with(14, 11)},
        {"file too short", {0x4C, 1, 0}},
    };
    for (const Case& c : cases) {
        writeFileBytes(dir.path("bad"), c.bytes);
        EXPECT_NE(messageOf([&] { DocumentLengths::read(dir.path("bad")); }).find(c.what), std::string::npos) << c.what;
        EXPECT_EQ(readFileBytes(dir.path("bad")), c.bytes);
    }
    EXPECT_NE(messageOf([&] { DocumentLengths::read(dir.path("missing")); }).find("cannot open"), std::string::npos);
}
