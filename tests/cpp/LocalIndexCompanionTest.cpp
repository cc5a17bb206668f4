// The companion of a local index: taken up when it describes the index, so
// that opening reads no document head; ignored, and written anew by the next
// writer, when it does not (missing, left behind by a writer that did not
// keep it, from another index, truncated, damaged); followed by readers while
// a writer adds, rewrites and erases; and invisible in every result and in
// the bytes of the index.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>

#include "TestSupport.h"
#include "documents/TulmLocalIndex.h"
#include "documents/TulmLocalIndexCompanion.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::messageOf;
using quorvel::tulmex::testkit::patchFileBytes;
using quorvel::tulmex::testkit::rawEntry;
using quorvel::tulmex::testkit::readFileBytes;
using quorvel::tulmex::testkit::TempDir;
using quorvel::tulmex::testkit::writeFileBytes;

namespace {

using Bytes = std::vector<uint8_t>;
using Id = TulmPadFile::Identification;
using Term = TulmLocalIndex::Term;
using LocalDef = std::vector<Term>;
using Contents = std::map<uint32_t, std::optional<LocalDef>>;

const Id ID{12, 345};

// A document whose size depends on `size` only, whatever its identifier.
LocalDef documentOf(uint32_t seed, uint32_t size) {
    LocalDef def;
    for (uint32_t t = 0; t < size; ++t) def.emplace_back(seed * 31 + t, uint8_t(t % 3)).localisation.emplace_back(t, 2);
    return def;
}

std::string indexOf(const std::string& b) { return b + TulmLocalIndex::EXTENSION; }
std::string companionOf(const std::string& b) { return b + TulmLocalIndexCompanion::EXTENSION; }

// Writes `count` documents 1000 + 7k (shuffled), rewrites every fifth one
// larger and erases every ninth, in one writer session; returns what each
// document then holds. `shift` moves every external identifier: the same
// index but for the identifiers in the heads.
Contents build(const std::string& b, uint32_t count, uint32_t shift = 0) {
    std::vector<uint32_t> externals;
    for (uint32_t k = 0; k < count; ++k) externals.push_back(1000 + 7 * k + shift);
    std::shuffle(externals.begin(), externals.end(), std::mt19937(11));
    Contents contents;
    TulmLocalIndex w(b, true, ID, 64);
    for (uint32_t k = 0; k < count; ++k) {
        const LocalDef def = documentOf(k, 2 + k % 5);
        w.setLocalDef(externals[k], def, ID);
        contents[externals[k]] = def;
    }
    for (uint32_t k = 0; k < count; k += 5) {
        const LocalDef def = documentOf(k + 1, 30);
        w.setLocalDef(externals[k], def, ID);
        contents[externals[k]] = def;
    }
    for (uint32_t k = 3; k < count; k += 9) {
        w.setLocalDef(externals[k], {}, ID);
        contents[externals[k]] = std::nullopt;
    }
    contents[77] = std::nullopt;  // never stored
    return contents;
}

// What `index` reads for every document of `expected`.
Contents readAll(TulmLocalIndex& index, const Contents& expected) {
    Contents found;
    for (const auto& entry : expected) {
        LocalDef def;
        found[entry.first] = index.getLocalIndex(entry.first, def) ? std::optional(def) : std::nullopt;
    }
    return found;
}

class LocalIndexCompanionTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string base = dir.path("docs");
};

// Opening with a matching companion reads no document head: a damaged head
// goes unnoticed until that document is read, and is then reported as the
// opening scan reports it, which without the companion fails at once. A
// document the companion does not hold is not taken on its word: looking it
// up reads every head, and meets the damage too.
TEST_F(LocalIndexCompanionTest, UsedWhenItMatches) {
    const Contents contents = build(base, 300);
    const Bytes f = readFileBytes(indexOf(base));
    const auto [area, size] = rawEntry(f, 150);
    ASSERT_NE(area, 0);
    const uint32_t damaged = f[area + 4] | f[area + 5] << 8 | f[area + 6] << 16 | uint32_t(f[area + 7]) << 24;
    patchFileBytes(indexOf(base), area, {18});  // the flag of internal identifier 150

    TulmLocalIndex reader(base, false, ID, 0);
    EXPECT_TRUE(reader.analyseCompanion().in_use);
    Contents others;
    for (const auto& [ext, def] : contents)
        if (def && ext != damaged) others[ext] = def;
    EXPECT_EQ(readAll(reader, others), others);
    const std::string expected = "Tulm Localindex error: TulmLocalIndex::fillDocIdTradExtInt A : " + indexOf(base);
    LocalDef def;
    EXPECT_EQ(messageOf([&] { reader.getLocalIndex(damaged, def); }), expected);
    EXPECT_EQ(messageOf([&] { reader.getLocalIndex(77, def); }), expected);
    EXPECT_EQ(readAll(reader, others), others);  // the reader stays usable

    std::filesystem::remove(companionOf(base));
    EXPECT_EQ(messageOf([&] { TulmLocalIndex again(base, false, ID, 0); }), expected);
}

// An index of 1,503 documents whose companion holds pairs, then changes.
Contents makeIndex(const std::string& b, uint32_t shift) {
    Contents contents = build(b, 1500, shift);  // the writer rewrites the companion when it closes
    TulmLocalIndex w(b, true, ID, 64);
    for (uint32_t ext : {1u, 2u, 3u}) {
        w.setLocalDef(ext, documentOf(ext, 4), ID);
        contents[ext] = documentOf(ext, 4);
    }
    return contents;
}

// Each spoiled companion: a reader gets every document right without it and
// leaves it as it is; the next writer writes it anew, and readers use it.
TEST_F(LocalIndexCompanionTest, IgnoredAndRebuiltWhenItDoesNotMatch) {
    struct Case {
        const char* what;
        const char* problem;
        // Given the index's base name; may change the index, and what it holds.
        std::function<void(const std::string&, Contents&)> spoil;
    };
    const std::vector<Case> cases = {
        {"missing", "missing", [](const std::string& b, Contents&) { std::filesystem::remove(companionOf(b)); }},
        {"left behind by a writer that did not keep it", "written for another state of the index",
         [](const std::string& b, Contents& contents) {
             const Bytes before = readFileBytes(companionOf(b));
             {
                 TulmLocalIndex w(b, true, ID, 64);
                 w.setLocalDef(5, documentOf(5, 3), ID);
                 w.setLocalDef(1000, {}, ID);
             }
             contents[5] = documentOf(5, 3);
             contents[1000] = std::nullopt;
             writeFileBytes(companionOf(b), before);
         }},
        {"from another index of the same shape", "has another head in the index",
         [](const std::string& b, Contents&) {
             const std::string other = b + "-other";
             makeIndex(other, 1);  // every document under another identifier
             std::filesystem::copy_file(companionOf(other), companionOf(b),
                                        std::filesystem::copy_options::overwrite_existing);
         }},
        {"truncated in its header", "truncated header",
         [](const std::string& b, Contents&) { std::filesystem::resize_file(companionOf(b), 20); }},
        {"truncated in its pairs", "truncated pairs",
         [](const std::string& b, Contents&) {
             std::filesystem::resize_file(companionOf(b), TulmLocalIndexCompanion::HEADER_SIZE + 12);
         }},
        {"truncated in its last change", "written for another state of the index",
         [](const std::string& b, Contents&) {
             std::filesystem::resize_file(companionOf(b), std::filesystem::file_size(companionOf(b)) - 5);
         }},
        {"with a damaged change", "damaged change",
         [](const std::string& b, Contents&) {
             const auto size = int64_t(std::filesystem::file_size(companionOf(b)));
             patchFileBytes(companionOf(b), size - 2 * TulmLocalIndexCompanion::CHANGE_SIZE, {0});
         }},
        {"not a companion", "not a companion file",
         [](const std::string& b, Contents&) { writeFileBytes(companionOf(b), Bytes(40, 7)); }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(dir.path(std::to_string(i)));
        const std::string b = dir.path(std::to_string(i) + "/docs");
        Contents contents = makeIndex(b, 0);
        ASSERT_GT(TulmLocalIndex(b, false, ID, 0).analyseCompanion().pairs_count, 1000u);
        c.spoil(b, contents);
        const bool present = std::filesystem::exists(companionOf(b));
        const Bytes spoiled = present ? readFileBytes(companionOf(b)) : Bytes();
        const Bytes index = readFileBytes(indexOf(b));
        {
            TulmLocalIndex reader(b, false, ID, 0);
            const TulmLocalIndex::CompanionStats stats = reader.analyseCompanion();
            EXPECT_FALSE(stats.in_use);
            EXPECT_FALSE(stats.matches);
            EXPECT_EQ(stats.present, present);
            EXPECT_NE(stats.problem.find(c.problem), std::string::npos) << stats.problem;
            EXPECT_EQ(readAll(reader, contents), contents);
        }
        EXPECT_EQ(present ? readFileBytes(companionOf(b)) : Bytes(), spoiled);  // readers write nothing
        {
            TulmLocalIndex w(b, true, ID, 64);
            EXPECT_TRUE(w.analyseCompanion().matches);
        }
        EXPECT_EQ(readFileBytes(indexOf(b)), index);  // nor does a writer to the index, by opening
        TulmLocalIndex reader(b, false, ID, 0);
        const TulmLocalIndex::CompanionStats stats = reader.analyseCompanion();
        EXPECT_TRUE(stats.in_use);
        EXPECT_TRUE(stats.matches);
        EXPECT_EQ(stats.problem, "");
        EXPECT_EQ(readAll(reader, contents), contents);
    }
}

// A reader opened with the companion finds what a writer adds, rewrites,
// erases and stores again after it opened, also once the writer has
// rewritten the companion (a new file under the same name).
TEST_F(LocalIndexCompanionTest, ReaderFollowsAWriter) {
    Contents contents = build(base, 50);
    TulmLocalIndex reader(base, false, ID, 0);
    ASSERT_TRUE(reader.analyseCompanion().in_use);
    TulmLocalIndex w(base, true, ID, 64);
    auto store = [&](uint32_t ext, const LocalDef& def) {
        w.setLocalDef(ext, def, ID);
        contents[ext] = def.empty() ? std::nullopt : std::optional(def);
    };
    store(7, documentOf(7, 3));                 // new
    EXPECT_EQ(readAll(reader, contents), contents);
    store(1000, documentOf(8, 40));             // rewritten, moved
    store(1007, {});                            // erased
    EXPECT_EQ(readAll(reader, contents), contents);
    store(1007, documentOf(9, 2));              // stored again, new internal identifier
    store(1014, {});
    EXPECT_EQ(readAll(reader, contents), contents);
    for (uint32_t ext = 100000; ext < 100000 + TulmLocalIndexCompanion::REWRITE_MINIMUM + 10; ++ext)
        store(ext, documentOf(ext, 1));
    store(1014, documentOf(10, 2));
    EXPECT_EQ(readAll(reader, contents), contents);
    LocalDef def;
    EXPECT_TRUE(reader.getLocalIndex(100000 + TulmLocalIndexCompanion::REWRITE_MINIMUM + 9, def));
    EXPECT_TRUE(reader.analyseCompanion().in_use);
    EXPECT_LT(reader.analyseCompanion().changes_count, 100u);  // the writer rewrote it
}

// The same writer sessions (additions, rewrites, erasures of the top
// documents, reopening) give the same index bytes and the same reads whether
// every opening finds the companion or none.
TEST_F(LocalIndexCompanionTest, SameResultsAndBytesWithAndWithoutIt) {
    const std::string bare = dir.path("bare");
    Contents contents;
    auto session = [&](const std::function<void(TulmLocalIndex&, Contents&)>& body) {
        Contents expected = contents;
        for (const std::string& b : {base, bare}) {
            if (b == bare) std::filesystem::remove(companionOf(b));
            expected = contents;
            TulmLocalIndex w(b, true, ID, 16);
            body(w, expected);
            EXPECT_EQ(readAll(w, expected), expected);
        }
        contents = expected;
        EXPECT_EQ(readFileBytes(indexOf(base)), readFileBytes(indexOf(bare)));
        for (const std::string& b : {base, bare}) {
            if (b == bare) std::filesystem::remove(companionOf(b));
            TulmLocalIndex reader(b, false, ID, 0);
            EXPECT_EQ(reader.analyseCompanion().in_use, b == base);
            EXPECT_EQ(readAll(reader, contents), contents);
        }
    };
    auto put = [](TulmLocalIndex& w, Contents& c, uint32_t ext, const LocalDef& def) {
        w.setLocalDef(ext, def, ID);
        c[ext] = def.empty() ? std::nullopt : std::optional(def);
    };
    session([&](TulmLocalIndex& w, Contents& c) {
        for (uint32_t ext = 40; ext > 0; --ext) put(w, c, ext * 3, documentOf(ext, 1 + ext % 4));
    });
    session([&](TulmLocalIndex& w, Contents& c) {
        put(w, c, 3, {});    // internal identifier 40, the top one
        put(w, c, 6, {});    // 39
        put(w, c, 60, documentOf(1, 25));
    });
    session([&](TulmLocalIndex& w, Contents& c) {
        put(w, c, 500, documentOf(2, 3));  // takes 39 again, as the scan of an opening leaves it
        put(w, c, 501, documentOf(3, 3));
        put(w, c, 501, {});
    });
    session([&](TulmLocalIndex& w, Contents& c) { put(w, c, 9, documentOf(4, 2)); });
}

// A companion that passes the opening's checks yet names, for a document, an
// internal identifier whose head names another: the writer checks that head
// before writing there, and stores the document as a new one instead of
// overwriting the other.
TEST_F(LocalIndexCompanionTest, WriterChecksTheHeadBeforeWritingOverIt) {
    const std::string other = dir.path("other");
    for (const std::string& b : {base, other}) {
        TulmLocalIndex w(b, true, ID, 64);
        for (uint32_t ext : {10u, b == base ? 20u : 25u, 30u}) w.setLocalDef(ext, documentOf(1, 3), ID);
    }
    std::filesystem::copy_file(companionOf(other), companionOf(base), std::filesystem::copy_options::overwrite_existing);
    TulmLocalIndex w(base, true, ID, 64);
    ASSERT_TRUE(w.analyseCompanion().in_use);
    w.setLocalDef(25, documentOf(2, 5), ID);
    LocalDef def;
    ASSERT_TRUE(w.getLocalIndex(20, def));
    EXPECT_EQ(def, documentOf(1, 3));
    ASSERT_TRUE(w.getLocalIndex(25, def));
    EXPECT_EQ(def, documentOf(2, 5));
    EXPECT_EQ(w.getDocCount(), 4u);
    EXPECT_TRUE(w.analyseCompanion().matches);  // written anew from the heads
}

}  // namespace

namespace {

// The internal identifiers whose entry holds a definition.
size_t definitionsIn(const std::string& b) {
    const Bytes f = readFileBytes(indexOf(b));
    size_t count = 0;
    for (uint32_t internal = 1;; ++internal) {
        try {
            count += rawEntry(f, internal).first != 0;
        } catch (const std::runtime_error&) {
            return count;
        }
    }
}

// The documents of `expected` that `index` reads otherwise.
std::vector<uint32_t> misread(TulmLocalIndex& index, const Contents& expected) {
    std::vector<uint32_t> wrong;
    for (const auto& [ext, def] : readAll(index, expected))
        if (def != expected.at(ext)) wrong.push_back(ext);
    return wrong;
}

void flipBit(const std::string& path, int64_t offset, int bit) {
    const Bytes f = readFileBytes(path);
    patchFileBytes(path, offset, {uint8_t(f[size_t(offset)] ^ (1u << bit))});
}

// 199 documents 1 to 199 written by one writer: a companion of no pair and
// 199 changes, the 145th (document 145) from byte 4,202 on. One bit of its
// external identifier flipped names another document with 145's internal
// identifier, and the stamp still matches: document 145 was then missing from
// the reader's lookups, and a writer storing it again made it a second
// definition.
TEST_F(LocalIndexCompanionTest, ADocumentHiddenByADamagedCompanionIsFoundAndNotStoredTwice) {
    {
        TulmLocalIndex w(base, true, ID, 64);
        for (uint32_t ext = 1; ext <= 199; ++ext) w.setLocalDef(ext, documentOf(ext, 3), ID);
    }
    const int64_t change = TulmLocalIndexCompanion::HEADER_SIZE + 144 * TulmLocalIndexCompanion::CHANGE_SIZE;
    ASSERT_EQ(change + 6, 4208);
    ASSERT_EQ(readFileBytes(companionOf(base))[change + 4], 145);  // the change of document 145
    flipBit(companionOf(base), 4208, 3);

    {
        TulmLocalIndex reader(base, false, ID, 0);
        const TulmLocalIndex::CompanionStats stats = reader.analyseCompanion();
        EXPECT_FALSE(stats.matches);
        EXPECT_EQ(stats.problem, "document 145 of the index is missing from it");
        LocalDef def;
        ASSERT_TRUE(reader.getLocalIndex(145, def));
        EXPECT_EQ(def, documentOf(145, 3));
        EXPECT_FALSE(reader.getLocalIndex(145 + (8 << 16), def));  // the name the damage gave it
    }
    {
        TulmLocalIndex w(base, true, ID, 64);
        w.setLocalDef(145, documentOf(1, 6), ID);
        EXPECT_EQ(w.getDocCount(), 199u);
        EXPECT_TRUE(w.analyseCompanion().matches);  // written anew from the heads
    }
    EXPECT_EQ(definitionsIn(base), 199u);
    TulmLocalIndex reader(base, false, ID, 0);
    LocalDef def;
    ASSERT_TRUE(reader.getLocalIndex(145, def));
    EXPECT_EQ(def, documentOf(1, 6));
}

// A small index whose companion holds pairs and changes (additions, a
// rewrite, erasures), damaged by one flipped bit at every byte: every lookup
// of a reader, and of a writer that stores a document again, gives what it
// gives on the sound companion, and the writer leaves one definition per
// document.
TEST_F(LocalIndexCompanionTest, EveryLookupSurvivesAFlippedBitOfTheCompanion) {
    Contents contents;
    {
        TulmLocalIndex w(base, true, ID, 64);
        for (uint32_t ext = 10; ext < 30; ++ext) {
            w.setLocalDef(ext * 3, documentOf(ext, 2 + ext % 3), ID);
            contents[ext * 3] = documentOf(ext, 2 + ext % 3);
        }
    }
    std::filesystem::remove(companionOf(base));  // the next writer writes it as pairs
    {
        TulmLocalIndex w(base, true, ID, 64);
        auto put = [&](uint32_t ext, const LocalDef& def) {
            w.setLocalDef(ext, def, ID);
            contents[ext] = def.empty() ? std::nullopt : std::optional(def);
        };
        put(5, documentOf(5, 2));
        put(200, documentOf(6, 3));
        put(45, documentOf(7, 9));  // rewritten larger
        put(60, {});
        put(81, {});
        put(7, documentOf(8, 2));
    }
    contents[77] = std::nullopt;  // never stored
    const Bytes index = readFileBytes(indexOf(base));
    const Bytes companion = readFileBytes(companionOf(base));
    {
        const TulmLocalIndex::CompanionStats stats = TulmLocalIndex(base, false, ID, 0).analyseCompanion();
        ASSERT_TRUE(stats.in_use);
        ASSERT_EQ(stats.pairs_count, 20u);
        ASSERT_EQ(stats.changes_count, 6u);
    }
    std::vector<uint32_t> present;
    for (const auto& [ext, def] : contents)
        if (def) present.push_back(ext);

    for (int64_t offset = 0; offset < int64_t(companion.size()); ++offset) {
        for (const int bit : {int(offset % 8), int(7 - offset % 8)}) {
            SCOPED_TRACE("bit " + std::to_string(bit) + " of byte " + std::to_string(offset));
            writeFileBytes(indexOf(base), index);
            writeFileBytes(companionOf(base), companion);
            flipBit(companionOf(base), offset, bit);
            {
                TulmLocalIndex reader(base, false, ID, 0);
                ASSERT_EQ(misread(reader, contents), std::vector<uint32_t>{});
            }
            Contents expected = contents;
            const uint32_t again = present[size_t(offset) % present.size()];
            {
                TulmLocalIndex w(base, true, ID, 64);
                w.setLocalDef(again, documentOf(again, 4), ID);
                expected[again] = documentOf(again, 4);
                ASSERT_EQ(misread(w, expected), std::vector<uint32_t>{});
                EXPECT_EQ(w.getDocCount(), present.size());
            }
            EXPECT_EQ(definitionsIn(base), present.size());
            TulmLocalIndex reader(base, false, ID, 0);
            ASSERT_EQ(misread(reader, expected), std::vector<uint32_t>{});
        }
    }
}

}  // namespace
