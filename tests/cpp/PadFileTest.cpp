// The pad file: creation layout, reopening checks, block chains, entry
// lookup, analysis, hole scans, value distributions and damaged files.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>

#include "IndexTestSupport.h"
#include "TestSupport.h"

using namespace quorvel::tulmex;
using namespace quorvel::tulmex::testkit;

namespace {

using Region = TulmPadFile::Region;

// GoogleTest builds a new fixture object for each test, so each one starts in its own directory
// with no pad file at name. The first writer() of a test therefore creates the file, and a later
// one reopens it.
class PadFileTest : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in declaration
    // order.
    std::string name = dir.path("pad.tulm");

    // Writer with entry size 8, no specifics, 100 entries per block.
    std::unique_ptr<ProbePadFile> writer(Identification id = {12, 345}, uint32_t bloc = 100, uint32_t specifics = 0) {
        // The block size counts only when this call creates the file or later appends a block; on
        // an existing file the blocks keep the counts stored in their headers.
        return std::make_unique<ProbePadFile>(name, true, id, specifics, 8, bloc);
    }
    // The specifics size 0 and the block size 100 are mere placeholders here, since a reader takes
    // the specifics and entry sizes from the file header.
    std::unique_ptr<ProbePadFile> reader(Identification id = {}, uint32_t entrySize = 8) {
        return std::make_unique<ProbePadFile>(name, false, id, 0, entrySize, 100);
    }
    // Fits only messages that end with the file name. End-of-file errors and the overlap error of
    // chercheVides are worded differently, so those tests spell them out.
    std::string padError(const std::string& detail) { return "TulmPadFileException: " + detail + name; }
};

// Next-block offsets are stored in 5 bytes, most significant first, unlike the counts and sizes,
// which are little-endian. For example 813 (0x032D) gives {0, 0, 0, 3, 45}.
Bytes bigEndian5(int64_t v) {
    Bytes out;
    for (int i = 4; i >= 0; --i) out.push_back(static_cast<uint8_t>(uint64_t(v) >> (8 * i)));
    return out;
}

TEST_F(PadFileTest, NewWriterFileIsHeaderBlockAndTrailer) {
    auto pad = writer({12, 345});
    // Four header bytes (entry size in 1 byte, specifics size in 3), then the block header: flag
    // 47, a 5-byte next offset where 0 means no further block, and a 3-byte count of 100. That
    // makes 13 bytes before the first entry.
    Bytes expected = {8, 0, 0, 0, 47, 0, 0, 0, 0, 0, 100, 0, 0};
    expected.resize(13 + 800, 0);
    Bytes trailer = {57, 53, 12, 0, 0, 0, 0x59, 0x01, 0, 0};
    // With no specifics, flag 57 is directly followed by flag 53 and the two 4-byte identification
    // numbers; 345 is 0x159, hence 0x59, 0x01. The total is 13 + 800 + 10 = 823.
    expected.insert(expected.end(), trailer.begin(), trailer.end());
    EXPECT_EQ(readFileBytes(name), expected);
    EXPECT_EQ(expected.size(), 823u);

    EXPECT_EQ(pad->getFirstEntriesBlockSize(), 100u);
    Identification id;
    pad->getFileIdentification(id);
    EXPECT_EQ(id, Identification(12, 345));
    // An offset of 0 can stand for "no such entry" because the file header lies there, so no entry
    // can start at 0. Entry 99 is the last of the block, at 805.
    EXPECT_EQ(pad->getEntryOffset(0), 13);
    EXPECT_EQ(pad->getEntryOffset(99), 13 + 99 * 8);
    EXPECT_EQ(pad->getEntryOffset(100), 0);
    EXPECT_EQ(pad->getEntryOffset(0xFFFFFFFFu), 0);
}

TEST_F(PadFileTest, ReopeningChecksSizesAndLeavesTheFileAlone) {
    // The returned object is destroyed at the end of this statement, so the constructors below
    // meet an existing file with entry size 8 and no specifics.
    writer();
    const Bytes before = readFileBytes(name);
    EXPECT_EQ(messageOf([&] { ProbePadFile(name, true, {}, 0, 9, 100); }),
              padError("TulmPadFile::TulmPadFile bad index size "));
    EXPECT_EQ(messageOf([&] { ProbePadFile(name, true, {}, 4, 8, 100); }),
              padError("TulmPadFile::TulmPadFile bad specifics size "));
    // A reader takes both sizes from the file.
    ProbePadFile pad(name, false, {}, 7, 9, 100);
    EXPECT_EQ(pad.entrySize(), 8u);
    EXPECT_EQ(pad.specifics(), 0u);
    EXPECT_EQ(pad.analysePadFile().data_entry_size, 8u);
    // 13 + 1 * 8 = 21 shows that the stored entry size is used for the arithmetic; the 9 passed to
    // the constructor would give 22.
    EXPECT_EQ(pad.getEntryOffset(1), 21);
    EXPECT_EQ(readFileBytes(name), before);
}

TEST_F(PadFileTest, IdentificationChecks) {
    writer({12, 6});
    struct Case { Identification expected; bool accepted; };
    // Only the pair {0, 0} switches the check off. A single zero is compared like any other
    // number, so {0, 6} and {12, 0} are refused against {12, 6}.
    const Case cases[] = {{{0, 0}, true}, {{12, 6}, true}, {{12, 5}, false}, {{11, 6}, false}, {{0, 6}, false}, {{12, 0}, false}};
    for (const Case& c : cases) {
        // Both modes go through the same check on an existing file, so a writer can't take over a
        // file that belongs to another identification.
        for (bool isWriter : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.expected.lexicon_words_nb << "," << c.expected.lexicon_time << " writer "
                                            << isWriter);
            std::string msg = messageOf([&] { ProbePadFile(name, isWriter, c.expected, 0, 8, 100); });
            EXPECT_EQ(msg, c.accepted ? "(no exception)" : padError("TulmPadFile::checkIdentification Incompatible file: "));
        }
    }
}

TEST_F(PadFileTest, ReaderOnMissingFileCreatesNothing) {
    // Catching the exact type, and not only comparing the text, pins that callers can tell a file
    // that can't be opened from a damaged one.
    try {
        reader();
        FAIL() << "no exception";
    } catch (const OpenFileException& e) {
        EXPECT_EQ(std::string(e.what()), "OpenFileException: TulmPadFile::TulmPadFile open error " + name);
    }
    EXPECT_FALSE(std::filesystem::exists(name));
}

TEST_F(PadFileTest, CreationRefusesSizesTheFormatCannotHold) {
    struct Case { uint32_t entrySize, specifics, bloc; std::string detail; };
    // The limits come from the field widths: 16777216 is 2^24, one more than 3 bytes hold, and 256
    // is one more than the single entry size byte holds. A block of 0 entries would fit its field
    // but is refused too.
    const Case cases[] = {
        {8, 0, 0, "TulmPadFile::TulmPadFile null dataEntriesBlocSize "},
        {8, 0, 16777216, "TulmPadFile::TulmPadFile bad dataEntriesBlocSize "},
        {256, 0, 10, "TulmPadFile::TulmPadFile bad index size "},
        {8, 16777216, 10, "TulmPadFile::TulmPadFile bad specifics size "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        EXPECT_EQ(messageOf([&] { ProbePadFile(name, true, {}, c.specifics, c.entrySize, c.bloc); }), padError(c.detail));
        // The sizes must be checked before the file is created; otherwise a refused call would
        // leave a file behind that later opens would take for an existing one.
        EXPECT_FALSE(std::filesystem::exists(name));
    }
    // The largest sizes the header and block header hold are accepted.
    ProbePadFile(name, true, {}, 3, 255, 2);
    // This reader passes 0 for each size, so the 255 can only come from the file.
    EXPECT_EQ(ProbePadFile(name, false, {}, 0, 0, 0).entrySize(), 255u);
}

TEST_F(PadFileTest, AddedBlockIsLinkedAndResetsTheSpecifics) {
    writer({1, 1}, 100, 4);
    // The trailer starts at 4 + 9 + 800 = 813 with its flag byte, so the 4 specifics bytes begin
    // at 814.
    patchFileBytes(name, 813 + 1, {9, 8, 7, 6});  // specifics written by some subclass
    auto pad = std::make_unique<ProbePadFile>(name, true, Identification{}, 4, 8, 30);
    // The new block is written where the old trailer stood, and a new trailer follows it. The old
    // specifics bytes are thereby overwritten, so a subclass that keeps data there has to write it
    // again after an append.
    pad->addEntriesBlock({2, 3});

    const Bytes bytes = readFileBytes(name);
    // The file grows by just the new block, 9 header bytes plus 30 entries of 8 bytes, because the
    // trailer moves and keeps its length of 14 bytes: 827 + 249 = 1076.
    ASSERT_EQ(bytes.size(), 827u + 9 + 240);
    EXPECT_EQ(Bytes(bytes.begin() + 5, bytes.begin() + 10), bigEndian5(813));
    EXPECT_EQ(Bytes(bytes.begin() + 813, bytes.begin() + 822), (Bytes{47, 0, 0, 0, 0, 0, 30, 0, 0}));
    EXPECT_EQ(Bytes(bytes.end() - 14, bytes.end()), (Bytes{57, 0, 0, 0, 0, 53, 2, 0, 0, 0, 3, 0, 0, 0}));
    // getSpecifics leaves the file positioned on the first specifics byte, so the reads that
    // follow depend on no other access coming between.
    pad->getSpecifics();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pad->io().readInt1(), 0u);

    // Entry numbers run on across blocks: entry 100 is the first of the second block, at 813 + 9 =
    // 822, although that block holds 30 entries and not 100.
    EXPECT_EQ(pad->getEntryOffset(100), 822);
    EXPECT_EQ(pad->getEntryOffset(129), 822 + 29 * 8);
    EXPECT_EQ(pad->getEntryOffset(130), 0);
    // Reopened with yet another block size, the existing counts stay.
    pad.reset();
    // The 7 would apply only to a block appended through this object; lookups rely on the counts
    // read from the block headers.
    ProbePadFile again(name, true, {2, 3}, 4, 8, 7);
    EXPECT_EQ(again.getFirstEntriesBlockSize(), 100u);
    EXPECT_EQ(again.getEntryOffset(129), 822 + 29 * 8);
    EXPECT_EQ(again.getEntryOffset(130), 0);
}

// A writer may reopen with any block size, but appending a block that holds
// nothing, or more entries than the 3-byte count holds, is refused.
TEST_F(PadFileTest, AppendingRefusesBlockSizesTheHeaderCannotHold) {
    writer();
    const Bytes before = readFileBytes(name);
    for (uint32_t bloc : {0u, 16777216u}) {
        ProbePadFile pad(name, true, {}, 0, 8, bloc);
        const std::string detail = bloc == 0 ? "null dataEntriesBlocSize " : "bad dataEntriesBlocSize ";
        EXPECT_EQ(messageOf([&] { pad.addEntriesBlock({}); }), padError("TulmPadFile::addEntriesBlock : " + detail));
        // The index keeps its own text: no block of 0 entries is appended.
        TestIndex index(name, true, {}, 0, 18, bloc);
        // Entry 100 is the first one beyond the existing block, so the index has to append a block
        // to reach it. It refuses a size of 0 itself and leaves the size that is too large to the
        // pad file's own check.
        EXPECT_EQ(messageOf([&] { index.checkExtendIndirection(100, {}); }),
                  bloc == 0 ? "Tulm Index error: TulmIndex::checkExtendIndirection : " + name
                            : padError("TulmPadFile::addEntriesBlock : " + detail));
        EXPECT_EQ(readFileBytes(name), before);
    }
}

// A kill stops a long write between two pages. The writes of a block larger
// than a page are cut at each page boundary they cross (a file size limit
// stores the bytes below it, and the write of the rest ends the process with
// SIGXFSZ): the file must still end in its trailer, with the block or
// without it.
TEST_F(PadFileTest, LargeBlockCutAtAnyPageLeavesAReadableFile) {
    writer({12, 345}, 100, 4);
    const Bytes before = readFileBytes(name);
    // This is the full length after a complete append: 827 + 9 + 16000 = 16836 bytes, new trailer
    // included. The loop therefore tries the limits 4096, 8192, 12288 and 16384, each of which
    // cuts the append short.
    const int64_t appendedEnd = int64_t(before.size()) + 9 + 8 * 2000;
    for (int64_t limit = 4096; limit < appendedEnd; limit += 4096) {
        SCOPED_TRACE(limit);
        writeFileBytes(name, before);
        // The limit and the fatal signal must stay in a child process, since they would otherwise
        // end the whole test run. The child opens the file before the limits are set, so only the
        // append is subject to them.
        const int status = runInChild([&] {
            ProbePadFile pad(name, true, {}, 4, 8, 2000);
            const rlimit noCore{0, 0};
            const rlimit size{rlim_t(limit), rlim_t(limit)};
            // The default action of SIGXFSZ also dumps core; a core limit of 0 keeps such files
            // from being written.
            setrlimit(RLIMIT_CORE, &noCore);
            setrlimit(RLIMIT_FSIZE, &size);
            pad.addEntriesBlock({12, 346});
        });
        // A child killed by a signal is reported as 128 plus the signal number. Any other status
        // would mean that the append was not cut at this limit and the case proved nothing.
        EXPECT_EQ(status, 128 + SIGXFSZ);
        ProbePadFile reader(name, false, {}, 0, 0, 0);
        const TulmPadFile::PadFileStats stats = reader.analysePadFile();
        // The child appends with 346 where the file had 345, so the identification tells which
        // trailer is in force. Block chain and trailer must agree: one block goes with the old
        // number, two with the new one.
        EXPECT_EQ(stats.identification, stats.blocks.size() == 1 ? Identification(12, 345) : Identification(12, 346));
        EXPECT_EQ(messageOf([&] { ProbePadFile(name, true, {}, 4, 8, 2000); }), "(no exception)");
    }
}

TEST_F(PadFileTest, ReaderRereadsTheChainOnceForAppendedBlocks) {
    auto w = writer();
    auto r = reader();
    w->addEntriesBlock({12, 345});
    EXPECT_EQ(w->getEntryOffset(200), 0);  // a writer knows its own blocks
    // The append went through another object, so the reader's own list of blocks is still the one
    // read at opening.
    EXPECT_EQ(r->blockCount(), 1u);
    // Entry 100 lies beyond the blocks this reader knows, and this failed lookup is what makes it
    // read the chain again. The call then answers from the second block, so the caller needn't
    // retry.
    EXPECT_EQ(r->getEntryOffset(100), 822);
    EXPECT_EQ(r->blockCount(), 2u);
    EXPECT_EQ(r->getEntryOffset(200), 0);
}

TEST_F(PadFileTest, AnalysisOfFreshAndTwoBlockFiles) {
    auto pad = writer({12, 345});
    TulmPadFile::PadFileStats s = pad->analysePadFile();
    EXPECT_EQ(s.data_entry_size, 8u);
    EXPECT_EQ(s.specifics_size, 0u);
    ASSERT_EQ(s.blocks.size(), 1u);
    const auto& b = s.blocks[0];
    // The area after the entries runs up to the next block or, for the last block, to the trailer.
    // Here the entries end at 4 + 9 + 800 = 813, exactly where the trailer begins, so its size is
    // 0.
    EXPECT_EQ(std::make_tuple(b.block_addr, b.block_num, b.entries_used, b.entries_total, b.en_vrac_addr, b.en_vrac_size),
              std::make_tuple(4u, 1u, 0u, 100u, 813u, 0u));
    // Counts the 9-byte block header with the 800 bytes of entries, but not the 4-byte file
    // header.
    EXPECT_EQ(s.index_total_size, 809u);
    EXPECT_EQ(s.en_vrac_total_size, 0u);
    EXPECT_EQ(s.identification, Identification(12, 345));
    EXPECT_EQ(s.file_size, 823u);

    // Used entries are those with a non-zero byte, whichever byte it is.
    patchFileBytes(name, 13 + 8 * 5 + 7, {1});
    patchFileBytes(name, 13 + 8 * 9, {0x80});
    // The new writer is built before the assignment destroys the old one, so two objects have the
    // file open for a moment. The 50 sets the size of the block appended next.
    pad = writer({12, 345}, 50);
    pad->addEntriesBlock({12, 346});
    s = pad->analysePadFile();
    ASSERT_EQ(s.blocks.size(), 2u);
    EXPECT_EQ(s.blocks[0].entries_used, 2u);
    EXPECT_EQ(s.blocks[0].en_vrac_size, 0u);
    EXPECT_EQ(s.blocks[1].block_addr, 813u);
    EXPECT_EQ(s.blocks[1].block_num, 2u);
    EXPECT_EQ(s.blocks[1].entries_total, 50u);
    EXPECT_EQ(s.blocks[1].en_vrac_addr, 813u + 9 + 400);
    EXPECT_EQ(s.index_total_size, 809u + 409);
    EXPECT_EQ(s.identification, Identification(12, 346));
    // Each byte of the file is accounted for once: 4 for the header, 1218 for the blocks, and 10
    // for the two trailer flags and the identification, which gives 1232. Any new kind of area in
    // the format has to enter this sum.
    EXPECT_EQ(4 + s.index_total_size + s.en_vrac_total_size + s.specifics_size + 10, s.file_size);
}

TEST(ChercheVidesTest, HolesOverlapsAndHistograms) {
    TempDir dir;
    // The object serves only to make the call. The regions are handed in and don't have to match
    // the contents of its file.
    ProbePadFile pad(dir.path("p"), true, {}, 0, 8, 1);
    struct Case {
        std::vector<Region> regions;
        uint32_t holes;
        uint64_t size;
        std::map<uint64_t, uint32_t> holeHistogram, occupiedHistogram;
    };
    // Regions are {offset, size}, and scanning starts at offset 0. In the fourth case they sort to
    // 0-4, 30-40 and 70-75, which leaves holes of 26 and 30 bytes, 56 together. Nothing is counted
    // after the last region, and regions that touch leave no hole.
    const Case cases[] = {
        {{}, 0, 0, {}, {}},
        {{{0, 4}, {4, 10}, {14, 3}}, 0, 0, {}, {{3, 1}, {4, 1}, {10, 1}}},
        // Unsorted input; a hole before the first region counts too.
        {{{50, 10}, {10, 10}, {30, 10}}, 3, 30, {{10, 3}}, {{10, 3}}},
        {{{70, 5}, {0, 4}, {30, 10}}, 2, 56, {{26, 1}, {30, 1}}, {{4, 1}, {5, 1}, {10, 1}}},
        // Equal offsets: the empty region sorts first and overlaps nothing.
        {{{10, 5}, {10, 0}, {0, 10}}, 0, 0, {}, {{0, 1}, {5, 1}, {10, 1}}},
        // Offsets beyond 32 bits.
        {{{0, 4}, {(int64_t(1) << 33), 4}}, 1, (uint64_t(1) << 33) - 4, {{(uint64_t(1) << 33) - 4, 1}}, {{4, 2}}},
    };
    for (const Case& c : cases) {
        TulmPadFile::HoleStats h = pad.chercheVides(c.regions);
        EXPECT_EQ(h.holes_count, c.holes);
        EXPECT_EQ(h.holes_size, c.size);
        EXPECT_EQ(h.hole_size_histogram, c.holeHistogram);
        EXPECT_EQ(h.occupied_size_histogram, c.occupiedHistogram);
    }
    // The second list overlaps by a single byte, as 20 + 10 ends at 30 and the last region starts
    // at 29. In the third, two non-empty regions share an offset, which is an overlap, unlike the
    // empty region accepted above.
    for (std::vector<Region> bad : {std::vector<Region>{{0, 10}, {5, 10}}, {{0, 4}, {20, 10}, {29, 1}}, {{3, 2}, {3, 1}}})
        EXPECT_EQ(messageOf([&] { pad.chercheVides(bad); }), "TulmPadFileException: TulmPadFile::chercheVides : chevauchement");
}

TEST(RepartitionTest, Distributions) {
    using R = TulmPadFile::Repartition;
    R r = R::of({18, 20, 22});
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(r.min_value, 18);
    EXPECT_EQ(r.max_value, 22);
    EXPECT_EQ(r.sum, 60);
    EXPECT_EQ(r.mean, 20.0);
    // The deviation is that of the whole population: the mean of the squares, 1208 / 3, less the
    // square of the mean, 400. The comparison is exact, so a formula that is equal only on paper
    // may fail here in the last bit.
    EXPECT_EQ(r.stddev, std::sqrt(1208.0 / 3.0 - 400.0));
    EXPECT_NEAR(r.stddev, 1.633, 0.001);

    // An empty list must give zeros throughout; dividing by its count would make the mean NaN.
    r = R::of({});
    EXPECT_EQ(std::make_tuple(r.count, r.min_value, r.max_value, r.sum, r.mean, r.stddev),
              std::make_tuple(0u, int64_t(0), int64_t(0), int64_t(0), 0.0, 0.0));

    // The sum and mean cancel to 0 while the squares add up to 100, so the variance is 100 / 4 =
    // 25. Negative values also show that the minimum does not start from 0.
    r = R::of({-5, 5, -5, 5});
    EXPECT_EQ(std::make_tuple(r.min_value, r.max_value, r.sum, r.mean, r.stddev),
              std::make_tuple(int64_t(-5), int64_t(5), int64_t(0), 0.0, 5.0));

    r = R::of({30});
    EXPECT_EQ(std::make_tuple(r.min_value, r.max_value, r.mean, r.stddev), std::make_tuple(int64_t(30), int64_t(30), 30.0, 0.0));

    // Many equal large sizes: rounding in the sum of squares leaves Q / k a
    // little below mean², a variance below zero that must read as 0, not NaN.
    const std::pair<int64_t, size_t> equal[] = {{16777215, 33}, {16777215, 97}, {9999991, 1000}, {16777141, 100003}};
    for (const auto& [value, k] : equal) {
        r = R::of(std::vector<int64_t>(k, value));
        // The sums stay far below 2^53, so a double holds them exactly and the division gives back
        // the value itself; no tolerance is needed.
        EXPECT_EQ(r.mean, double(value));
        // NaN compares unequal to everything, so this line also fails if the square root of a
        // negative variance gets through.
        EXPECT_EQ(r.stddev, 0.0) << value << " x " << k;
    }
}

// ---------------------------------------------------------------- damaged files

// A two-block file with specifics size 4: block 1 at 4 (100 entries), block 2
// at 813 (30 entries), trailer at 1062, 1076 bytes long.
class DamagedPadFileTest : public PadFileTest {
protected:
    void SetUp() override {
        ProbePadFile pad(name, true, {1, 2}, 4, 8, 100);
        ProbePadFile more(name, true, {}, 4, 8, 30);
        more.addEntriesBlock({1, 2});
        // The damage cases patch fixed addresses, so this stops the test early if the layout has
        // shifted: 813 + 9 + 240 = 1062 for the trailer, plus its 14 bytes.
        ASSERT_EQ(readFileBytes(name).size(), 1076u);
    }
};

// Damage that the reads themselves meet (a missing flag, the end of the
// file, a specifics size that puts the trailer elsewhere) is reported as
// they meet it; the chain checks speak only for what would otherwise loop or
// be read from bytes that belong to something else.
TEST_F(DamagedPadFileTest, EveryDamageIsReportedNeverLooped) {
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::string open;     // a reader opening the file (and a writer, unless `writer` says otherwise)
        std::string analyse;  // analysePadFile on an object opened before
        std::string writer = "";
    };
    // This exception carries neither the pad file prefix nor a method name, so padError can't
    // build it.
    const std::string eof = "EofException: " + name;
    const std::string chain = padError("TulmPadFile::mapEntriesBlocks : bad block chain ");
    const std::string past = padError("TulmPadFile::mapEntriesBlocks : block past end of file ");
    const std::string flag = padError("TulmPadFile::mapEntriesBlocks : ");
    const std::string specifics = padError("TulmPadFile::checkSpejcifiques : ");
    const std::string aChain = padError("TulmPadFile::analysePadFile : bad block chain ");
    const std::string aPast = padError("TulmPadFile::analysePadFile : block past end of file ");
    const std::string aFlag = padError("TulmPadFile::analysePadFile : pas FLAG_INDEXEJ ");
    const std::string aSpecifics = padError("TulmPadFile::analysePadFile : pas FLAG_SPEJCIFIQUE ");
    const std::string badSpecificsSize = padError("TulmPadFile::TulmPadFile bad specifics size ");
    // Returns the damage as a function to be run later, once the loop has restored the file. The
    // address and bytes are captured by copy because the parameters are gone by then.
    auto patch = [&](int64_t at, Bytes b) { return [=, this] { patchFileBytes(name, at, b); }; };
    auto truncate = [&](uintmax_t size) { return [=, this] { std::filesystem::resize_file(name, size); }; };
    // Addresses follow the layout above: 5 and 814 hold the next offsets, 10 and 819 the counts.
    // With 102 entries the first block would end at 13 + 816 = 829, beyond the second block's
    // start at 813. With 31 the second ends at 1070, inside the file but beyond the trailer's
    // start at 1062, and is refused so that trailer bytes are not taken for an entry. The offset
    // 2^36 cut to 32 bits would be 0 and pass for the end of the chain.
    const std::vector<Case> cases = {
        {"first block loops to itself", patch(5, bigEndian5(4)), chain, aChain},
        {"second block loops back to the first", patch(814, bigEndian5(4)), chain, aChain},
        {"second block loops to itself", patch(814, bigEndian5(813)), chain, aChain},
        {"next header inside the entries", patch(5, bigEndian5(100)), flag, aFlag},
        {"next header past the end", patch(5, bigEndian5(5000)), eof, eof},
        {"next header inside the trailer", patch(5, bigEndian5(1060)), flag, aFlag},
        {"next header beyond 2^32", patch(5, bigEndian5(int64_t(1) << 36)), eof, eof},
        {"huge entries count", patch(10, {0xFF, 0xFF, 0xFF}), past, eof},
        {"entries count one too many", patch(819, {31, 0, 0}), past, aPast},
        {"second block overlaps the first", patch(10, {102, 0, 0}), chain, aChain},
        {"truncated in the first block", truncate(400), eof, eof},
        {"truncated in the second block header", truncate(817), eof, eof},
        {"truncated in the first block header", truncate(8), eof, eof},
        {"truncated to the header", truncate(4), eof, eof},
        {"truncated in the trailer", truncate(1070), specifics, aSpecifics},
        {"first block flag", patch(4, {46}), flag, aFlag},
        {"second block flag", patch(813, {0}), flag, aFlag},
        {"specifics flag", patch(1062, {58}), specifics, aSpecifics},
        {"identification flag", patch(1067, {52}), padError("TulmPadFile::checkIdentification : "),
         padError("TulmPadFile::analysePadFile : taille des spécifiques incorrecte ")},
        // A reader takes the specifics size from the header; an object
        // opened before keeps the size it read.
        {"specifics size 5", patch(1, {5, 0, 0}), specifics, "(no exception)", badSpecificsSize},
        {"specifics size 3", patch(1, {3, 0, 0}), specifics, "(no exception)", badSpecificsSize},
        {"specifics size 1000", patch(1, {0xE8, 0x03, 0}), specifics, "(no exception)", badSpecificsSize},
        {"specifics size beyond the file", patch(1, {0xFF, 0xFF, 0xFF}), specifics, "(no exception)", badSpecificsSize},
    };
    const Bytes good = readFileBytes(name);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFileBytes(name, good);
        // Has to be opened while the file is still whole, or the constructor would throw and
        // analysePadFile could not be tested by itself. It keeps the specifics size 4, which is
        // why damage to that header field doesn't disturb its analysis.
        auto before = std::make_unique<ProbePadFile>(name, false, Identification{}, 0, 8, 0);
        c.damage();
        const Bytes damaged = readFileBytes(name);
        EXPECT_EQ(messageOf([&] { ProbePadFile(name, false, {}, 4, 8, 30); }), c.open);
        // The writer passes the correct sizes 4 and 8. It thus differs from the reader only where
        // the header's specifics size was changed, because a writer compares that size with its
        // own.
        EXPECT_EQ(messageOf([&] { ProbePadFile(name, true, {}, 4, 8, 30); }), c.writer.empty() ? c.open : c.writer);
        EXPECT_EQ(messageOf([&] { before->analysePadFile(); }), c.analyse);
        EXPECT_EQ(readFileBytes(name), damaged);  // nothing was written
    }
}

TEST_F(DamagedPadFileTest, ShortFilesAndTrailerReaders) {
    // Three bytes are less than the 4-byte file header, so even the first sizes can't be read.
    std::filesystem::resize_file(name, 3);
    EXPECT_EQ(messageOf([&] { ProbePadFile(name, false, {}, 4, 8, 30); }), "EofException: " + name);
    EXPECT_EQ(messageOf([&] { ProbePadFile(name, true, {}, 4, 8, 30); }), "EofException: " + name);
    writeFileBytes(name, {});
    // An empty file that exists is not treated as a new one: the writer fails on reading the
    // header instead of laying out a fresh file, and the length must stay 0.
    EXPECT_EQ(messageOf([&] { ProbePadFile(name, true, {}, 4, 8, 30); }), "EofException: " + name);
    EXPECT_EQ(readFileBytes(name).size(), 0u);
}

TEST_F(DamagedPadFileTest, TrailerReadersCheckTheirFlags) {
    // Opened before the flags are wiped, because the constructor's own checks would otherwise stop
    // the test. The later calls must therefore check the bytes in the file again and not rely on
    // the opening.
    ProbePadFile pad(name, false, {}, 0, 0, 0);
    patchFileBytes(name, 1062, {0});
    patchFileBytes(name, 1067, {0});
    patchFileBytes(name, 4, {0});
    Identification id;
    // All three flags are already damaged, so each message also shows that a method reports the
    // flag it reads itself and is not stopped by one of the others.
    EXPECT_EQ(messageOf([&] { pad.getSpecifics(); }), padError("TulmPadFile::getSpecifics : "));
    EXPECT_EQ(messageOf([&] { pad.getFileIdentification(id); }), padError("TulmPadFile::getFileIdentification : "));
    EXPECT_EQ(messageOf([&] { pad.getFirstEntriesBlockSize(); }), padError("TulmPadFile::getFirstEntriesBlockSize : "));
}

}  // namespace
