// Free-space management and index analysis: the choice and cutting of free
// areas, the merging of released ones, the free areas a reopened writer finds,
// the analysis figures, overlap detection, and a long random run checked
// against a model after every step.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "IndexTestSupport.h"
#include "TestSupport.h"

using namespace quorvel::tulmex;
using namespace quorvel::tulmex::testkit;

namespace {

using Space = TulmIndex::EmptySpace;
using Spaces = std::list<Space>;
using Region = TulmPadFile::Region;
using Entry = std::pair<int64_t, uint32_t>;

class FreeSpaceTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string name = dir.path("index.tulmtest");

    // Specifics size 4, minimum 18, 100 entries per block.
    std::unique_ptr<TestIndex> open(bool writer = true) {
        return std::make_unique<TestIndex>(name, writer, Identification{}, 4, 18, 100);
    }
};

std::string show(const Spaces& spaces) {
    std::string out;
    for (const Space& s : spaces) out += "(" + std::to_string(s.offset) + "," + std::to_string(s.size) + ")";
    return out;
}

TEST_F(FreeSpaceTest, TakeEmptySpaceTable) {
    constexpr uint32_t MAX = TulmIndex::MAX_AREA_SIZE;
    auto index = open();
    struct Case {
        Spaces before;
        uint32_t length;
        bool found;
        Entry area;
        Spaces after;
    };
    const Case cases[] = {
        // A near fit is taken whole even after a larger area was seen.
        {{{100, 60}, {300, 25}}, 20, true, {300, 25}, {{100, 60}}},
        // A large area is cut from its front.
        {{{100, 60}}, 30, true, {100, 30}, {{130, 30}}},
        // Equal sizes: the lower offset is cut.
        {{{100, 50}, {400, 50}}, 20, true, {100, 20}, {{120, 30}, {400, 50}}},
        {{{100, 40}}, 30, true, {100, 40}, {}},
        // The smallest of the large areas is cut.
        {{{100, 80}, {300, 60}, {500, 70}}, 20, true, {300, 20}, {{100, 80}, {320, 40}, {500, 70}}},
        // Too small areas are skipped.
        {{{100, 25}, {200, 100}}, 30, true, {200, 30}, {{100, 25}, {230, 70}}},
        // The first near fit wins.
        {{{100, 20}, {200, 21}}, 20, true, {100, 20}, {{200, 21}}},
        // Limits of a near fit: length + minimum - 1 is taken whole,
        // length + minimum is cut.
        {{{100, 37}}, 20, true, {100, 37}, {}},
        {{{100, 38}}, 20, true, {100, 20}, {{120, 18}}},
        {{{100, 10}, {200, 19}}, 20, false, {0, 0}, {{100, 10}, {200, 19}}},
        {{}, 20, false, {0, 0}, {}},
        // An entry records at most MAX areas of 16777215 bytes: a near fit
        // above that fits nothing; one of exactly MAX is taken whole, and a
        // large enough area is still cut.
        {{{100, MAX + 10}}, MAX - 5, false, {0, 0}, {{100, MAX + 10}}},
        {{{100, MAX + 10}, {int64_t(1) << 30, MAX}}, MAX - 5, true, {int64_t(1) << 30, MAX}, {{100, MAX + 10}}},
        {{{100, MAX + 13}}, MAX - 5, true, {100, MAX - 5}, {{100 + MAX - 5, 18}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.before) + " take " + std::to_string(c.length));
        index->setEmptySpacesForTest(c.before);
        int64_t offset = 0;
        uint32_t reserved = 0;
        EXPECT_EQ(index->takeEmptySpace(c.length, offset, reserved), c.found);
        if (c.found) {
            EXPECT_EQ(Entry(offset, reserved), c.area);
        }
        EXPECT_EQ(show(index->getEmptySpaces()), show(c.after));
    }
}

TEST_F(FreeSpaceTest, AddEmptySpaceTable) {
    auto index = open();
    struct Case {
        Spaces before;
        Space released;
        Spaces after;
    };
    const Case cases[] = {
        // Between two neighbours it touches: all three merge.
        {{{100, 20}, {140, 30}}, {120, 20}, {{100, 70}}},
        {{{220, 30}}, {200, 20}, {{200, 50}}},
        {{{220, 30}}, {50, 10}, {{50, 10}, {220, 30}}},
        {{}, {50, 10}, {{50, 10}}},
        {{{100, 20}}, {120, 10}, {{100, 30}}},
        {{{100, 20}}, {300, 10}, {{100, 20}, {300, 10}}},
        {{{100, 20}, {200, 20}}, {150, 10}, {{100, 20}, {150, 10}, {200, 20}}},
        {{{100, 20}, {200, 20}}, {180, 20}, {{100, 20}, {180, 40}}},
        {{{100, 20}, {200, 20}, {300, 20}}, {120, 80}, {{100, 120}, {300, 20}}},
        {{{100, 20}, {200, 20}, {300, 20}}, {220, 30}, {{100, 20}, {200, 50}, {300, 20}}},
        // Offsets beyond 32 bits.
        {{{int64_t(1) << 35, 20}}, {(int64_t(1) << 35) + 20, 5}, {{int64_t(1) << 35, 25}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.before) + " add " + show({c.released}));
        index->setEmptySpacesForTest(c.before);
        index->addEmptySpace(c.released.offset, c.released.size);
        EXPECT_EQ(show(index->getEmptySpaces()), show(c.after));
    }
}

// Two free areas merged with the one between them can outgrow what an entry
// records (definitions erased side by side): such an area handed out whole
// recorded its size modulo 2^24, and the definition read back as 9 bytes.
TEST_F(FreeSpaceTest, MergedAreaLargerThanAnEntryRecordsIsNotHandedOutWhole) {
    constexpr uint32_t MAX = TulmIndex::MAX_AREA_SIZE;
    auto index = open();
    index->put(0, pattern(MAX - 10, 0));  // (813, MAX - 10)
    index->put(1, pattern(20, 1));
    index->put(0, {});
    index->put(1, {});
    ASSERT_EQ(show(index->getEmptySpaces()), "(813," + std::to_string(MAX + 10) + ")");
    const Bytes large = pattern(MAX - 5, 2);  // MAX + 10 < MAX - 5 + 18: a near fit
    index->put(2, large);
    EXPECT_EQ(index->entry(2).second, MAX - 5);
    EXPECT_EQ(index->get(2), large);
    index = open();
    EXPECT_EQ(index->get(2), large);
    EXPECT_EQ(show(index->getEmptySpaces()), "(813," + std::to_string(MAX + 10) + ")");
}

// With a minimum size of 0 there is no slack: an area of exactly the
// definition's length must be taken whole. Cut instead, it left an area of
// 0 bytes at the offset of the next definition; when that definition was
// erased, its area was listed but not indexed, and the next definition of
// its size was handed an area of no bytes.
TEST_F(FreeSpaceTest, MinimumOfZeroLeavesNoEmptyArea) {
    TestIndex index(name, true, {}, 4, 0, 100);
    index.put(0, pattern(20, 0));  // (813, 20)
    index.put(1, pattern(20, 1));  // (833, 20)
    index.put(0, pattern(30, 2));  // (853, 30), frees (813, 20)
    index.put(2, pattern(20, 3));
    EXPECT_EQ(index.entry(2), Entry(813, 20));
    EXPECT_EQ(show(index.getEmptySpaces()), "");
    index.put(1, {});
    EXPECT_EQ(show(index.getEmptySpaces()), "(833,20)");
    index.put(3, pattern(20, 4));
    EXPECT_EQ(index.entry(3), Entry(833, 20));
    index.put(3, pattern(10, 5));  // in place
    index.put(4, pattern(10, 6));
    EXPECT_EQ(show(index.getEmptySpaces()), "");
    const std::pair<uint32_t, Bytes> expected[] = {
        {0, pattern(30, 2)}, {2, pattern(20, 3)}, {3, pattern(10, 5)}, {4, pattern(10, 6)}};
    TestIndex reopened(name, true, {}, 4, 0, 100);
    for (const auto& [ident, bytes] : expected) {
        const std::optional<Bytes> got = reopened.get(ident);
        ASSERT_TRUE(got.has_value()) << ident;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got->begin())) << ident;
    }
    // Giving back nothing keeps nothing.
    reopened.addEmptySpace(2000, 0);
    EXPECT_EQ(show(reopened.getEmptySpaces()), "");
}

// Free areas are sized in 64 bits: adjacent areas merge past 4 GiB, and a
// writer maps a gap of more than 4 GiB whole (a sparse file stands for a
// large one).
TEST_F(FreeSpaceTest, AreasOfFourGibibytesAndMore) {
    auto index = open();
    index->setEmptySpacesForTest({{1000, 0xF0000000u}, {1000 + 0x110000000, 0x20000000u}});
    index->addEmptySpace(1000 + 0xF0000000, 0x20000000u);
    EXPECT_EQ(show(index->getEmptySpaces()), "(1000,5100273664)");
    int64_t offset = 0;
    uint32_t reserved = 0;
    ASSERT_TRUE(index->takeEmptySpace(20, offset, reserved));
    EXPECT_EQ(Entry(offset, reserved), Entry(1000, 20));
    EXPECT_EQ(show(index->getEmptySpaces()), "(1020,5100273644)");

    index = open();
    index->put(0, pattern(20, 0));  // (813, 20), trailer at 833
    index.reset();
    const Bytes bytes = readFileBytes(name);
    const int64_t far = int64_t(5) << 30;
    std::filesystem::resize_file(name, far + 34);
    patchFileBytes(name, far, Bytes(bytes.begin() + 813, bytes.end()));  // the definition and the trailer
    const Bytes entry = {uint8_t(far >> 32), uint8_t(far >> 24), uint8_t(far >> 16), uint8_t(far >> 8), uint8_t(far),
                         20, 0, 0};  // (far, 20)
    patchFileBytes(name, 13, entry);
    index = open();
    EXPECT_EQ(show(index->getEmptySpaces()), "(813," + std::to_string(far - 813) + ")");
    EXPECT_EQ(index->get(0), pattern(20, 0));
    index->put(1, pattern(30, 1));
    EXPECT_EQ(index->entry(1), Entry(813, 30));
    EXPECT_EQ(show(index->getEmptySpaces()), "(843," + std::to_string(far - 843) + ")");
}

TEST_F(FreeSpaceTest, AnalysisOfFreshAndMovedIndexes) {
    auto index = open();
    TulmIndex::IndexStats s = index->analyseIndex();
    EXPECT_EQ(s.max_ident, 100u);
    EXPECT_EQ(s.used_count, 0u);
    EXPECT_EQ(s.holes.holes_count, 0u);
    EXPECT_EQ(s.holes.holes_size, 0u);
    EXPECT_TRUE(s.holes.hole_size_histogram.empty());
    EXPECT_EQ(s.holes.occupied_size_histogram, (std::map<uint64_t, uint32_t>{{4, 1}, {14, 1}, {809, 1}}));
    EXPECT_EQ(s.definition_sizes.count, 0u);
    EXPECT_EQ(s.definition_sizes.sum, 0);
    EXPECT_EQ(s.definition_sizes.stddev, 0.0);
    // Nothing free when reopened: header, block and trailer are contiguous.
    index = open();
    EXPECT_TRUE(index->getEmptySpaces().empty());

    index->put(0, pattern(20, 0));
    index->put(0, pattern(30, 1));
    ASSERT_EQ(index->entry(0), Entry(833, 30));
    s = index->analyseIndex();
    EXPECT_EQ(s.used_count, 1u);
    EXPECT_EQ(s.holes.holes_count, 1u);
    EXPECT_EQ(s.holes.holes_size, 20u);
    EXPECT_EQ(s.holes.hole_size_histogram, (std::map<uint64_t, uint32_t>{{20, 1}}));
    EXPECT_EQ(s.holes.occupied_size_histogram, (std::map<uint64_t, uint32_t>{{4, 1}, {14, 1}, {30, 1}, {809, 1}}));
    const auto& d = s.definition_sizes;
    EXPECT_EQ(std::make_tuple(d.count, d.min_value, d.max_value, d.sum, d.mean, d.stddev),
              std::make_tuple(1u, int64_t(30), int64_t(30), int64_t(30), 30.0, 0.0));

    index = open();
    EXPECT_EQ(show(index->getEmptySpaces()), "(813,20)");
    auto reader = open(false);
    EXPECT_TRUE(reader->getEmptySpaces().empty());
    EXPECT_EQ(reader->analyseIndex().holes.hole_size_histogram, s.holes.hole_size_histogram);
}

TEST_F(FreeSpaceTest, AreaHandedOutWholeCountsWhole) {
    auto index = open();
    index->put(0, pattern(40, 0));  // (813, 40)
    index->put(1, pattern(20, 1));  // (853, 20)
    index->put(0, pattern(70, 2));  // (873, 70), frees (813, 40)
    index->put(2, pattern(30, 3));  // near fit: 40 < 30 + 18
    EXPECT_EQ(index->entry(2), Entry(813, 40));
    EXPECT_TRUE(index->getEmptySpaces().empty());
    TulmIndex::IndexStats s = index->analyseIndex();
    EXPECT_EQ(s.used_count, 3u);
    EXPECT_EQ(s.holes.holes_count, 0u);
    EXPECT_EQ(s.holes.occupied_size_histogram,
              (std::map<uint64_t, uint32_t>{{4, 1}, {14, 1}, {20, 1}, {40, 1}, {70, 1}, {809, 1}}));
    EXPECT_EQ(s.definition_sizes.sum, 130);
    EXPECT_EQ(s.definition_sizes.min_value, 20);
    EXPECT_EQ(s.definition_sizes.max_value, 70);
    // Cut areas record the definition's own length.
    index->put(0, {});
    index->put(3, pattern(25, 4));
    EXPECT_EQ(index->entry(3), Entry(873, 25));
    EXPECT_EQ(show(index->getEmptySpaces()), "(898,45)");
}

TEST_F(FreeSpaceTest, OverlapsAreRefusedToWritersAndReportedByAnalysis) {
    {
        auto index = open();
        index->put(0, pattern(20, 0));  // (813, 20)
        index->put(1, pattern(20, 1));  // (833, 20), trailer at 853
    }
    const Bytes good = readFileBytes(name);
    struct Case { const char* what; Bytes entry; };
    const Case cases[] = {
        {"two definitions", {0, 0, 0, 0x03, 0x34, 20, 0, 0}},  // (820, 20)
        {"a definition and the block", {0, 0, 0, 0, 10, 5, 0, 0}},
        {"a definition and the header", {0, 0, 0, 0, 2, 1, 0, 0}},
        {"a definition and the trailer", {0, 0, 0, 0x03, 0x52, 10, 0, 0}},  // (850, 10)
        {"a definition and the trailer's end", {0, 0, 0, 0x03, 0x60, 10, 0, 0}},  // (864, 10)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFileBytes(name, good);
        auto writerBefore = open();
        patchFileBytes(name, 13 + 8, c.entry);
        // A writer maps the free areas before its first write, and refuses.
        const Bytes damaged = readFileBytes(name);
        EXPECT_EQ(messageOf([&] { open(true)->put(1, pattern(20, 9)); }),
                  "Tulm Index error: TulmIndex::mapEmptySpaces " + name);
        EXPECT_EQ(readFileBytes(name), damaged);
        auto reader = open(false);
        EXPECT_EQ(reader->get(0), pattern(20, 0));
        EXPECT_EQ(messageOf([&] { reader->analyseIndex(); }), "TulmPadFileException: TulmPadFile::chercheVides : chevauchement");
        EXPECT_EQ(messageOf([&] { writerBefore->analyseIndex(); }),
                  "TulmPadFileException: TulmPadFile::chercheVides : chevauchement");
    }
}

// ---------------------------------------------------------------- model run

// A random run of writes, growths, shrinks and erasures on one index, with a
// writer reopened now and then, checked after every step against a model of
// what each identifier holds.
class ModelRun {
public:
    ModelRun(std::string fileName) : name(std::move(fileName)) { reopen(); }

    void step(int stepNumber) {
        const uint32_t ident = pickIdent();
        const Bytes bytes = nextDefinition(ident);
        if (index->entryCount() <= ident) index->checkExtendIndirection(ident, id);
        id = {uint32_t(stepNumber), uint32_t(stepNumber * 3)};
        specifics = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        index->put(ident, bytes, id, specifics);
        if (bytes.empty()) {
            model.erase(ident);
        } else {
            Bytes padded = bytes;
            if (padded.size() < MINIMUM) padded.resize(MINIMUM, 0);
            model[ident] = padded;
        }
    }

    void check() {
        const int64_t size = int64_t(std::filesystem::file_size(name));
        EXPECT_GE(size, lastSize) << "the file shrank";
        lastSize = size;
        EXPECT_EQ(index->identification(), id);
        EXPECT_EQ(index->specificsBytes(), specifics);
        for (uint32_t ident = 0; ident < index->entryCount(); ++ident) checkDefinition(*index, ident);
        checkLayout(size);
    }

    // Reopens the writer: the free areas it maps are those it had, and
    // those the analysis reports as holes. A reader reads everything back.
    void reopenAndCompare() {
        const Spaces before = index->getEmptySpaces();
        reopen();
        EXPECT_EQ(show(index->getEmptySpaces()), show(before));
        checkHoles(index->analyseIndex());
        TestIndex reader(name, false, id, 4, MINIMUM, BLOC);
        for (uint32_t ident = 0; ident < reader.entryCount(); ++ident) checkDefinition(reader, ident);
        checkHoles(reader.analyseIndex());
    }

    void checkHoles(const TulmIndex::IndexStats& stats) {
        const Spaces& spaces = index->getEmptySpaces();
        std::map<uint64_t, uint32_t> histogram;
        uint64_t total = 0;
        for (const Space& s : spaces) {
            ++histogram[s.size];
            total += s.size;
        }
        EXPECT_EQ(stats.holes.holes_count, spaces.size());
        EXPECT_EQ(stats.holes.holes_size, total);
        EXPECT_EQ(stats.holes.hole_size_histogram, histogram);
        EXPECT_EQ(stats.used_count, model.size());
        EXPECT_EQ(stats.max_ident, index->entryCount());
    }

    static constexpr uint32_t MINIMUM = 18;
    static constexpr uint32_t BLOC = 40;

private:
    void reopen() {
        index.reset();
        index = std::make_unique<TestIndex>(name, true, id, 4, MINIMUM, BLOC);
    }

    uint32_t pickIdent() {
        const uint32_t reach = uint32_t(std::min<uint64_t>(130, index->entryCount() + BLOC));
        return std::uniform_int_distribution<uint32_t>(0, reach - 1)(rng);
    }

    Bytes nextDefinition(uint32_t ident) {
        const auto it = model.find(ident);
        const size_t current = it == model.end() ? 0 : it->second.size();
        const int kind = std::uniform_int_distribution<int>(0, 99)(rng);
        size_t length;
        if (kind < 15) {
            length = 0;  // erase
        } else if (kind < 40 && current > 0) {
            length = current + std::uniform_int_distribution<size_t>(1, 60)(rng);  // grow
        } else if (kind < 65 && current > 1) {
            length = std::uniform_int_distribution<size_t>(1, current - 1)(rng);  // shrink
        } else if (kind < 72) {
            length = std::uniform_int_distribution<size_t>(1, MINIMUM - 1)(rng);  // short, padded
        } else {
            length = std::uniform_int_distribution<size_t>(MINIMUM, 300)(rng);
        }
        Bytes bytes(length);
        for (uint8_t& b : bytes) b = uint8_t(rng());
        return bytes;
    }

    void checkDefinition(TestIndex& on, uint32_t ident) {
        const auto expected = model.find(ident);
        const std::optional<Bytes> got = on.get(ident);
        if (expected == model.end()) {
            EXPECT_EQ(got, std::nullopt) << "ident " << ident;
            return;
        }
        ASSERT_TRUE(got.has_value()) << "ident " << ident;
        ASSERT_GE(got->size(), expected->second.size()) << "ident " << ident;
        EXPECT_TRUE(std::equal(expected->second.begin(), expected->second.end(), got->begin())) << "ident " << ident;
    }

    // Header, blocks, definition areas, free areas and the trailer together
    // tile the file exactly: no overlap anywhere and no gap that the free
    // list does not know.
    void checkLayout(int64_t size) {
        std::vector<Region> regions = index->structureRegions();
        for (uint32_t ident = 0; ident < index->entryCount(); ++ident) {
            const Entry e = index->entry(ident);
            if (e.first != 0) regions.emplace_back(e.first, e.second);
        }
        int64_t previousEnd = -1;
        for (const Space& s : index->getEmptySpaces()) {
            EXPECT_GT(s.offset, previousEnd) << "free areas out of order or touching";
            previousEnd = s.offset + s.size;
            regions.emplace_back(s.offset, s.size);
        }
        regions.emplace_back(size - 14, 14);
        TulmPadFile::HoleStats holes;
        EXPECT_NO_THROW(holes = index->chercheVides(regions));
        EXPECT_EQ(holes.holes_count, 0u);
    }

    std::string name;
    std::mt19937 rng{20240611};
    std::unique_ptr<TestIndex> index;
    std::map<uint32_t, Bytes> model;
    Identification id{1, 1};
    Bytes specifics{0, 0, 0, 0};
    int64_t lastSize = 0;
};

TEST_F(FreeSpaceTest, RandomRunAgainstAModel) {
    ModelRun run(name);
    for (int step = 1; step <= 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        run.step(step);
        run.check();
        if (step % 50 == 0) run.checkHoles(TestIndex(name, false, {}, 4, 18, 40).analyseIndex());
        if (step % 200 == 0) run.reopenAndCompare();
        if (HasFailure()) break;
    }
}

}  // namespace
