// The definition index: placement of definitions (in place, moved, erased),
// the trailer written from the write buffer, entry extension, padding and
// refusals, readers beside a writer, and damaged entries.
#include <gtest/gtest.h>

#include <filesystem>

#include "IndexTestSupport.h"
#include "TestSupport.h"

using namespace quorvel::tulmex;
using namespace quorvel::tulmex::testkit;

namespace {

using Space = TulmIndex::EmptySpace;
using Entry = std::pair<int64_t, uint32_t>;

class IndexTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string name = dir.path("index.tulmtest");

    // Specifics size 4, minimum 18, 100 entries per block.
    std::unique_ptr<TestIndex> open(bool writer = true, uint32_t minimum = 18, uint32_t bloc = 100) {
        return std::make_unique<TestIndex>(name, writer, Identification{}, 4, minimum, bloc);
    }
    Bytes fileRange(int64_t from, size_t count) {
        Bytes all = readFileBytes(name);
        return Bytes(all.begin() + from, all.begin() + from + count);
    }
    std::string indexError(const std::string& detail) { return "Tulm Index error: " + detail + name; }
};

TEST_F(IndexTest, PlacementWalkthroughByteForByte) {
    auto index = open();
    ASSERT_EQ(readFileBytes(name).size(), 827u);
    EXPECT_TRUE(index->getEmptySpaces().empty());

    // First definition: appended where the trailer began.
    const Bytes first = pattern(20, 1);
    index->put(0, first, {13, 400}, {1, 2, 3, 4});
    EXPECT_EQ(readFileBytes(name).size(), 847u);
    EXPECT_EQ(fileRange(13, 8), (Bytes{0, 0, 0, 0x03, 0x2D, 20, 0, 0}));
    EXPECT_EQ(fileRange(813, 20), first);
    EXPECT_EQ(fileRange(833, 14), (Bytes{57, 1, 2, 3, 4, 53, 13, 0, 0, 0, 0x90, 0x01, 0, 0}));
    EXPECT_EQ(index->get(0), first);

    // Shorter: rewritten in place, the entry keeps the whole area.
    const Bytes shorter = pattern(18, 50);
    index->put(0, shorter, {14, 401}, {5, 6, 7, 8});
    EXPECT_EQ(readFileBytes(name).size(), 847u);
    EXPECT_EQ(index->entry(0), Entry(813, 20));
    Bytes expected = shorter;
    expected.insert(expected.end(), first.end() - 2, first.end());
    EXPECT_EQ(index->get(0), expected);
    EXPECT_EQ(index->get(0, 5), Bytes(shorter.begin(), shorter.begin() + 5));
    EXPECT_EQ(index->specificsBytes(), (Bytes{5, 6, 7, 8}));
    EXPECT_EQ(index->identification(), Identification(14, 401));

    // Longer with no free area: moved to where the trailer began.
    const Bytes longer = pattern(30, 90);
    index->put(0, longer, {15, 402}, {9, 9, 9, 9});
    EXPECT_EQ(readFileBytes(name).size(), 877u);
    EXPECT_EQ(index->entry(0), Entry(833, 30));
    EXPECT_EQ(fileRange(833, 30), longer);
    EXPECT_EQ(fileRange(863, 14), (Bytes{57, 9, 9, 9, 9, 53, 15, 0, 0, 0, 0x92, 0x01, 0, 0}));
    EXPECT_EQ(index->getEmptySpaces(), (std::list<Space>{{813, 20}}));

    // Empty: the entry goes to (0, 0), the area is freed and merged with
    // its neighbour, the file keeps its size and gets the new trailer.
    index->put(0, {}, {16, 403}, {1, 1, 1, 1});
    EXPECT_EQ(index->entry(0), Entry(0, 0));
    EXPECT_EQ(index->get(0), std::nullopt);
    EXPECT_EQ(readFileBytes(name).size(), 877u);
    EXPECT_EQ(fileRange(863, 14), (Bytes{57, 1, 1, 1, 1, 53, 16, 0, 0, 0, 0x93, 0x01, 0, 0}));
    EXPECT_EQ(index->getEmptySpaces(), (std::list<Space>{{813, 50}}));
    // Erasing what has no definition changes only the trailer.
    index->put(7, {}, {16, 404});
    EXPECT_EQ(index->entry(7), Entry(0, 0));
    EXPECT_EQ(index->getEmptySpaces(), (std::list<Space>{{813, 50}}));
}

TEST_F(IndexTest, UnknownIdentifiers) {
    auto index = open();
    EXPECT_EQ(index->get(100), std::nullopt);
    const Bytes before = readFileBytes(name);
    EXPECT_EQ(messageOf([&] { index->put(100, pattern(20, 0)); }), indexError("TulmIndex::setDefinition : "));
    EXPECT_EQ(readFileBytes(name), before);
}

TEST_F(IndexTest, CheckExtendIndirectionAppendsAtMostOneBlock) {
    for (uint32_t ident : {150u, 250u}) {
        SCOPED_TRACE(ident);
        TempDir fresh;
        TestIndex index(fresh.path("x"), true, {}, 4, 18, 100);
        std::string msg = messageOf([&] { index.checkExtendIndirection(ident, {5, 6}); });
        EXPECT_EQ(msg, ident == 150 ? "(no exception)"
                                    : "Tulm Index error: TulmIndex::checkExtendIndirection : " + fresh.path("x"));
        EXPECT_EQ(readFileBytes(fresh.path("x")).size(), 827u + 809);
        EXPECT_EQ(index.entryCount(), 200u);
        EXPECT_EQ(index.getEntryOffset(ident) != 0, ident == 150);
    }

    auto index = open();
    index->put(3, pattern(20, 3), {1, 1}, {7, 7, 7, 7});
    index->checkExtendIndirection(99, {2, 2});  // already there: nothing written
    EXPECT_EQ(readFileBytes(name).size(), 847u);

    index->checkExtendIndirection(150, {2, 2});
    EXPECT_EQ(readFileBytes(name).size(), 847u + 809);
    EXPECT_EQ(index->entryCount(), 200u);
    EXPECT_EQ(index->getEntryOffset(150), 833 + 9 + 50 * 8);
    // The new block's trailer has zero specifics until the next write.
    EXPECT_EQ(index->specificsBytes(), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(index->identification(), Identification(2, 2));
    index->put(150, pattern(25, 4), {3, 3}, {8, 8, 8, 8});
    EXPECT_EQ(index->specificsBytes(), (Bytes{8, 8, 8, 8}));
    EXPECT_EQ(index->identification(), Identification(3, 3));

    EXPECT_EQ(messageOf([&] { index->checkExtendIndirection(350, {4, 4}); }),
              indexError("TulmIndex::checkExtendIndirection : "));
    EXPECT_EQ(index->entryCount(), 300u);  // the block appended before failing stays

    // The first block's en vrac area holds the first definition.
    TulmPadFile::PadFileStats stats = index->analysePadFile();
    ASSERT_EQ(stats.blocks.size(), 3u);
    EXPECT_EQ(stats.blocks[0].en_vrac_size, 20u);
    EXPECT_EQ(stats.blocks[1].block_addr, 833u);
    EXPECT_EQ(stats.blocks[1].en_vrac_size, 25u);
    EXPECT_EQ(stats.blocks[2].block_num, 3u);
    EXPECT_EQ(4 + stats.index_total_size + stats.en_vrac_total_size + 14, stats.file_size);
    EXPECT_EQ(index->get(3), pattern(20, 3));
    EXPECT_EQ(index->get(150), pattern(25, 4));
}

TEST_F(IndexTest, ReopenWithAnotherBlockSize) {
    open()->put(1, pattern(20, 1));
    auto index = open(true, 18, 10);
    index->checkExtendIndirection(105, {});
    EXPECT_EQ(index->entryCount(), 110u);
    index->put(105, pattern(19, 2));
    auto reader = open(false);
    EXPECT_EQ(reader->entryCount(), 110u);
    EXPECT_EQ(reader->get(105), pattern(19, 2));
    EXPECT_EQ(reader->get(1), pattern(20, 1));
}

TEST_F(IndexTest, ShortDefinitionsArePaddedWithZeros) {
    auto index = open();
    index->put(0, {1, 2, 3, 4, 5});
    EXPECT_EQ(index->entry(0), Entry(813, 18));
    EXPECT_EQ(readFileBytes(name).size(), 827u + 18);
    Bytes padded = {1, 2, 3, 4, 5};
    padded.resize(18, 0);
    EXPECT_EQ(index->get(0), padded);
    // In place, the padding clears what the longer definition left.
    index->put(0, pattern(18, 9));
    index->put(0, {7, 7, 7});
    padded = {7, 7, 7};
    padded.resize(18, 0);
    EXPECT_EQ(index->get(0), padded);
    // Moved into a free area.
    index->put(1, pattern(18, 1));
    index->put(0, pattern(40, 2));
    EXPECT_EQ(index->getEmptySpaces(), (std::list<Space>{{813, 18}}));
    index->put(2, {9});
    EXPECT_EQ(index->entry(2), Entry(813, 18));
    padded = {9};
    padded.resize(18, 0);
    EXPECT_EQ(index->get(2), padded);
    EXPECT_EQ(index->analyseIndex().holes.holes_count, 0u);
}

TEST_F(IndexTest, RefusalsComeBeforeAnyWrite) {
    auto index = open();
    index->put(0, pattern(20, 0));
    const Bytes before = readFileBytes(name);

    TestIndex large(name, true, {}, 4, 16777216, 100);
    EXPECT_EQ(messageOf([&] { large.put(1, {1}); }), indexError("TulmIndex::setDefinition : definition too large "));
    EXPECT_EQ(readFileBytes(name), before);

    // A trailer of another size than the file's would not end the file.
    EXPECT_EQ(messageOf([&] { index->setDefinition(0, pattern(20, 1), Trailer(std::string(3, '\0'), {})); }),
              indexError("TulmIndex::setDefinition : trailer of another size "));
    EXPECT_EQ(readFileBytes(name), before);
    EXPECT_EQ(index->get(0), pattern(20, 0));

    // The largest area the 3-byte size holds is accepted.
    TestIndex largest(name, true, {}, 4, 16777215, 100);
    largest.put(1, {1});
    EXPECT_EQ(largest.entry(1), Entry(833, 16777215));
}

TEST_F(IndexTest, ReaderFollowsTheWriter) {
    auto writer = open();
    auto reader = open(false);
    writer->put(5, pattern(20, 5));
    EXPECT_EQ(reader->get(5), pattern(20, 5));
    writer->checkExtendIndirection(120, {});
    writer->put(120, pattern(22, 6));
    EXPECT_EQ(reader->get(120), pattern(22, 6));
    writer->put(5, pattern(30, 7));
    EXPECT_EQ(reader->get(5), pattern(30, 7));
    EXPECT_TRUE(reader->getEmptySpaces().empty());
    EXPECT_EQ(reader->analyseIndex().used_count, 2u);
}

TEST_F(IndexTest, ReaderCannotWriteAndFreesNothing) {
    open()->put(0, pattern(20, 0));
    const Bytes before = readFileBytes(name);
    auto reader = open(false);
    EXPECT_EQ(messageOf([&] { reader->put(0, {}); }), "WriteFileException: " + name);
    EXPECT_EQ(messageOf([&] { reader->put(0, pattern(40, 0)); }), "WriteFileException: " + name);
    EXPECT_TRUE(reader->getEmptySpaces().empty());
    EXPECT_EQ(readFileBytes(name), before);
    EXPECT_EQ(reader->get(0), pattern(20, 0));
}

TEST_F(IndexTest, ForeignEntrySizeIsRefused) {
    ProbePadFile(name, true, {}, 4, 9, 10);
    EXPECT_EQ(messageOf([&] { open(false); }), indexError("TulmIndex::TulmIndex bad index size "));
    EXPECT_EQ(messageOf([&] { open(true); }), "TulmPadFileException: TulmPadFile::TulmPadFile bad index size " + name);
}

// Entries damaged on disk: an offset of 0 with a size, and areas lying past
// the end of the file.
TEST_F(IndexTest, DamagedEntries) {
    open()->put(1, pattern(20, 1));
    const Bytes good = readFileBytes(name);  // 847 bytes, trailer at 833

    // (0, 20): no definition; it is not a free area at offset 0 either.
    patchFileBytes(name, 13, {0, 0, 0, 0, 0, 20, 0, 0});
    {
        auto index = open();
        EXPECT_TRUE(index->getEmptySpaces().empty());
        EXPECT_EQ(index->get(0), std::nullopt);
        index->put(0, pattern(10, 0));
        EXPECT_EQ(index->entry(0), Entry(833, 18));
        EXPECT_TRUE(index->getEmptySpaces().empty());
        EXPECT_EQ(fileRange(0, 4), (Bytes{8, 4, 0, 0}));
    }

    struct Case { const char* what; Bytes entry; std::string reading; };
    const Case cases[] = {
        {"area starting at the end of the file", {0, 0, 0, 0x03, 0x4F, 20, 0, 0}, "EofException: "},
        {"area far beyond the file", {0x10, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}, "EofException: "},
        {"empty area beyond the file", {0, 0, 0, 0x10, 0, 0, 0, 0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFileBytes(name, good);
        patchFileBytes(name, 13 + 8 * 2, c.entry);
        auto reader = open(false);
        if (c.reading.empty()) {
            EXPECT_EQ(reader->get(2), Bytes{});
        } else {
            EXPECT_EQ(messageOf([&] { reader->get(2); }), c.reading + name);
        }
        EXPECT_EQ(reader->get(1), pattern(20, 1));
        EXPECT_EQ(messageOf([&] { reader->analyseIndex(); }), indexError("TulmIndex::analyseIndex : definition past end of file "));
        // A writer opens it without reading its entries, and refuses it
        // before its first write.
        auto writer = open(true);
        EXPECT_EQ(writer->get(1), pattern(20, 1));
        EXPECT_EQ(messageOf([&] { writer->put(1, pattern(20, 3)); }), indexError("TulmIndex::mapEmptySpaces "));
        EXPECT_EQ(readFileBytes(name).size(), good.size());
    }
}

}  // namespace

namespace {

TEST_F(IndexTest, WriterReopenedWithBlockSizeZeroRewritesButNeverAppendsABlock) {
    open()->put(5, pattern(20, 1), {1, 1}, {1, 2, 3, 4});
    auto index = open(true, 18, 0);
    index->put(5, pattern(22, 2), {2, 2}, {5, 6, 7, 8});  // an existing entry: fine
    Bytes before = readFileBytes(name);
    EXPECT_EQ(messageOf([&] { index->checkExtendIndirection(100, {3, 3}); }),
              indexError("TulmIndex::checkExtendIndirection : "));
    EXPECT_EQ(readFileBytes(name), before);  // no empty block, trailer untouched
    EXPECT_EQ(index->get(5), pattern(22, 2));
}

}  // namespace

namespace {

// A rewrite larger than a page is never written over the old bytes (a kill
// in the middle of that write would leave neither version): it moves, and
// the old area is freed once the entry points at the new one.
TEST_F(IndexTest, RewritesLargerThanAPageMoveEvenWhenTheyFit) {
    auto index = open();
    index->put(1, pattern(TulmIndex::IN_PLACE_LIMIT, 1), {1, 1}, {0, 0, 0, 0});
    const Entry page = index->entry(1);
    index->put(1, pattern(TulmIndex::IN_PLACE_LIMIT, 2), {2, 2}, {0, 0, 0, 0});
    EXPECT_EQ(index->entry(1), page);  // one page: in place

    index->put(2, pattern(TulmIndex::IN_PLACE_LIMIT + 100, 3), {3, 3}, {0, 0, 0, 0});
    const Entry large = index->entry(2);
    index->put(2, pattern(TulmIndex::IN_PLACE_LIMIT + 50, 4), {4, 4}, {0, 0, 0, 0});
    EXPECT_NE(index->entry(2).first, large.first);
    EXPECT_EQ(index->get(2, TulmIndex::IN_PLACE_LIMIT + 50), pattern(TulmIndex::IN_PLACE_LIMIT + 50, 4));
    EXPECT_EQ(index->getEmptySpaces().front(), (TulmIndex::EmptySpace{large.first, large.second}));
}

}  // namespace
