// The term index: definition bytes, wrap-around document steps, specific
// words in the trailer, erasure, refusals before any write, the trailer kept
// after a failed update, and updates completed under an interrupt.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <random>

#include "TestSupport.h"
#include "core/FileException.h"
#include "documents/TulmTermIndex.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::messageOf;
using quorvel::tulmex::testkit::rawDefinition;
using quorvel::tulmex::testkit::rawEntry;
using quorvel::tulmex::testkit::readFileBytes;
using quorvel::tulmex::testkit::runInChild;
using quorvel::tulmex::testkit::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;
using Id = TulmPadFile::Identification;
using TermCG = TulmTermIndex::TermCG;
using Doc = TulmTermIndex::Document;
using TermDef = std::vector<TermCG>;

const Id ID{12, 345};

TermCG group(uint8_t cg, uint32_t frequency, std::vector<Doc> documents) {
    TermCG g(cg, frequency);
    g.documents = std::move(documents);
    return g;
}



class TermIndexTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string base = dir.path("terms");
    std::string path = base + ".tulmtermindex";

    // Two specific words, 100 entries per block.
    std::unique_ptr<TulmTermIndex> writer(uint32_t blocSize = 100) {
        return std::make_unique<TulmTermIndex>(base, true, Id(), 2, blocSize);
    }
    std::unique_ptr<TulmTermIndex> reader() { return std::make_unique<TulmTermIndex>(base, false, Id(), 2, 0); }

    static TermDef read(TulmTermIndex& index, uint32_t ident) {
        TermDef def;
        EXPECT_TRUE(index.getTermDef(ident, def)) << "term " << ident;
        return def;
    }
    static Id identificationOf(TulmTermIndex& index) {
        Id id;
        index.getFileIdentification(id);
        return id;
    }
};

TEST_F(TermIndexTest, OneGroupIsStoredByteForByte) {
    auto w = writer();
    const TermDef def = {group(3, 5, {{10, 2}, {12, 3}})};
    w->setTermDef(7, def, ID, {4, 9});
    EXPECT_EQ(rawDefinition(path, 7), Bytes({17, 7, 0, 0, 0, 8, 0, 0, 61, 3, 5, 2, 10, 2, 2, 3, 0, 0}));
    EXPECT_EQ(read(*w, 7), def);
    EXPECT_EQ(read(*reader(), 7), def);
}

TEST_F(TermIndexTest, DescendingIdentifiersAreStoredAsWrapAroundSteps) {
    auto w = writer();
    const TermDef def = {group(1, 1, {{12, 1}, {10, 1}})};
    w->setTermDef(3, def, ID, {0, 0});
    // Steps 12 and 2^32 - 2 (5 bytes); 12 payload bytes, so no padding.
    EXPECT_EQ(rawDefinition(path, 3),
              Bytes({17, 3, 0, 0, 0, 12, 0, 0, 61, 1, 1, 2, 12, 1, 0xF0, 0xFF, 0xFF, 0xFF, 0xFE, 1}));
    EXPECT_EQ(read(*reader(), 3), def);
}

TEST_F(TermIndexTest, EveryShapeComesBackInItsOrder) {
    TermDef manyGroups;
    for (uint32_t i = 0; i < 60; ++i) manyGroups.push_back(group(uint8_t(i % 3), i, {{1000 - i, i}, {i, 1}}));
    const std::vector<TermDef> cases = {
        {group(4, 0, {})},                                          // a group without documents
        {group(2, 1, {{1, 1}}), group(2, 7, {{5, 3}, {6, 1}})},     // two groups with the same cg
        {group(255, UINT32_MAX, {{UINT32_MAX, UINT32_MAX}, {0, 0}, {UINT32_MAX, 1}})},
        {group(9, 2, {}), group(8, 3, {{7, 7}}), group(9, 4, {})},  // empty groups around a full one
        manyGroups,
    };
    auto w = writer();
    for (uint32_t i = 0; i < cases.size(); ++i) w->setTermDef(i, cases[i], ID, {i, i});
    auto r = reader();
    for (uint32_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(read(*w, i), cases[i]) << "case " << i;
        EXPECT_EQ(read(*r, i), cases[i]) << "case " << i;
    }
    // Rewriting each term with another shape (smaller, then larger) moves or
    // keeps definitions without touching the others.
    for (uint32_t i = 0; i < cases.size(); ++i) w->setTermDef(i, cases[(i + 1) % cases.size()], ID, {0, 0});
    for (uint32_t i = 0; i < cases.size(); ++i) EXPECT_EQ(read(*r, i), cases[(i + 1) % cases.size()]) << "case " << i;
}

TEST_F(TermIndexTest, MissingTermsReadAsFalse) {
    auto w = writer();
    TermDef def = {group(1, 1, {})};
    EXPECT_FALSE(w->getTermDef(5, def));
    EXPECT_TRUE(def.empty());
    EXPECT_FALSE(w->getTermDef(100000, def));  // beyond every block
}

TEST_F(TermIndexTest, TrailerHoldsTheSpecificsAndIdentificationOfEveryUpdate) {
    auto w = writer();
    EXPECT_EQ(w->getSpecificWords(), std::vector<uint32_t>({0, 0}));
    const TermDef def = {group(1, 2, {{3, 4}})};
    struct Step { uint32_t ident; TermDef def; std::vector<uint32_t> specifics; Id id; };
    const std::vector<Step> steps = {
        {1, def, {1, 2}, {10, 20}},               // new definition
        {1, {group(1, 2, {})}, {3, 4}, {11, 21}}, // rewritten in place
        {150, def, {5, 6}, {12, 22}},             // in a new entries block, which zeroes the specifics
        {1, {}, {7, 8}, {13, 23}},                // erasure
        {2, {}, {UINT32_MAX, 9}, {14, 24}},       // erasure of a term that has no definition
    };
    for (const Step& step : steps) {
        w->setTermDef(step.ident, step.def, step.id, step.specifics);
        EXPECT_EQ(w->getSpecificWords(), step.specifics) << "term " << step.ident;
        EXPECT_EQ(identificationOf(*w), step.id) << "term " << step.ident;
    }
    auto r = reader();
    EXPECT_EQ(r->getSpecificWords(), steps.back().specifics);
    EXPECT_EQ(identificationOf(*r), steps.back().id);
    EXPECT_EQ(read(*r, 150), def);
}

TEST_F(TermIndexTest, ErasureFreesTheAreaForTheNextDefinition) {
    auto w = writer();
    const TermDef def = {group(1, 1, {{1, 1}, {2, 2}, {3, 3}})};  // 18 bytes
    w->setTermDef(1, def, ID, {0, 0});
    const auto area = rawEntry(readFileBytes(path), 1);
    w->setTermDef(1, {}, ID, {0, 0});
    TermDef back;
    EXPECT_FALSE(w->getTermDef(1, back));
    EXPECT_EQ(rawEntry(readFileBytes(path), 1), std::make_pair(int64_t(0), uint32_t(0)));
    EXPECT_EQ(w->getEmptySpaces(), std::list<TulmIndex::EmptySpace>({{area.first, area.second}}));
    // The next definition of the same size takes the freed area.
    const auto size = readFileBytes(path).size();
    w->setTermDef(2, def, ID, {0, 0});
    EXPECT_EQ(rawEntry(readFileBytes(path), 2), area);
    EXPECT_EQ(readFileBytes(path).size(), size);
    EXPECT_FALSE(reader()->getTermDef(1, back));
}

TEST_F(TermIndexTest, WrongNumberOfSpecificWordsIsRefusedBeforeAnyWrite) {
    auto w = writer();
    const TermDef def = {group(3, 5, {{10, 2}})};
    w->setTermDef(7, def, ID, {1, 2});
    const Bytes before = readFileBytes(path);
    const std::string expected = "Tulm Termindex error: TulmTermIndex::writeSpecificsAndIdentification" + path;
    EXPECT_EQ(messageOf([&] { w->setTermDef(7, {group(1, 1, {})}, ID, {1, 2, 3}); }), expected);
    EXPECT_EQ(messageOf([&] { w->setTermDef(7, {}, ID, {1}); }), expected);
    // Also for a term one block beyond the entries: no block is appended.
    EXPECT_EQ(messageOf([&] { w->setTermDef(150, def, ID, {}); }), expected);
    EXPECT_EQ(readFileBytes(path), before);
    EXPECT_EQ(read(*w, 7), def);
}

TEST_F(TermIndexTest, UpdateFailingAfterANewBlockKeepsTheTrailer) {
    auto w = writer();
    const TermDef def = {group(3, 5, {{10, 2}})};
    w->setTermDef(1, def, ID, {7, 9});
    const auto size = readFileBytes(path).size();
    // 250 lies two blocks beyond the 100 entries: one block is appended (and
    // stays), then the entry is still missing.
    EXPECT_EQ(messageOf([&] { w->setTermDef(250, def, Id(99, 99), {1, 1}); }),
              "Tulm Index error: TulmIndex::checkExtendIndirection : " + path);
    EXPECT_EQ(readFileBytes(path).size(), size + 9 + 100 * 8);
    EXPECT_EQ(w->getSpecificWords(), std::vector<uint32_t>({7, 9}));
    EXPECT_EQ(identificationOf(*w), ID);
    auto r = reader();
    EXPECT_EQ(r->getSpecificWords(), std::vector<uint32_t>({7, 9}));
    EXPECT_EQ(read(*r, 1), def);
    // The appended block is usable.
    w->setTermDef(150, def, ID, {3, 4});
    EXPECT_EQ(read(*r, 150), def);
    EXPECT_EQ(r->getSpecificWords(), std::vector<uint32_t>({3, 4}));
}

// The trailer a failed update puts back is the one the writer last wrote,
// whatever came before: the state it opened with, an update, a batch that
// failed (its writes dropped), an update that failed. 10000 lies far beyond
// the entries: the update appends a block, then fails.
TEST_F(TermIndexTest, FailedUpdatePutsBackTheTrailerLastWritten) {
    const TermDef def = {group(3, 5, {{10, 2}})};
    const auto failing = [&](TulmTermIndex& w) {
        EXPECT_THROW(w.setTermDef(10000, def, Id(99, 99), {1, 1}), FileException);
    };
    struct Case {
        const char* name;
        std::function<void(TulmTermIndex&)> before;
        std::vector<uint32_t> specifics;
        Id identification;
    } cases[] = {
        {"just opened", [](TulmTermIndex&) {}, {7, 9}, ID},
        {"after an update", [&](TulmTermIndex& w) { w.setTermDef(2, def, Id(5, 6), {3, 4}); }, {3, 4}, Id(5, 6)},
        {"after a failed batch",
         [&](TulmTermIndex& w) {
             EXPECT_THROW(w.setTermDefs({{2, def}, {10000, def}}, Id(5, 6), {3, 4}), FileException);
         },
         {7, 9}, ID},
        {"after a failed update", failing, {7, 9}, ID},
    };
    constexpr size_t TRAILER = 2 * 4 + 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        writer()->setTermDef(1, def, ID, {7, 9});
        auto w = writer();
        c.before(*w);
        const Bytes before = readFileBytes(path);
        failing(*w);
        const Bytes after = readFileBytes(path);
        ASSERT_EQ(after.size(), before.size() + 9 + 100 * 8);
        EXPECT_EQ(Bytes(after.end() - TRAILER, after.end()), Bytes(before.end() - TRAILER, before.end()));
        auto r = reader();
        EXPECT_EQ(r->getSpecificWords(), c.specifics);
        EXPECT_EQ(identificationOf(*r), c.identification);
        EXPECT_EQ(read(*r, 1), def);
    }
}

// Group A: 1,677,000 documents of 10 bytes each (5-byte step and frequency)
// under a 10-byte group head; group B: m documents of 2 bytes under a head of
// 3 + 2 bytes. With the 8-byte header: 8 + 16,770,010 + 7,197 = 16,777,215
// bytes, the largest definition the format records; a group-B frequency of
// 128 (2 bytes instead of 1) makes it one byte too large.
TermDef definitionOfSize(bool oneByteTooLarge) {
    TermCG a(1, 1u << 28);
    a.documents.reserve(1677000);
    for (uint32_t i = 1; i <= 1677000; ++i) a.documents.emplace_back(i << 28, 1u << 28);
    TermCG b(2, oneByteTooLarge ? 128 : 1);
    for (uint32_t i = 1; i <= 3596; ++i) b.documents.emplace_back(i, 1);
    return {std::move(a), std::move(b)};
}

TEST_F(TermIndexTest, DefinitionsUpToTheLargestRecordableSizeAreStored) {
    auto w = writer();
    const TermDef largest = definitionOfSize(false);
    w->setTermDef(1, largest, ID, {1, 1});
    EXPECT_EQ(rawEntry(readFileBytes(path), 1).second, 16777215u);
    EXPECT_EQ(read(*reader(), 1), largest);

    const Bytes before = readFileBytes(path);
    EXPECT_EQ(messageOf([&] { w->setTermDef(2, definitionOfSize(true), ID, {2, 2}); }),
              "Tulm Termindex error: TulmTermIndex::setTermDef definition too large " + path);
    EXPECT_EQ(readFileBytes(path), before);
}

TEST_F(TermIndexTest, HundredThousandDocumentsRoundTrip) {
    std::mt19937 random(7);
    TermCG big(17, 123456789);
    uint32_t ident = 0;
    for (int i = 0; i < 100000; ++i) {
        ident += 1 + random() % (1u << 22);  // steps of 1 to 4 bytes, wrapping now and then
        big.documents.emplace_back(ident, random());
    }
    const TermDef def = {big, group(3, 1, {{5, 5}})};
    writer()->setTermDef(42, def, ID, {0, 0});
    EXPECT_EQ(read(*reader(), 42), def);
}

TEST_F(TermIndexTest, ReaderSeesTheWritersLaterUpdates) {
    auto w = writer();
    auto r = reader();
    const TermDef first = {group(1, 1, {{1, 1}})};
    const TermDef second = {group(2, 2, {{2, 2}, {3, 3}, {4, 4}, {5, 5}})};
    w->setTermDef(5, first, ID, {1, 2});
    EXPECT_EQ(read(*r, 5), first);
    w->setTermDef(150, first, ID, {3, 4});  // in a block appended after the reader opened
    EXPECT_EQ(read(*r, 150), first);
    w->setTermDef(5, second, ID, {5, 6});
    EXPECT_EQ(read(*r, 5), second);
    w->setTermDef(5, {}, ID, {7, 8});
    TermDef back;
    EXPECT_FALSE(r->getTermDef(5, back));
    EXPECT_EQ(r->getSpecificWords(), std::vector<uint32_t>({7, 8}));
}

TEST_F(TermIndexTest, ReaderCannotWriteAndLeavesTheFileAsItWas) {
    writer()->setTermDef(5, {group(1, 1, {})}, ID, {1, 2});
    const Bytes before = readFileBytes(path);
    auto r = std::make_unique<TulmTermIndex>(base, false, Id(), 2, 100);
    EXPECT_THROW(r->setTermDef(5, {group(2, 2, {})}, ID, {3, 4}), FileException);
    EXPECT_THROW(r->setTermDef(150, {group(2, 2, {})}, ID, {3, 4}), FileException);
    EXPECT_EQ(readFileBytes(path), before);
}

TEST_F(TermIndexTest, DamagedDefinitionsAreReported) {
    struct Case { size_t at; uint8_t value; const char* detail; };
    const std::vector<Case> cases = {
        {0, 18, "TulmTermIndex::getTermDef A : "},
        {1, 8, "TulmTermIndex::getTermDef B : "},
        {8, 62, "TulmTermIndex::getTermDef C : "},
    };
    for (const Case& c : cases) {
        writer()->setTermDef(7, {group(3, 5, {{10, 2}, {12, 3}})}, ID, {0, 0});
        const int64_t offset = rawEntry(readFileBytes(path), 7).first;
        testkit::patchFileBytes(path, offset + int64_t(c.at), {c.value});
        TermDef back;
        EXPECT_EQ(messageOf([&] { reader()->getTermDef(7, back); }), "Tulm Termindex error: " + std::string(c.detail) + path);
    }
    // A payload length that ends inside a document fails on the read of its
    // frequency (a compact integer's first byte: letter G).
    writer()->setTermDef(7, {group(3, 5, {{10, 2}, {12, 3}})}, ID, {0, 0});
    testkit::patchFileBytes(path, rawEntry(readFileBytes(path), 7).first + 5, {5});
    TermDef back;
    EXPECT_EQ(messageOf([&] { reader()->getTermDef(7, back); }), "Out read buffer error: in read buffer (G) " + path);
}

TEST_F(TermIndexTest, SpecificsNumberBeyondTheHeaderFieldIsRefusedBeforeCreation) {
    EXPECT_EQ(messageOf([&] { TulmTermIndex(base, true, Id(), 4194304, 100); }),
              "Tulm Termindex error: TulmTermIndex::TulmTermIndex bad specifics number " + path);
    EXPECT_FALSE(std::filesystem::exists(path));
    TulmTermIndex largest(base, true, Id(), 4194303, 1);
    EXPECT_EQ(largest.getSpecificWords().size(), 4194303u);
}

// In the child an interrupt is already held when setTermDef begins: its own
// protected update must complete the write, then end the process with 2.
TEST_F(TermIndexTest, InterruptDuringAnUpdateEndsTheProcessAfterTheWrite) {
    const TermDef one = {group(1, 1, {{1, 1}})};
    const TermDef two = {group(2, 2, {{2, 2}})};
    TermCG big(5, 5);
    for (uint32_t i = 0; i < 20000; ++i) big.documents.emplace_back(i * 977, i);
    struct Case { const char* name; uint32_t ident; TermDef def; };
    const std::vector<Case> cases = {
        {"new term in a new block", 150, {big}},
        {"rewrite that moves", 2, {big, big}},
        {"erasure", 1, {}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        {
            auto w = writer();
            w->setTermDef(1, one, ID, {1, 1});
            w->setTermDef(2, two, ID, {2, 2});
        }
        const int status = runInChild([&] {
            auto w = writer();
            TulmFile::beginProtectedUpdate();
            std::raise(SIGINT);
            w->setTermDef(c.ident, c.def, Id(3, 3), {3, 3});
        });
        EXPECT_EQ(status, 2) << c.name;
        auto w = writer();  // a writer's opening also checks that no areas overlap
        TermDef back;
        EXPECT_EQ(w->getTermDef(c.ident, back), !c.def.empty()) << c.name;
        EXPECT_EQ(back, c.def) << c.name;
        for (uint32_t other : {1u, 2u}) {
            if (other != c.ident) {
                EXPECT_EQ(read(*w, other), other == 1 ? one : two) << c.name;
            }
        }
        EXPECT_EQ(w->getSpecificWords(), std::vector<uint32_t>({3, 3})) << c.name;
    }
}

// A writer knows the entries of the blocks it made itself to be empty until
// it writes them, and does not read them: what it writes is what a writer
// opened afresh before each update (which reads every entry) writes, through
// new terms, rewrites, erasures, batches and new blocks.
TEST_F(TermIndexTest, AWriterWritesTheSameWhetherOrNotItMadeTheEntries) {
    using Update = std::function<void(TulmTermIndex&)>;
    auto def = [](uint32_t n, uint32_t seed) {
        TermCG g(1, n);
        for (uint32_t d = 0; d < n; ++d) g.documents.emplace_back(seed * 7 + d * 3 + 1, 1 + (seed + d) % 4);
        return TermDef{g};
    };
    auto batch = [&](uint32_t from, uint32_t to, uint32_t seed) {
        std::vector<TulmTermIndex::TermDefinition> b;
        for (uint32_t t = from; t < to; ++t) b.push_back({t, t % 5 == 0 ? TermDef{} : def(1 + t % 9, seed + t)});
        return b;
    };
    const std::vector<Update> updates = {
        [&](TulmTermIndex& w) { w.setTermDefs(batch(1, 30, 0), ID, {1, 2}); },
        [&](TulmTermIndex& w) { w.setTermDef(3, def(40, 1), ID, {1, 3}); },   // larger: moved
        [&](TulmTermIndex& w) { w.setTermDef(4, def(2, 2), ID, {1, 4}); },    // smaller: in place
        [&](TulmTermIndex& w) { w.setTermDef(6, {}, ID, {1, 5}); },           // erased
        [&](TulmTermIndex& w) { w.setTermDefs(batch(20, 75, 1), ID, {2, 6}); },  // a second block
        [&](TulmTermIndex& w) { w.setTermDef(70, def(5, 3), ID, {2, 7}); },
        [&](TulmTermIndex& w) { w.setTermDef(140, def(3, 4), ID, {2, 8}); },  // a block beyond the next
        [&](TulmTermIndex& w) { w.setTermDefs(batch(100, 150, 2), ID, {3, 9}); },
    };
    const std::string once = dir.path("once"), afresh = dir.path("afresh");
    {
        TulmTermIndex w(once, true, ID, 2, 64);
        for (const Update& update : updates) update(w);
    }
    for (const Update& update : updates) {
        TulmTermIndex w(afresh, true, ID, 2, 64);
        update(w);
    }
    EXPECT_EQ(readFileBytes(once + ".tulmtermindex"), readFileBytes(afresh + ".tulmtermindex"));
    TulmTermIndex r(once, false, Id(), 2, 0);
    EXPECT_EQ(read(r, 70), def(5, 3));
    TermDef none;
    EXPECT_FALSE(r.getTermDef(6, none));
}

}  // namespace
