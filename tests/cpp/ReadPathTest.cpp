// The large-read paths give what record-by-record reading gives: opening a
// local index reads its entries and definition heads in bulk (in file order,
// neighbours together), and the in-memory lexicon scans its file in chunks.
// Results, and the errors of damaged files, are those of the one-by-one
// reading (which small ranges still use, so both are compared here).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "TestSupport.h"
#include "core/FileException.h"
#include "documents/TulmLocalIndex.h"
#include "documents/TulmLocalIndexCompanion.h"
#include "lexicon/TulmLexicon.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::messageOf;
using quorvel::tulmex::testkit::patchFileBytes;
using quorvel::tulmex::testkit::readFileBytes;
using quorvel::tulmex::testkit::TempDir;
using quorvel::tulmex::testkit::writeFileBytes;

namespace {

using Bytes = std::vector<uint8_t>;
using Id = TulmPadFile::Identification;
using Term = TulmLocalIndex::Term;
using LocalDef = std::vector<Term>;

const Id ID{3, 4};

LocalDef documentOf(uint32_t seed, uint32_t terms) {
    LocalDef def;
    for (uint32_t t = 0; t < terms; ++t) {
        Term term(seed * 31 + t * 7, static_cast<uint8_t>(t % 3));
        term.localisation.emplace_back(t * 2, 1 + (seed + t) % 9);
        def.push_back(term);
    }
    return def;
}

int64_t bigEndian5(const Bytes& f, size_t at) {
    int64_t v = 0;
    for (size_t i = 0; i < 5; ++i) v = v << 8 | f.at(at + i);
    return v;
}

// File offset of the entry of internal identifier `ident`, found by walking
// the block chain in the raw bytes.
size_t entryOf(const Bytes& f, uint32_t ident) {
    size_t header = 4;
    uint32_t first = 0;
    for (;;) {
        const uint32_t count = f.at(header + 6) | f.at(header + 7) << 8 | f.at(header + 8) << 16;
        if (ident < first + count) return header + 9 + size_t(ident - first) * 8;
        first += count;
        header = static_cast<size_t>(bigEndian5(f, header + 1));
        if (header == 0) throw std::runtime_error("no entry");
    }
}

int64_t areaOf(const Bytes& f, uint32_t ident) { return bigEndian5(f, entryOf(f, ident)); }

class BulkOpeningTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string base = dir.path("docs");
    std::string path = base + TulmLocalIndex::EXTENSION;

    // `count` documents with shuffled external identifiers; the document of
    // internal identifier 3 is then rewritten larger, so that it moves to the
    // end of the file and the heads are no longer in identifier order. These
    // tests are about the scan of an opening, which a companion that matches
    // makes needless (LocalIndexCompanionTest): the index goes without one.
    std::vector<uint32_t> build(uint32_t count) {
        std::filesystem::remove(path);
        std::vector<uint32_t> externals;
        for (uint32_t i = 0; i < count; ++i) externals.push_back(5000 + 13 * i);
        std::shuffle(externals.begin(), externals.end(), std::mt19937(7));
        {
            TulmLocalIndex w(base, true, ID, 64);
            for (uint32_t ext : externals) w.setLocalDef(ext, documentOf(ext, 3 + ext % 11), ID);
            if (count >= 3) w.setLocalDef(externals[2], documentOf(externals[2], 40), ID);
        }
        std::filesystem::remove(base + TulmLocalIndexCompanion::EXTENSION);
        return externals;
    }

    std::string openingMessage() {
        return messageOf([&] { TulmLocalIndex reader(base, false, ID, 0); });
    }
};

TEST_F(BulkOpeningTest, SameDocumentsAsWritten) {
    const std::vector<uint32_t> externals = build(150);  // three blocks of 64
    TulmLocalIndex reader(base, false, ID, 0);
    for (uint32_t k = 0; k < externals.size(); ++k) {
        LocalDef def;
        ASSERT_TRUE(reader.getLocalIndex(externals[k], def));
        EXPECT_EQ(def, documentOf(externals[k], k == 2 ? 40 : 3 + externals[k] % 11));
    }
    LocalDef none;
    EXPECT_FALSE(reader.getLocalIndex(4999, none));
    // A writer reopening goes on from the highest internal identifier.
    TulmLocalIndex w(base, true, ID, 64);
    w.setLocalDef(1, documentOf(1, 2), ID);
    EXPECT_EQ(w.getDocCount(), 151u);
}

// Each damage on a large index (bulk scan) gives the message that the same
// damage gives on a small one (scanned one by one).
TEST_F(BulkOpeningTest, DamagedHeadsAreReportedAsOneByOne) {
    struct Case { uint32_t internalId; size_t at; uint8_t value; };
    const Case cases[] = {
        {1, 0, 18}, {3, 0, 18}, {1, 1, 99}, {3, 1, 99},
    };
    for (const Case& c : cases) {
        std::string messages[2];
        for (int large = 0; large < 2; ++large) {
            build(large ? 150 : 5);
            const Bytes f = readFileBytes(path);
            patchFileBytes(path, areaOf(f, c.internalId) + int64_t(c.at), {c.value});
            messages[large] = openingMessage();
        }
        EXPECT_EQ(messages[1], messages[0]);
        EXPECT_NE(messages[1].find("TulmLocalIndex::fillDocIdTradExtInt"), std::string::npos) << messages[1];
    }
}

// The lowest damaged internal identifier is the one reported, whatever the
// order of the heads in the file (document 3 lies at the end of the file).
TEST_F(BulkOpeningTest, LowestDamagedIdentifierIsReported) {
    build(150);
    const Bytes f = readFileBytes(path);
    patchFileBytes(path, areaOf(f, 3), {18});      // flag: A
    patchFileBytes(path, areaOf(f, 40) + 1, {99});  // internal identifier: B
    EXPECT_EQ(openingMessage(), "Tulm Localindex error: TulmLocalIndex::fillDocIdTradExtInt A : " + path);
}

// An entry pointing past the end of the file fails as the one-by-one read of
// its head does.
TEST_F(BulkOpeningTest, EntryPastTheEndFailsAsOneByOne) {
    std::string messages[2];
    for (int large = 0; large < 2; ++large) {
        build(large ? 150 : 5);
        const int64_t size = static_cast<int64_t>(std::filesystem::file_size(path));
        const size_t entry = entryOf(readFileBytes(path), 2);
        patchFileBytes(path, entry, {0, 0, uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
        messages[large] = openingMessage();
    }
    EXPECT_EQ(messages[1], messages[0]);
    EXPECT_NE(messages[1], "(no exception)");
}

// Two internal identifiers naming one document: the higher one wins.
TEST_F(BulkOpeningTest, LaterInternalIdentifierOfADocumentWins) {
    const std::vector<uint32_t> externals = build(150);
    Bytes f = readFileBytes(path);
    // Give the head of internal identifier 90 the external identifier of 20.
    const uint32_t ext = externals[19];
    patchFileBytes(path, areaOf(f, 90) + 4, {uint8_t(ext), uint8_t(ext >> 8), uint8_t(ext >> 16), uint8_t(ext >> 24)});
    TulmLocalIndex reader(base, false, ID, 0);
    LocalDef def;
    // The definition of 90 now names `ext` in its head: it is the one read.
    ASSERT_TRUE(reader.getLocalIndex(ext, def));
    EXPECT_EQ(def, documentOf(externals[89], 3 + externals[89] % 11));
}

// A reader that misses a document scans what was added since it opened, in
// bulk when that is many documents, into its non-empty map.
TEST_F(BulkOpeningTest, RefreshOfManyNewDocuments) {
    build(20);
    TulmLocalIndex reader(base, false, ID, 0);
    {
        TulmLocalIndex w(base, true, ID, 64);
        for (uint32_t ext = 1; ext <= 100; ++ext) w.setLocalDef(ext, documentOf(ext, 4), ID);
    }
    for (uint32_t ext = 1; ext <= 100; ++ext) {
        LocalDef def;
        ASSERT_TRUE(reader.getLocalIndex(ext, def)) << ext;
        EXPECT_EQ(def, documentOf(ext, 4));
    }
}

// ---------------------------------------------------------------- lexicon scan

class ChunkedScanTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string name = dir.path("words.lex");

    // Enough words for a file of several 64 KiB chunks, so that records
    // straddle the ends of chunks.
    std::vector<std::vector<std::string>> fill() {
        std::vector<std::vector<std::string>> lists;
        TulmLexicon writer(name, true);
        for (uint32_t i = 0; i < 12000; ++i) {
            std::vector<std::string> words{"w" + std::to_string(i * 7919 % 100003) + std::string(i % 13, 'x')};
            if (i % 5 == 0) words.push_back("w" + std::to_string(i / 5));
            writer.addWord(words);
            lists.push_back(words);
        }
        return lists;
    }
};

TEST_F(ChunkedScanTest, ReaderOfALargeFileFindsEveryWord) {
    const auto lists = fill();
    ASSERT_GT(std::filesystem::file_size(name), 3u * TulmLexiconFile::SCAN_CHUNK);
    TulmLexicon writer(name, true);
    TulmLexicon reader(name, false);
    EXPECT_EQ(reader.getIdentification(), writer.getIdentification());
    for (const auto& words : lists) ASSERT_EQ(reader.getId(words), writer.getId(words));
    EXPECT_TRUE(reader.integrityAndCounts().is_ok);
}

// A half-written last record, cut at every byte around the end of the first
// chunk, fails at the end of the file; completed, the file opens again.
TEST_F(ChunkedScanTest, HalfWrittenRecordAcrossAChunkEnd) {
    fill();
    const Bytes complete = readFileBytes(name);
    const size_t chunk = TulmLexiconFile::SCAN_CHUNK;
    for (size_t cut = chunk - 3; cut <= chunk + 3; ++cut) {
        writeFileBytes(name, Bytes(complete.begin(), complete.begin() + int64_t(cut)));
        EXPECT_THROW(TulmLexicon(name, false), TulmLexiconException) << cut;
    }
    writeFileBytes(name, complete);
    TulmLexicon reader(name, false);
    EXPECT_TRUE(reader.integrityAndCounts().is_ok);
}

}  // namespace
