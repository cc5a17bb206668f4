// Batches of the lexicon index, the retro lexicon and the term index: the
// same calls made one at a time and in a batch give the same file bytes (a
// lexicon batch that keeps its definitions in memory, the same definitions)
// (random content from fixed seeds, on fresh and on already written files,
// with commits in between, new blocks, definitions moved, rewritten in place
// and put in freed areas), and a batch that fails leaves the files sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>

#include "TestSupport.h"
#include "core/FileException.h"
#include "documents/TulmTermIndex.h"
#include "lexicon/TulmLexiconIndex.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::readFileBytes;
using quorvel::tulmex::testkit::writeFileBytes;
using quorvel::tulmex::testkit::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<std::string>;
using Id = TulmPadFile::Identification;
using TermCG = TulmTermIndex::TermCG;
using TermDefinition = TulmTermIndex::TermDefinition;

// The last four bytes of a lexicon file are the time of its last change,
// which two runs take at different moments.
Bytes withoutTime(Bytes bytes) {
    bytes.resize(bytes.size() - 4);
    return bytes;
}

// ---------------------------------------------------------------- lexicon

struct LexiconCase {
    const char* name;
    uint32_t keys;        // few keys: long definitions, moved, reused, rewritten in place
    uint32_t retroBlock;  // small blocks: new retro blocks inside a batch
    size_t before;        // sequences added one at a time first, on both sides
    size_t batch;         // sequences then added, one at a time or in a batch
    size_t commitEvery;   // the batch commits after this many sequences (0: never)
    uint32_t seed;
    bool reopened = false;  // a new writer after the first additions: it maps the free areas in the batch
};

// Sequences of one to three words drawn from a vocabulary of `size` words of
// 1 to 12 letters, so that words come back and compounds share prefixes.
std::vector<Words> sequences(size_t count, uint32_t seed, size_t size = 400) {
    std::mt19937 random(seed);
    std::vector<std::string> vocabulary;
    for (size_t i = 0; i < size; ++i) {
        std::string word(1 + random() % 12, 'a');
        for (char& c : word) c = static_cast<char>('a' + random() % 26);
        vocabulary.push_back(word);
    }
    std::vector<Words> out;
    for (size_t i = 0; i < count; ++i) {
        Words words(1 + random() % 3);
        for (std::string& word : words) word = vocabulary[random() % vocabulary.size()];
        out.push_back(words);
    }
    return out;
}

enum class Mode { OneAtATime, Batch, DeferredBatch };

class LexiconBatchTest : public ::testing::TestWithParam<LexiconCase> {
protected:
    TempDir dir;

    std::vector<uint32_t> build(const std::string& base, Mode mode) {
        const LexiconCase& c = GetParam();
        const std::vector<Words> all = sequences(c.before + c.batch, c.seed);
        auto writer = std::make_unique<TulmLexiconIndex>(base, true, true, c.keys, c.retroBlock);
        std::vector<uint32_t> idents;
        for (size_t i = 0; i < c.before; ++i) idents.push_back(writer->addWord(all[i]));
        if (c.reopened) {
            writer.reset();
            writer = std::make_unique<TulmLexiconIndex>(base, true, true, c.keys, c.retroBlock);
        }
        TulmLexiconIndex& lexicon = *writer;
        if (mode == Mode::OneAtATime) {
            for (size_t i = c.before; i < all.size(); ++i) idents.push_back(lexicon.addWord(all[i]));
            return idents;
        }
        lexicon.beginBatch(mode == Mode::DeferredBatch);
        for (size_t i = c.before; i < all.size(); ++i) {
            idents.push_back(lexicon.addWord(all[i]));
            if (c.commitEvery != 0 && (i - c.before + 1) % c.commitEvery == 0) lexicon.commitBatch();
        }
        // Lookups inside the batch see every word added so far.
        for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(lexicon.getWordId(all[i]), idents[i]);
        lexicon.endBatch();
        return idents;
    }
};

TEST_P(LexiconBatchTest, BatchGivesTheSameBytesAsOneAtATime) {
    const std::string single = dir.path("single");
    const std::string batched = dir.path("batched");
    EXPECT_EQ(build(single, Mode::OneAtATime), build(batched, Mode::Batch));
    for (const char* extension : {TulmLexiconIndex::EXTENSION, TulmRetrolexicon::EXTENSION}) {
        const Bytes expected = readFileBytes(single + extension);
        const Bytes got = readFileBytes(batched + extension);
        ASSERT_EQ(expected.size(), got.size()) << extension;
        EXPECT_TRUE(withoutTime(expected) == withoutTime(got)) << extension;
    }
    // The batched files read as the others do.
    TulmLexiconIndex reader(batched, false, true, 0, 0);
    for (const Words& words : sequences(GetParam().before + GetParam().batch, GetParam().seed)) {
        const uint32_t ident = reader.getWordId(words);
        ASSERT_NE(ident, 0u);
        Words back;
        ASSERT_TRUE(reader.getComponents(ident, back));
        EXPECT_EQ(back, words);
    }
}

// A batch that keeps definitions in memory gives each key the definition
// bytes of one addition at a time, and the same retro lexicon; only where
// the definitions lie may differ, and the file stays sound.
TEST_P(LexiconBatchTest, DeferredBatchGivesTheSameDefinitions) {
    const std::string single = dir.path("single");
    const std::string deferred = dir.path("deferred");
    EXPECT_EQ(build(single, Mode::OneAtATime), build(deferred, Mode::DeferredBatch));
    EXPECT_TRUE(withoutTime(readFileBytes(single + TulmRetrolexicon::EXTENSION)) ==
                withoutTime(readFileBytes(deferred + TulmRetrolexicon::EXTENSION)));
    TulmLexiconIndex expected(single, false, true, 0, 0);
    TulmLexiconIndex got(deferred, false, true, 0, 0);
    EXPECT_EQ(expected.getIdentification().lexicon_words_nb, got.getIdentification().lexicon_words_nb);
    // A definition's bytes: its header and entries (the area around them
    // may be larger, an area handed out whole, and hold old bytes).
    auto definitionBytes = [](const std::optional<TulmFile::Bytes>& area) {
        if (!area) return Bytes();
        const size_t length = LexiconIndexDefinition::HEADER_SIZE + ((*area)[4] | (*area)[5] << 8 | (*area)[6] << 16);
        return Bytes(area->begin(), area->begin() + std::min(length, area->size()));
    };
    for (uint32_t key = 0; key < GetParam().keys; ++key) {
        const std::optional<TulmFile::Bytes> want = expected.getDefinition(key);
        const std::optional<TulmFile::Bytes> have = got.getDefinition(key);
        ASSERT_EQ(want.has_value(), have.has_value()) << key;
        EXPECT_TRUE(definitionBytes(want) == definitionBytes(have)) << key;
    }
    EXPECT_NO_THROW(got.analyseIndex());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LexiconBatchTest,
    ::testing::Values(LexiconCase{"FreshFewKeys", 7, 16, 0, 600, 0, 1},
                      LexiconCase{"FreshManyKeys", 1024, 4096, 0, 2000, 0, 2},
                      LexiconCase{"WrittenBefore", 13, 32, 300, 500, 0, 3},
                      LexiconCase{"CommitsInBetween", 11, 16, 100, 700, 37, 4},
                      LexiconCase{"CommitAfterEach", 5, 8, 50, 120, 1, 5},
                      LexiconCase{"ReopenedWriter", 13, 32, 300, 500, 0, 6, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A batch that ends with a compound whose new word takes the last entry of a
// retro block, and the compound the first of the next, leaves the trailer
// of the last addition, as one addition at a time does: each number of
// words before it puts the compound at another place in its block.
TEST(LexiconBatchEndTest, ACompoundOpeningARetroBlockEndsTheBatchWithItsTrailer) {
    constexpr uint32_t kRetroBlock = 4;
    for (const bool deferred : {false, true}) {
        for (uint32_t before = 0; before < 2 * kRetroBlock; ++before) {
            SCOPED_TRACE(testing::Message() << "deferred " << deferred << ", words before " << before);
            TempDir dir;
            const std::string single = dir.path("single");
            const std::string batched = dir.path("batched");
            for (const std::string& base : {single, batched}) {
                TulmLexiconIndex lexicon(base, true, true, 7, kRetroBlock);
                for (uint32_t i = 0; i < before; ++i) lexicon.addWord({"w" + std::to_string(i)});
                if (base == batched) lexicon.beginBatch(deferred);
                lexicon.addWord({"first"});
                lexicon.addWord({"first", "second"});
                if (base == batched) lexicon.endBatch();
            }
            // (Definitions kept in memory may be placed elsewhere in the
            // lexicon index.)
            for (const char* extension : {TulmLexiconIndex::EXTENSION, TulmRetrolexicon::EXTENSION}) {
                if (deferred && extension == std::string(TulmLexiconIndex::EXTENSION)) continue;
                EXPECT_TRUE(withoutTime(readFileBytes(single + extension)) ==
                            withoutTime(readFileBytes(batched + extension)))
                    << extension;
            }
            TulmLexiconIndex reader(batched, false, true, 0, 0);
            EXPECT_EQ(reader.getIdentification().lexicon_words_nb, before + 3);
            Words back;
            ASSERT_TRUE(reader.getComponents(before + 3, back));
            EXPECT_EQ(back, (Words{"first", "second"}));
        }
    }
}

// A batch writes what it holds whenever a definition must go over bytes that
// an entry on disk still points to; a failure then leaves both files as that
// last write left them, in step: they open without repair and hold every
// earlier word, and each word of the batch whole or not at all.
// The same with definitions kept in memory: the batch is abandoned as the
// indexing pipeline abandons it.
class LexiconBatchFailureTest : public ::testing::TestWithParam<bool> {};

TEST_P(LexiconBatchFailureTest, FailedAdditionsLeaveTheFilesInStep) {
    TempDir dir;
    const std::string base = dir.path("lex");
    TulmLexiconIndex lexicon(base, true, true, 7, 16);
    const std::vector<Words> earlier = sequences(40, 9);
    std::vector<uint32_t> idents;
    for (const Words& words : earlier) idents.push_back(lexicon.addWord(words));

    std::vector<Words> additions = sequences(80, 10, 2000);
    additions.push_back({"fine", std::string(255, 'x')});  // a word the format cannot hold
    if (GetParam()) {
        lexicon.beginBatch(true);
        EXPECT_THROW(
            for (const Words& words : additions) {
                lexicon.addWord(words);
                if (lexicon.batchBytes() > 2000) lexicon.commitBatch();
            },
            FileException);
        lexicon.abandonBatch();
    } else {
        EXPECT_THROW(lexicon.addWords(additions), FileException);
    }
    {
        TulmLexiconIndex reader(base, false, true, 0, 0);
        for (size_t i = 0; i < earlier.size(); ++i) EXPECT_EQ(reader.getWordId(earlier[i]), idents[i]);
        for (const Words& words : additions) {
            const uint32_t ident = reader.getWordId(words);
            Words back;
            if (ident != 0) {
                EXPECT_TRUE(reader.getComponents(ident, back) && back == words);
            }
        }
        EXPECT_NO_THROW(reader.analyseIndex());
    }
    // The writer goes on from the files as they are.
    const uint32_t ident = lexicon.addWords({{"after", "failure"}}).front();
    TulmLexiconIndex reader(base, false, true, 0, 0);
    EXPECT_EQ(reader.getWordId({"after", "failure"}), ident);
    EXPECT_EQ(reader.getIdentification(), lexicon.getIdentification());
}

INSTANTIATE_TEST_SUITE_P(Modes, LexiconBatchFailureTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DeferredDefinitions" : "Batch"; });

// A definition cut short inside its last entry (its payload length two bytes
// short): one addition at a time finds a word of an earlier entry without
// reading the damage, and so must a batch that keeps definitions in memory
// (it cannot decode that definition whole, so it leaves it to the file); an
// addition that reaches the damage is refused by both.
TEST(LexiconBatchDamageTest, DeferredBatchAnswersAsOneAtATimeOnADamagedDefinition) {
    TempDir dir;
    const std::string base = dir.path("lex");
    uint32_t beta = 0;
    {
        TulmLexiconIndex lexicon(base, true, true, 1, 16);  // one key: one definition
        lexicon.addWord({"alpha"});
        beta = lexicon.addWord({"beta"});  // entries now: beta, alpha
    }
    Bytes bytes = readFileBytes(base + TulmLexiconIndex::EXTENSION);
    const Bytes first{4, 'b', 'e', 't', 'a'};
    const auto entries = std::search(bytes.begin(), bytes.end(), first.begin(), first.end());
    ASSERT_NE(entries, bytes.end());
    const auto length = entries - LexiconIndexDefinition::HEADER_SIZE + LexiconIndexDefinition::PAYLOAD_LENGTH_OFFSET;
    ASSERT_GE(length[0], 2);
    length[0] -= 2;
    for (const char* copy : {"single", "deferred"}) {
        writeFileBytes(dir.path(copy) + TulmLexiconIndex::EXTENSION, bytes);
        std::filesystem::copy_file(base + TulmRetrolexicon::EXTENSION, dir.path(copy) + TulmRetrolexicon::EXTENSION);
    }

    TulmLexiconIndex single(dir.path("single"), true, true, 0, 0);
    EXPECT_EQ(single.addWord({"beta"}), beta);
    EXPECT_THROW(single.addWord({"gamma"}), FileException);

    TulmLexiconIndex deferred(dir.path("deferred"), true, true, 0, 0);
    deferred.beginBatch(true);
    EXPECT_EQ(deferred.addWord({"beta"}), beta);
    EXPECT_EQ(deferred.getWordId({"beta"}), beta);
    EXPECT_THROW(deferred.addWord({"gamma"}), FileException);
    deferred.abandonBatch();
}

// ---------------------------------------------------------------- term index

struct TermCase {
    const char* name;
    uint32_t block;      // entries per block: small blocks, new blocks inside a batch
    size_t before;       // definitions written one at a time first, on both sides
    size_t batch;
    uint32_t terms;      // identifiers drawn from 1 .. terms
    bool ascending;      // consecutive terms in order, as a full run writes them
    uint32_t seed;
    bool reopened = false;  // a new writer after the first definitions: it maps the free areas in the batch
};

TermCG randomGroup(std::mt19937& random, uint32_t maxDocuments) {
    TermCG group(static_cast<uint8_t>(random() % 4), 0);
    uint32_t document = 0;
    const uint32_t count = 1 + random() % maxDocuments;
    for (uint32_t i = 0; i < count; ++i) {
        document += 1 + random() % 300;
        const uint32_t frequency = 1 + random() % 20;
        group.documents.emplace_back(document, frequency);
        group.frequency += frequency;
    }
    return group;
}

std::vector<TermDefinition> termDefinitions(const TermCase& c, size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<TermDefinition> out;
    for (size_t i = 0; i < count; ++i) {
        TermDefinition definition;
        definition.ident = c.ascending ? static_cast<uint32_t>(1 + i % c.terms) : 1 + random() % c.terms;
        // Mostly small, some large (past a page: written trailer first), some erasures.
        const uint32_t kind = random() % 20;
        if (kind == 0) {
            out.push_back(definition);
            continue;
        }
        const uint32_t maxDocuments = kind == 1 ? 900 : 1 + kind * 2;
        for (uint32_t g = 0, groups = 1 + random() % 3; g < groups; ++g)
            definition.groups.push_back(randomGroup(random, maxDocuments));
        out.push_back(std::move(definition));
    }
    return out;
}

class TermBatchTest : public ::testing::TestWithParam<TermCase> {
protected:
    TempDir dir;
    const Id identification{77, 88};
    const std::vector<uint32_t> specifics{5, 6};

    void build(const std::string& base, bool batched) {
        const TermCase& c = GetParam();
        auto writer = std::make_unique<TulmTermIndex>(base, true, Id(), 2, c.block);
        // In order first, so that every term of the batch has its entry.
        TermCase inOrder = c;
        inOrder.ascending = true;
        for (const TermDefinition& d : termDefinitions(inOrder, c.before, c.seed))
            writer->setTermDef(d.ident, d.groups, identification, specifics);
        if (c.reopened) {
            writer.reset();
            writer = std::make_unique<TulmTermIndex>(base, true, identification, 2, c.block);
        }
        TulmTermIndex& index = *writer;
        const std::vector<TermDefinition> batch = termDefinitions(c, c.batch, c.seed + 1000);
        if (batched) {
            index.setTermDefs(batch, identification, specifics);
            return;
        }
        for (const TermDefinition& d : batch) index.setTermDef(d.ident, d.groups, identification, specifics);
    }
};

TEST_P(TermBatchTest, BatchGivesTheSameBytesAsOneAtATime) {
    const std::string single = dir.path("single");
    const std::string batched = dir.path("batched");
    build(single, false);
    build(batched, true);
    EXPECT_TRUE(readFileBytes(single + TulmTermIndex::EXTENSION) == readFileBytes(batched + TulmTermIndex::EXTENSION));
    // Sound: every definition reads back, and the free areas map.
    TulmTermIndex reader(batched, false, identification, 2, 0);
    std::vector<TermCG> groups;
    for (uint32_t term = 1; term <= GetParam().terms; ++term) reader.getTermDef(term, groups);
    TulmTermIndex writer(batched, true, identification, 2, GetParam().block);
    EXPECT_NO_THROW(writer.analyseIndex());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TermBatchTest,
    ::testing::Values(TermCase{"FreshConsecutive", 4096, 0, 3000, 3000, true, 1},
                      TermCase{"FreshNewBlocks", 64, 0, 700, 700, true, 2},
                      TermCase{"RewrittenInAnyOrder", 50, 400, 600, 150, false, 3},
                      TermCase{"RewrittenInOrder", 100, 500, 1500, 500, true, 4},
                      TermCase{"ReopenedWriter", 50, 400, 600, 150, false, 6, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TermBatchFailureTest, InputTheFormatCannotHoldIsRefusedBeforeAnyWrite) {
    TempDir dir;
    const std::string base = dir.path("terms");
    TulmTermIndex index(base, true, Id(), 2, 100);
    index.setTermDef(1, {TermCG(1, 1)}, Id(1, 1), {0, 0});
    const Bytes before = readFileBytes(base + TulmTermIndex::EXTENSION);
    TermCG huge(0, 0);
    huge.documents.assign(4'000'000, TulmTermIndex::Document(0xFFFFFFF, 0xFFFFFFF));
    EXPECT_THROW(index.setTermDefs({{2, {TermCG(1, 1)}}, {3, {huge}}}, Id(1, 1), {0, 0}), FileException);
    EXPECT_THROW(index.setTermDefs({{2, {TermCG(1, 1)}}}, Id(1, 1), {0}), FileException);
    EXPECT_EQ(readFileBytes(base + TulmTermIndex::EXTENSION), before);
}

}  // namespace
