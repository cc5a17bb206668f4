// Regression tests for what the fuzz targets of fuzz/ found, one per finding,
// each named after what it reproduces: damaged files that made a reader spin,
// read bytes outside a definition's area, or let a writer hand out bytes that
// a damaged entry still claimed.
#include <gtest/gtest.h>

#include <filesystem>

#include "IndexTestSupport.h"
#include "TestSupport.h"
#include "documents/TulmLocalIndex.h"

using namespace quorvel::tulmex;
using namespace quorvel::tulmex::testkit;

namespace {

class FuzzRegressionTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string name = dir.path("damaged.tulmtest");

    static Bytes bigEndian5(int64_t value) {
        Bytes out(5);
        for (int i = 4; i >= 0; --i, value >>= 8) out[i] = static_cast<uint8_t>(value);
        return out;
    }
    // An indirection entry: offset (5 bytes, big-endian), size (3, little).
    static Bytes entryBytes(int64_t offset, uint32_t size) {
        Bytes out = bigEndian5(offset);
        for (int i = 0; i < 3; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
        return out;
    }
};

// A header announcing entries of 0 bytes let every 9-byte block header stand
// for up to 16,777,215 entries; a short chain of such blocks kept the analysis
// (and every reader that walks entries) busy for minutes.
TEST_F(FuzzRegressionTest, PadFileWithZeroByteEntriesIsRefused) {
    Bytes file{0, 0, 0, 0};
    for (int block = 0; block < 3; ++block) {
        const int64_t next = block < 2 ? 4 + 9 * (block + 1) : 0;
        file.push_back(TulmPadFile::FLAG_INDEXEJ);
        const Bytes offset = bigEndian5(next);
        file.insert(file.end(), offset.begin(), offset.end());
        file.insert(file.end(), {0xFF, 0xFF, 0xFF});
    }
    file.insert(file.end(), {57, 53, 0, 0, 0, 0, 0, 0, 0, 0});
    writeFileBytes(name, file);

    const std::string refused = "TulmPadFileException: TulmPadFile::TulmPadFile bad index size " + name;
    EXPECT_EQ(messageOf([&] { ProbePadFile(name, false, {}, 0, 8, 0); }), refused);
    EXPECT_EQ(messageOf([&] { ProbePadFile(name, true, {}, 0, 0, 10); }), refused);
    EXPECT_EQ(readFileBytes(name), file);

    // Nor is such a file created.
    const std::string fresh = dir.path("fresh.tulmtest");
    EXPECT_EQ(messageOf([&] { ProbePadFile(fresh, true, {}, 0, 0, 10); }),
              "TulmPadFileException: TulmPadFile::TulmPadFile bad index size " + fresh);
    EXPECT_FALSE(std::filesystem::exists(fresh));
}

// An entry recording an area smaller than the head a reader asks for (the
// local index reads the first 8 bytes of every document when it opens) made
// the reader take the bytes after the area, which a writer then reused.
TEST_F(FuzzRegressionTest, DefinitionHeadLongerThanItsAreaIsRefused) {
    const std::string base = dir.path("docs");
    const std::string path = base + ".tulmlocalindex";
    {
        TulmLocalIndex writer(base, true, {}, 8);
        TulmLocalIndex::Term term(5, 1);
        term.localisation.emplace_back(10, 3);
        writer.setLocalDef(1000, {term}, {});
        writer.setLocalDef(2000, {term}, {});
    }
    const auto [offset, size] = rawEntry(readFileBytes(path), 2);
    ASSERT_EQ(size, 18u);
    patchFileBytes(path, 13 + 8 * 2, entryBytes(offset, 2));
    const Bytes damaged = readFileBytes(path);

    const std::string refused = "Tulm Index error: TulmIndex::getDefinition : area too small " + path;
    EXPECT_EQ(messageOf([&] { TulmLocalIndex(base, false, {}, 0); }), refused);
    EXPECT_EQ(messageOf([&] { TulmLocalIndex(base, true, {}, 8); }), refused);
    EXPECT_EQ(readFileBytes(path), damaged);

    // A head that fits the area is read as before.
    TestIndex index(path, false, {}, 8, 18, 0);
    EXPECT_EQ(index.get(2, 2), Bytes({19, 2}));
    EXPECT_EQ(messageOf([&] { index.get(2, 3); }), refused);
}

// An entry with an offset and a size of 0 (no write makes one) split a gap
// into two touching free areas; a writer handed out the bytes around it, and
// the index it left overlapped that entry.
TEST_F(FuzzRegressionTest, EntryWithAnOffsetButNoSizeIsRefusedByAWriter) {
    {
        TestIndex index(name, true, {}, 4, 18, 100);
        index.put(0, pattern(20, 1));
        index.put(1, pattern(20, 2));
        index.put(0, {});  // frees (813, 20)
    }
    patchFileBytes(name, 13 + 8 * 2, entryBytes(820, 0));
    const Bytes damaged = readFileBytes(name);

    EXPECT_EQ(messageOf([&] { TestIndex(name, true, {}, 4, 18, 100).put(3, pattern(20, 3)); }),
              "Tulm Index error: TulmIndex::mapEmptySpaces " + name);
    EXPECT_EQ(readFileBytes(name), damaged);
    // A reader still opens it and reads the sound definitions.
    TestIndex reader(name, false, {}, 0, 18, 0);
    EXPECT_EQ(reader.get(1), pattern(20, 2));
}

// A damaged entry may record an area of up to 16 MiB at any offset; every
// lookup of it allocated the whole area before the read failed at the end of
// the file, which made lookups in damaged lexicons crawl. The read now fails
// the same way without the allocation; areas that do lie in the file are
// read as before.
TEST_F(FuzzRegressionTest, LargeAreaPastTheEndOfTheFileFailsAtTheEndOfTheFile) {
    {
        TestIndex index(name, true, {}, 4, 18, 100);
        index.put(0, pattern(20, 1));
        index.put(1, pattern(70000, 2));
    }
    patchFileBytes(name, 13, entryBytes(int64_t(1) << 39, 0xFFFFFF));
    patchFileBytes(name, 13 + 16, entryBytes(813, 0xFFFFFF));
    const Bytes damaged = readFileBytes(name);
    TestIndex index(name, false, {}, 0, 18, 0);
    EXPECT_EQ(messageOf([&] { index.get(0); }), "EofException: " + name);
    EXPECT_EQ(messageOf([&] { index.get(2); }), "EofException: " + name);
    EXPECT_EQ(index.get(1), pattern(70000, 2));
    // A writer refuses it before its first write: the areas overlap and
    // reach past the end.
    EXPECT_EQ(messageOf([&] { TestIndex(name, true, {}, 4, 18, 100).put(3, pattern(20, 3)); }),
              "Tulm Index error: TulmIndex::mapEmptySpaces " + name);
    EXPECT_EQ(readFileBytes(name), damaged);
}

}  // namespace
