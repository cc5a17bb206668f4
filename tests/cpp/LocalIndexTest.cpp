// The local index: definition bytes, internal identifiers, signed steps,
// erasure and the document count, refresh on a missed lookup, the term count
// with its diagnostic, refusals before any write, a failed update that keeps
// the trailer and the map sound, and updates completed under an interrupt.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <sys/resource.h>

#include "TestSupport.h"
#include "core/FileException.h"
#include "documents/TulmLocalIndex.h"
#include "documents/TulmLocalIndexCompanion.h"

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
using Term = TulmLocalIndex::Term;
using Loc = TulmLocalIndex::Localisation;
using LocalDef = std::vector<Term>;

const Id ID{12, 345};

Term term(uint32_t ident, uint8_t cg, std::vector<Loc> places) {
    Term t(ident, cg);
    t.localisation = std::move(places);
    return t;
}


// The 8 specifics bytes of the trailer: last internal identifier, count.
std::pair<uint32_t, uint32_t> rawSpecifics(const std::string& path) {
    const Bytes f = readFileBytes(path);
    const size_t at = f.size() - 17;
    auto int4 = [&](size_t p) { return uint32_t(f[p] | f[p + 1] << 8 | f[p + 2] << 16 | uint32_t(f[p + 3]) << 24); };
    return {int4(at), int4(at + 4)};
}


class LocalIndexTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string base = dir.path("docs");
    std::string path = base + ".tulmlocalindex";

    std::unique_ptr<TulmLocalIndex> writer(uint32_t blocSize = 100) {
        return std::make_unique<TulmLocalIndex>(base, true, Id(), blocSize);
    }
    std::unique_ptr<TulmLocalIndex> reader() { return std::make_unique<TulmLocalIndex>(base, false, Id(), 0); }

    static LocalDef read(TulmLocalIndex& index, uint32_t ident) {
        LocalDef def;
        EXPECT_TRUE(index.getLocalIndex(ident, def)) << "document " << ident;
        return def;
    }
    static bool has(TulmLocalIndex& index, uint32_t ident) {
        LocalDef def;
        return index.getLocalIndex(ident, def);
    }
    // The internal identifier a document is stored under, from its header.
    uint32_t internalIdOf(uint32_t ident, uint32_t maxInternal = 10) {
        const Bytes f = readFileBytes(path);
        for (uint32_t k = 1; k <= maxInternal; ++k) {
            const auto [offset, size] = rawEntry(f, k);
            if (offset == 0) continue;
            const uint32_t ext = f[offset + 4] | f[offset + 5] << 8 | f[offset + 6] << 16 | uint32_t(f[offset + 7]) << 24;
            if (ext == ident) return k;
        }
        return 0;
    }
};

const LocalDef EDGE_DEF = {term(5, 2, {{10, 3}, {20, 4}})};

TEST_F(LocalIndexTest, OneTermIsStoredByteForByte) {
    auto w = writer();
    w->setLocalDef(1000, EDGE_DEF, ID);
    EXPECT_EQ(rawDefinition(path, 1), Bytes({19, 1, 0, 0, 232, 3, 0, 0, 7, 0, 0, 5, 2, 2, 10, 3, 10, 4}));
    EXPECT_EQ(rawSpecifics(path), std::make_pair(1u, 1u));
    Id stored;
    w->getFileIdentification(stored);
    EXPECT_EQ(stored, ID);
    EXPECT_EQ(read(*w, 1000), EDGE_DEF);
    EXPECT_EQ(read(*reader(), 1000), EDGE_DEF);
}

TEST_F(LocalIndexTest, InternalIdentifiersFollowFirstAppearance) {
    auto w = writer();
    w->setLocalDef(1000, EDGE_DEF, ID);
    w->setLocalDef(5, {term(1, 1, {})}, ID);
    const LocalDef rewritten = {term(8, 8, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}})};
    w->setLocalDef(1000, rewritten, ID);
    EXPECT_EQ(internalIdOf(1000), 1u);
    EXPECT_EQ(internalIdOf(5), 2u);
    EXPECT_EQ(rawEntry(readFileBytes(path), 3).first, 0);
    EXPECT_EQ(rawSpecifics(path), std::make_pair(2u, 2u));
    EXPECT_EQ(w->getDocCount(), 2u);
    auto r = reader();
    EXPECT_EQ(read(*r, 1000), rewritten);
    EXPECT_EQ(read(*r, 5), LocalDef({term(1, 1, {})}));
}

TEST_F(LocalIndexTest, NegativeTermAndPositionStepsAreSigned) {
    auto w = writer();
    const LocalDef def = {term(5, 1, {{20, 1}}), term(3, 2, {{10, 2}})};
    w->setLocalDef(9, def, ID);
    // Steps +5, +20, then -2 (0x7E) and -10 (0x76); 10 payload bytes.
    EXPECT_EQ(rawDefinition(path, 1), Bytes({19, 1, 0, 0, 9, 0, 0, 0, 10, 0, 0, 5, 1, 1, 20, 1, 0x7E, 2, 1, 0x76, 2}));
    EXPECT_EQ(read(*reader(), 9), def);
}

TEST_F(LocalIndexTest, EveryShapeComesBackInItsOrder) {
    std::vector<Loc> full;
    for (uint32_t i = 0; i < 255; ++i) full.emplace_back(i % 2 ? UINT32_MAX - i : i * 1000003u, 255 - i);
    const std::vector<LocalDef> cases = {
        {term(7, 3, {})},                                                   // no localisations
        {term(9, 1, {{50, 1}}), term(4, 1, {{5, 2}}), term(1, 1, {{0, 0}})}, // decreasing terms and positions
        {term(UINT32_MAX, 255, {{UINT32_MAX, 255}, {0, 0}}), term(0, 0, {{UINT32_MAX, 1}})},
        {term(5, 1, {{1, 1}}), term(5, 1, {{1, 1}}), term(3, 2, {})},      // duplicates are kept
        {term(2, 2, full), term(1u << 31, 4, full)},                        // 255 places, 5-byte steps
    };
    auto w = writer();
    for (uint32_t i = 0; i < cases.size(); ++i) w->setLocalDef(100 + i, cases[i], ID);
    auto r = reader();
    for (uint32_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(read(*r, 100 + i), cases[i]) << "case " << i;
        uint32_t count = 0;
        EXPECT_TRUE(r->getLocalLength(100 + i, count));
        EXPECT_EQ(count, cases[i].size()) << "case " << i;
    }
}

// Terms whose places are held elsewhere are written as the same terms held
// whole are, byte for byte, and refused with the same texts.
TEST_F(LocalIndexTest, TermViewsGiveTheSameBytesAndRefusals) {
    std::vector<Loc> full;
    for (uint32_t i = 0; i < 255; ++i) full.emplace_back(i % 2 ? UINT32_MAX - i : i * 1000003u, 255 - i);
    std::vector<Loc> tooMany(256, Loc(1, 1));
    const std::vector<LocalDef> cases = {
        {term(7, 3, {})},
        {term(9, 1, {{50, 1}}), term(4, 1, {{5, 2}}), term(1, 1, {{0, 0}})},
        {term(2, 2, full), term(1u << 31, 4, full)},
        {},  // erases the document written before under that identifier
        {term(1, 1, tooMany)},
        {term(1, 1, {{1, 1}}), term(2, 1, {{5, 256}})},
    };
    auto views = [](const LocalDef& def) {
        std::vector<TulmLocalIndex::TermView> out;
        for (const Term& t : def) out.push_back({t.term, t.cg, t.localisation});
        return out;
    };
    const std::string otherBase = dir.path("views");
    auto whole = writer();
    TulmLocalIndex viewed(otherBase, true, Id(), 100);
    for (uint32_t i = 0; i < cases.size(); ++i) {
        const uint32_t ident = i == 3 ? 101 : 100 + i;
        const std::string refused = messageOf([&] { whole->setLocalDef(ident, cases[i], ID); });
        EXPECT_EQ(refused == "(no exception)", i < 4) << "case " << i;
        const auto termViews = views(cases[i]);
        std::string expected = refused;
        if (const size_t at = expected.find(path); at != std::string::npos)
            expected.replace(at, path.size(), otherBase + ".tulmlocalindex");
        EXPECT_EQ(messageOf([&] { viewed.setLocalDefViews(ident, termViews, ID); }), expected) << "case " << i;
        EXPECT_EQ(readFileBytes(otherBase + ".tulmlocalindex"), readFileBytes(path)) << "case " << i;
    }
}

TEST_F(LocalIndexTest, NewFileHasNoDocuments) {
    auto w = writer();
    EXPECT_EQ(w->getDocCount(), 0u);
    EXPECT_EQ(rawSpecifics(path), std::make_pair(0u, 0u));
    uint32_t count = 77;
    for (uint32_t ident : {0u, 1u, 1000u, UINT32_MAX}) {
        EXPECT_FALSE(has(*w, ident));
        EXPECT_FALSE(w->getLocalLength(ident, count));
    }
    EXPECT_EQ(count, 77u);
}

TEST_F(LocalIndexTest, ErasingAnUnknownDocumentChangesNothing) {
    auto w = writer();
    w->setLocalDef(1000, EDGE_DEF, ID);
    const Bytes before = readFileBytes(path);
    w->setLocalDef(5, {}, Id(1, 1));
    EXPECT_EQ(readFileBytes(path), before);
    w->setLocalDef(6, EDGE_DEF, ID);
    EXPECT_EQ(internalIdOf(6), 2u);
}

TEST_F(LocalIndexTest, ErasureFreesTheAreaAndLowersTheCount) {
    auto w = writer();
    w->setLocalDef(1000, EDGE_DEF, ID);
    w->setLocalDef(5, EDGE_DEF, ID);
    const auto area = rawEntry(readFileBytes(path), 1);
    w->setLocalDef(1000, {}, ID);
    EXPECT_FALSE(has(*w, 1000));
    EXPECT_EQ(w->getDocCount(), 1u);
    EXPECT_EQ(rawSpecifics(path), std::make_pair(2u, 1u));
    EXPECT_EQ(rawEntry(readFileBytes(path), 1), std::make_pair(int64_t(0), uint32_t(0)));
    EXPECT_EQ(w->getEmptySpaces(), std::list<TulmIndex::EmptySpace>({{area.first, area.second}}));
    // The same object does not hand the erased identifier out again; the new
    // document takes the freed area.
    w->setLocalDef(77, EDGE_DEF, ID);
    EXPECT_EQ(internalIdOf(77), 3u);
    EXPECT_EQ(rawEntry(readFileBytes(path), 3), area);
    EXPECT_EQ(w->getDocCount(), 2u);
    auto r = reader();
    EXPECT_FALSE(has(*r, 1000));
    EXPECT_EQ(read(*r, 5), EDGE_DEF);
    EXPECT_EQ(read(*r, 77), EDGE_DEF);
}

TEST_F(LocalIndexTest, ReaderFindsDocumentsAddedAfterItOpened) {
    writer(2);  // creates the file with 2 entries per block
    auto r = reader();
    auto w = writer(2);
    const LocalDef second = {term(1, 1, {{1, 1}})};
    for (uint32_t ident = 1; ident <= 5; ++ident) w->setLocalDef(ident * 1000, EDGE_DEF, ID);  // 2 new blocks
    uint32_t count = 0;
    EXPECT_TRUE(r->getLocalLength(5000, count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(read(*r, 4000), EDGE_DEF);
    w->setLocalDef(1000, second, ID);
    EXPECT_EQ(read(*r, 1000), second);
    EXPECT_FALSE(has(*r, 6000));
    w->setLocalDef(6000, second, ID);
    EXPECT_EQ(read(*r, 6000), second);
    EXPECT_EQ(r->getDocCount(), 6u);
}

TEST_F(LocalIndexTest, ReopenedIndexRebuildsItsTranslation) {
    {
        auto w = writer(2);
        for (uint32_t ident : {30u, 10u, 20u, 40u}) w->setLocalDef(ident, EDGE_DEF, ID);
        w->setLocalDef(40, {}, ID);  // the top internal identifier, 4, is erased
    }
    auto w = writer(2);
    EXPECT_EQ(w->getDocCount(), 3u);
    for (uint32_t ident : {10u, 20u, 30u}) EXPECT_EQ(read(*w, ident), EDGE_DEF);
    EXPECT_FALSE(has(*w, 40));
    // The new object starts from the highest identifier that has a definition.
    w->setLocalDef(50, EDGE_DEF, ID);
    EXPECT_EQ(internalIdOf(50), 4u);
}

TEST_F(LocalIndexTest, DamagedHeadersAreReported) {
    struct Case { size_t at; uint8_t value; bool atOpening; const char* detail; };
    const std::vector<Case> cases = {
        {0, 18, false, "TulmLocalIndex::getLocalIndex A : "},
        {1, 2, false, "TulmLocalIndex::getLocalIndex B : "},
        {4, 231, false, "TulmLocalIndex::getLocalIndex C : "},
        {0, 18, true, "TulmLocalIndex::fillDocIdTradExtInt A : "},
        {1, 2, true, "TulmLocalIndex::fillDocIdTradExtInt B : "},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        auto w = writer();
        w->setLocalDef(1000, EDGE_DEF, ID);
        testkit::patchFileBytes(path, rawEntry(readFileBytes(path), 1).first + int64_t(c.at), {c.value});
        const std::string expected = "Tulm Localindex error: " + std::string(c.detail) + path;
        LocalDef def;
        if (c.atOpening)
            EXPECT_EQ(messageOf([&] { reader(); }), expected);
        else
            EXPECT_EQ(messageOf([&] { w->getLocalIndex(1000, def); }), expected);
    }
}

// A damaged file may hold two definitions naming one document: readers show
// the later one. A writer that erases or rewrites the document erases the
// earlier one too, so that it never comes back in its place. With a few
// documents the opening reads the heads one by one, with more in bulk.
TEST_F(LocalIndexTest, ShadowedDefinitionsGoWithTheDocument) {
    const LocalDef older = {term(7, 1, {{1, 1}})};
    const LocalDef newer = {term(8, 1, {{2, 2}})};
    const std::string companion = base + TulmLocalIndexCompanion::EXTENSION;
    for (const uint32_t others : {0u, 30u}) {
        for (const bool erase : {true, false}) {
            SCOPED_TRACE(testing::Message() << others << " other documents, " << (erase ? "erased" : "rewritten"));
            std::filesystem::remove(path);
            {
                auto w = writer(8);
                w->setLocalDef(5, older, ID);
                w->setLocalDef(6, newer, ID);
                for (uint32_t k = 0; k < others; ++k) w->setLocalDef(100 + k, EDGE_DEF, ID);
            }
            // The head of internal 2 is made to name document 5 instead of 6.
            testkit::patchFileBytes(path, rawEntry(readFileBytes(path), 2).first + 4, {5});
            std::filesystem::remove(companion);
            EXPECT_EQ(read(*reader(), 5), newer);
            {
                auto w = writer(8);
                w->setLocalDef(5, erase ? LocalDef{} : EDGE_DEF, ID);
                EXPECT_EQ(has(*w, 5), !erase);
            }
            std::filesystem::remove(companion);
            auto r = reader();
            EXPECT_EQ(has(*r, 5), !erase);
            if (!erase) {
                EXPECT_EQ(read(*r, 5), EDGE_DEF);
            }
            EXPECT_EQ(internalIdOf(5, others + 2), erase ? 0u : 2u);
            EXPECT_NO_THROW(r->analyseIndex());
        }
    }
}

TEST_F(LocalIndexTest, LocalLengthReplacesItsErrorsAfterADiagnosticLine) {
    auto w = writer();
    w->setLocalDef(1000, EDGE_DEF, ID);
    // The header now names document 999; this object still maps 1000 to it.
    testkit::patchFileBytes(path, rawEntry(readFileBytes(path), 1).first + 4, {231});
    uint32_t count = 0;
    testing::internal::CaptureStderr();
    const std::string message = messageOf([&] { w->getLocalLength(1000, count); });
    const std::string diagnostic = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "Tulm Localindex error: " + path);
    const std::string detail = "TulmLocalIndex::getLocalIndex C : " + path;
    EXPECT_EQ(diagnostic, "EXCEPTION :" + detail + " InvalidFileException: " + detail + "\n");
}

TEST_F(LocalIndexTest, WhatTheFormatCannotHoldIsRefusedBeforeAnyWrite) {
    auto w = writer();
    w->setLocalDef(1000, EDGE_DEF, ID);
    const Bytes before = readFileBytes(path);
    std::vector<Loc> tooMany(256, Loc(1, 1));
    struct Case { LocalDef def; const char* detail; };
    const std::vector<Case> cases = {
        {{term(1, 1, tooMany)}, "TulmLocalIndex::setLocalDef more than 255 localisations "},
        {{term(1, 1, {{1, 1}}), term(2, 1, {{5, 256}})}, "TulmLocalIndex::setLocalDef length above 255 "},
    };
    for (const Case& c : cases) {
        for (uint32_t ident : {1000u, 5u}) {  // a known and a new document
            EXPECT_EQ(messageOf([&] { w->setLocalDef(ident, c.def, ID); }),
                      "Tulm Localindex error: " + std::string(c.detail) + path);
        }
    }
    EXPECT_EQ(readFileBytes(path), before);
    EXPECT_EQ(read(*w, 1000), EDGE_DEF);
    // No internal identifier was spent on the refused new document.
    w->setLocalDef(5, EDGE_DEF, ID);
    EXPECT_EQ(internalIdOf(5), 2u);
}

// Full terms: term step 0 (1 byte), cg, count 255, then 255 places of 6 bytes
// (5-byte position steps of +-2^30 and the length): 1,533 bytes. With the
// 11-byte header, 10,944 full terms and a last term of 52 bytes (a 2-byte
// term step, cg, count, 8 places) make 16,777,215 bytes, the largest
// definition the format records; a 3-byte last step makes it one too many.
LocalDef definitionOfSize(bool oneByteTooLarge) {
    LocalDef def;
    bool high = false;
    auto places = [&](Term& t, int n) {
        for (int i = 0; i < n; ++i, high = !high) t.localisation.emplace_back(high ? 0 : 1u << 30, 1);
    };
    for (int i = 0; i < 10944; ++i) places(def.emplace_back(0, 1), 255);
    places(def.emplace_back(oneByteTooLarge ? 8192 : 64, 2), 8);
    return def;
}

TEST_F(LocalIndexTest, DefinitionsUpToTheLargestRecordableSizeAreStored) {
    auto w = writer();
    const LocalDef largest = definitionOfSize(false);
    w->setLocalDef(1, largest, ID);
    EXPECT_EQ(rawEntry(readFileBytes(path), 1).second, 16777215u);
    EXPECT_EQ(read(*reader(), 1), largest);

    const Bytes before = readFileBytes(path);
    EXPECT_EQ(messageOf([&] { w->setLocalDef(2, definitionOfSize(true), ID); }),
              "Tulm Localindex error: TulmLocalIndex::setLocalDef definition too large " + path);
    EXPECT_EQ(readFileBytes(path), before);
    EXPECT_EQ(w->getDocCount(), 1u);
}

TEST_F(LocalIndexTest, TenThousandTermsRoundTrip) {
    std::mt19937 random(11);
    LocalDef def;
    for (int i = 0; i < 10000; ++i) {
        Term& t = def.emplace_back(random(), uint8_t(random()));
        for (uint32_t n = random() % 4; n > 0; --n) t.localisation.emplace_back(random(), random() % 256);
    }
    writer()->setLocalDef(UINT32_MAX, def, ID);
    auto r = reader();
    EXPECT_EQ(read(*r, UINT32_MAX), def);
    uint32_t count = 0;
    EXPECT_TRUE(r->getLocalLength(UINT32_MAX, count));
    EXPECT_EQ(count, 10000u);
}

// A write that fails half-way after an entries block was appended: the file
// may not grow beyond 5 bytes past the new block, so the new definition is
// cut short. The trailer must come back with the last internal identifier
// and the count that the definitions on disk hold, and the object must hand
// the same internal identifier out again.
TEST_F(LocalIndexTest, FailedUpdateKeepsTheTrailerAndTheTranslationSound) {
    writer(2)->setLocalDef(1000, EDGE_DEF, ID);  // entries 0 and 1; internal 1 used
    const auto size = readFileBytes(path).size();
    const int status = runInChild([&] {
        auto w = writer(2);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t unlimited = limit.rlim_cur;
        limit.rlim_cur = size + 9 + 2 * 8 + 5;
        setrlimit(RLIMIT_FSIZE, &limit);
        bool failed = false;
        try {
            w->setLocalDef(5, EDGE_DEF, ID);
        } catch (const WriteFileException&) {
            failed = true;
        }
        if (!failed) _exit(3);
        if (rawSpecifics(path) != std::make_pair(1u, 1u) || w->getDocCount() != 1) _exit(4);
        if (has(*w, 5)) _exit(5);
        limit.rlim_cur = unlimited;
        setrlimit(RLIMIT_FSIZE, &limit);
        w->setLocalDef(5, EDGE_DEF, ID);
        if (!has(*w, 5) || w->getDocCount() != 2) _exit(6);
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(internalIdOf(5), 2u);
    auto w = writer(2);  // a writer's opening also checks that no areas overlap
    EXPECT_EQ(w->getDocCount(), 2u);
    EXPECT_EQ(read(*w, 1000), EDGE_DEF);
    EXPECT_EQ(read(*w, 5), EDGE_DEF);
}

// In the child an interrupt is already held when setLocalDef begins: its own
// protected update must complete the write, then end the process with 2.
TEST_F(LocalIndexTest, InterruptDuringAnUpdateEndsTheProcessAfterTheWrite) {
    const LocalDef one = {term(1, 1, {{1, 1}})};
    LocalDef big;
    for (uint32_t i = 0; i < 5000; ++i) big.push_back(term(i * 7919, 1, {{i * 104729, 3}, {i, 4}}));
    struct Case { const char* name; uint32_t ident; LocalDef def; uint32_t count; };
    const std::vector<Case> cases = {
        {"new document in a new block", 3000, big, 3},
        {"rewrite that moves", 2000, big, 2},
        {"erasure", 1000, {}, 1},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        {
            auto w = writer(3);  // entries 0 to 2: internal 1 and 2
            w->setLocalDef(1000, one, ID);
            w->setLocalDef(2000, EDGE_DEF, ID);
        }
        const int status = runInChild([&] {
            auto w = writer(3);
            TulmFile::beginProtectedUpdate();
            std::raise(SIGINT);
            w->setLocalDef(c.ident, c.def, Id(3, 3));
        });
        EXPECT_EQ(status, 2) << c.name;
        auto w = writer(3);  // a writer's opening also checks that no areas overlap
        LocalDef back;
        EXPECT_EQ(w->getLocalIndex(c.ident, back), !c.def.empty()) << c.name;
        EXPECT_EQ(back, c.def) << c.name;
        if (c.ident != 1000) {
            EXPECT_EQ(read(*w, 1000), one) << c.name;
        }
        if (c.ident != 2000) {
            EXPECT_EQ(read(*w, 2000), EDGE_DEF) << c.name;
        }
        EXPECT_EQ(w->getDocCount(), c.count) << c.name;
        Id stored;
        w->getFileIdentification(stored);
        EXPECT_EQ(stored, Id(3, 3)) << c.name;
    }
}

}  // namespace
