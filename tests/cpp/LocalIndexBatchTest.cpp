// Batches of the local index: the writes held in memory and written
// together give the index and its companion the bytes that one update at a
// time gives; a reader sees the documents of a batch once it is written; an
// abandoned batch leaves the files as its last write left them, and the
// writer goes on from there.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "TestSupport.h"
#include "documents/TulmLocalIndex.h"
#include "documents/TulmLocalIndexCompanion.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::readFileBytes;
using quorvel::tulmex::testkit::TempDir;

namespace {

using Id = TulmPadFile::Identification;
using Term = TulmLocalIndex::Term;
using LocalDef = std::vector<Term>;
using Contents = std::map<uint32_t, std::optional<LocalDef>>;

const Id ID{12, 345};

LocalDef documentOf(uint32_t seed, uint32_t size) {
    LocalDef def;
    for (uint32_t t = 0; t < size; ++t) def.emplace_back(seed * 31 + t, uint8_t(t % 3)).localisation.emplace_back(t, 2);
    return def;
}

std::string indexOf(const std::string& b) { return b + TulmLocalIndex::EXTENSION; }
std::string companionOf(const std::string& b) { return b + TulmLocalIndexCompanion::EXTENSION; }

// One update of the sequence below.
struct Update {
    uint32_t ident;
    LocalDef def;  // empty: erased
};

// 5,000 new documents (the companion is rewritten after its 4,097th change),
// then every seventh rewritten smaller (in place) and every eleventh larger
// (moved), every thirteenth erased, and some new ones again.
std::vector<Update> updates() {
    std::vector<Update> out;
    for (uint32_t k = 0; k < 5000; ++k) out.push_back({100 + 3 * k, documentOf(k, 2 + k % 6)});
    for (uint32_t k = 0; k < 5000; k += 7) out.push_back({100 + 3 * k, documentOf(k + 1, 1)});
    for (uint32_t k = 0; k < 5000; k += 11) out.push_back({100 + 3 * k, documentOf(k + 2, 40)});
    for (uint32_t k = 5; k < 5000; k += 13) out.push_back({100 + 3 * k, {}});
    for (uint32_t k = 0; k < 300; ++k) out.push_back({20000 + k, documentOf(k, 3)});
    return out;
}

Contents readAll(TulmLocalIndex& index, const Contents& expected) {
    Contents found;
    for (const auto& entry : expected) {
        LocalDef def;
        found[entry.first] = index.getLocalIndex(entry.first, def) ? std::optional(def) : std::nullopt;
    }
    return found;
}

class LocalIndexBatchTest : public ::testing::Test {
protected:
    TempDir dir;
};

}  // namespace

// Batches of every size (0: no batch; a batch written every n updates, or
// once at the end) leave the same bytes in the index and in the companion.
TEST_F(LocalIndexBatchTest, SameBytesAsOneUpdateAtATime) {
    const std::vector<Update> sequence = updates();
    std::map<size_t, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> files;
    for (const size_t every : {size_t(0), size_t(1), size_t(97), sequence.size()}) {
        const std::string base = dir.path("batch-" + std::to_string(every));
        {
            TulmLocalIndex writer(base, true, ID, 64);
            if (every != 0) writer.beginBatch();
            for (size_t i = 0; i < sequence.size(); ++i) {
                writer.setLocalDef(sequence[i].ident, sequence[i].def, ID);
                if (every != 0 && (i + 1) % every == 0) writer.commitBatch();
            }
            if (every != 0) writer.endBatch();
        }
        files[every] = {readFileBytes(indexOf(base)), readFileBytes(companionOf(base))};
    }
    for (const auto& [every, bytes] : files) {
        EXPECT_EQ(bytes.first, files[0].first) << "index, batch of " << every;
        EXPECT_EQ(bytes.second, files[0].second) << "companion, batch of " << every;
    }
    // The companion describes the index, and was rewritten on the way.
    const std::string base = dir.path("batch-" + std::to_string(sequence.size()));
    TulmLocalIndex reader(base, false, ID, 0);
    EXPECT_TRUE(reader.analyseCompanion().matches);
    EXPECT_GT(reader.analyseCompanion().pairs_count, 4096u);
}

// What a batch holds reaches a reader once it is written, the companion's
// changes with it; until then the reader sees the index as before.
TEST_F(LocalIndexBatchTest, AReaderSeesTheDocumentsOfABatchOnceWritten) {
    const std::string base = dir.path("docs");
    Contents before, after;
    TulmLocalIndex writer(base, true, ID, 64);
    for (uint32_t ext = 1; ext <= 10; ++ext) writer.setLocalDef(ext, *(before[ext] = documentOf(ext, 3)), ID);
    TulmLocalIndex reader(base, false, ID, 0);
    ASSERT_EQ(readAll(reader, before), before);

    writer.beginBatch();
    after = before;
    for (uint32_t ext = 11; ext <= 200; ++ext) writer.setLocalDef(ext, *(after[ext] = documentOf(ext, 4)), ID);
    writer.setLocalDef(2, {}, ID);
    after[2] = std::nullopt;
    for (uint32_t ext = 11; ext <= 200; ++ext) before[ext] = std::nullopt;
    EXPECT_EQ(readAll(reader, before), before);
    EXPECT_EQ(readAll(writer, after), after);  // the writer reads what it holds

    writer.commitBatch();
    EXPECT_EQ(readAll(reader, after), after);
    writer.endBatch();
    TulmLocalIndex opened(base, false, ID, 0);
    EXPECT_TRUE(opened.analyseCompanion().matches);
    EXPECT_TRUE(opened.analyseCompanion().in_use);
    EXPECT_EQ(readAll(opened, after), after);
}

// An abandoned batch: the files hold what its last write left (here what
// commitBatch wrote); the writer reads its documents from the file again and
// goes on, and every later opening agrees.
TEST_F(LocalIndexBatchTest, AnAbandonedBatchLeavesItsLastWrite) {
    const std::string base = dir.path("docs");
    Contents contents;
    {
        TulmLocalIndex writer(base, true, ID, 64);
        for (uint32_t ext = 1; ext <= 100; ++ext) writer.setLocalDef(ext, *(contents[ext] = documentOf(ext, 3)), ID);
        writer.beginBatch();
        for (uint32_t ext = 101; ext <= 150; ++ext) writer.setLocalDef(ext, *(contents[ext] = documentOf(ext, 2)), ID);
        writer.commitBatch();
        for (uint32_t ext = 151; ext <= 300; ++ext) writer.setLocalDef(ext, documentOf(ext, 5), ID);
        writer.setLocalDef(7, documentOf(99, 30), ID);
        writer.setLocalDef(8, {}, ID);
        writer.abandonBatch();
        for (uint32_t ext = 151; ext <= 300; ++ext) contents[ext] = std::nullopt;
        EXPECT_EQ(readAll(writer, contents), contents);
        EXPECT_EQ(writer.getDocCount(), 150u);

        writer.setLocalDef(400, *(contents[400] = documentOf(400, 6)), ID);
        writer.setLocalDef(9, *(contents[9] = documentOf(9, 12)), ID);
        writer.setLocalDef(10, {}, ID);
        contents[10] = std::nullopt;
        EXPECT_EQ(readAll(writer, contents), contents);
    }
    TulmLocalIndex reader(base, false, ID, 0);
    EXPECT_EQ(readAll(reader, contents), contents);
    EXPECT_EQ(reader.getDocCount(), 150u);
    EXPECT_NO_THROW(reader.analyseIndex());
    TulmLocalIndex writer(base, true, ID, 64);
    EXPECT_EQ(readAll(writer, contents), contents);
}
