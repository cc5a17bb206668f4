// The lexicon index: identifiers of words and compounds, the definition bytes
// of a key, the retro lexicon kept in step, limits, reopening and damaged or
// foreign files.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <span>
#include <string_view>

#include "TestSupport.h"
#include "core/FileException.h"
#include "lexicon/TulmLexiconIndex.h"
#include "lexicon/TulmRetrolexicon.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::messageOf;
using quorvel::tulmex::testkit::patchFileBytes;
using quorvel::tulmex::testkit::readFileBytes;
using quorvel::tulmex::testkit::runInChild;
using quorvel::tulmex::testkit::TempDir;
using quorvel::tulmex::testkit::writeFileBytes;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<std::string>;
using RetroWord = TulmRetrolexicon::RetroWord;
using Identification = TulmPadFile::Identification;
using DefinitionWords = TulmLexiconIndex::DefinitionWords;

namespace {


class LexiconIndexTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string base = dir.path("lex");
    std::string name = base + ".tulmlexiconindex";
    std::string retroName = base + ".tulmretrolexicon";

    std::unique_ptr<TulmLexiconIndex> open(bool isWriter, bool withRetro, uint32_t keys = 101, uint32_t retroBloc = 64) {
        return std::make_unique<TulmLexiconIndex>(base, isWriter, withRetro, keys, retroBloc);
    }
    std::string lexError(const std::string& message) { return "Tulm Lexiconindex error: " + message + name; }

    // The area (offset, size) that the indirection entry of `key` records.
    std::pair<int64_t, uint32_t> areaOf(uint32_t key) {
        Bytes bytes = readFileBytes(name);
        size_t at = 13 + 8 * size_t(key);
        int64_t offset = 0;
        for (size_t i = 0; i < 5; ++i) offset = offset << 8 | bytes[at + i];
        uint32_t size = bytes[at + 5] | bytes[at + 6] << 8 | bytes[at + 7] << 16;
        return {offset, size};
    }
    Bytes definitionOf(uint32_t key) {
        auto [offset, size] = areaOf(key);
        Bytes bytes = readFileBytes(name);
        return Bytes(bytes.begin() + offset, bytes.begin() + offset + size);
    }
};

TEST(LexiconHashTest, KnownValues) {
    EXPECT_EQ(TulmLexiconIndex::computeWordHash(""), 0x55555555u);
    EXPECT_EQ(TulmLexiconIndex::computeWordHash("abc"), 0x5554D574u);
    // Byte 5 is shifted by (5 x 5) mod 23 = 2 bits; bytes are unsigned.
    EXPECT_EQ(TulmLexiconIndex::computeWordHash(std::string("\x01\0\0\0\0\x01", 6)), 0x55555555u ^ 0x1u ^ 0x4u);
    EXPECT_EQ(TulmLexiconIndex::computeWordHash("\xff"), 0x55555555u ^ 0xFFu);
}

TEST_F(LexiconIndexTest, SimpleWordGetsOneAndAgainWritesNothing) {
    auto lex = open(true, true);
    uint32_t before = uint32_t(std::time(nullptr));
    EXPECT_EQ(lex->addWord({"a"}), 1u);
    uint32_t after = uint32_t(std::time(nullptr));
    Identification id = lex->getIdentification();
    EXPECT_EQ(id.lexicon_words_nb, 1u);
    EXPECT_GE(id.lexicon_time, before);
    EXPECT_LE(id.lexicon_time, after);

    Bytes lexBytes = readFileBytes(name), retroBytes = readFileBytes(retroName);
    EXPECT_EQ(lex->addWord({"a"}), 1u);
    EXPECT_EQ(lex->getIdentification(), id);
    EXPECT_EQ(readFileBytes(name), lexBytes);
    EXPECT_EQ(readFileBytes(retroName), retroBytes);
    // Both trailers carry the same identification.
    EXPECT_TRUE(std::equal(lexBytes.end() - 10, lexBytes.end(), retroBytes.end() - 10));
}

TEST_F(LexiconIndexTest, CompoundOfTwoWordsAndItsRetroRecords) {
    auto lex = open(true, true);
    EXPECT_EQ(lex->addWord({"a", "b"}), 3u);
    EXPECT_EQ(lex->getIdentification().lexicon_words_nb, 3u);
    EXPECT_EQ(lex->getWordId({"a", "b"}), 3u);
    EXPECT_EQ(lex->getWordId({"b", "a"}), 0u);
    EXPECT_EQ(lex->getWordId({"a"}), 1u);
    EXPECT_EQ(lex->getWordId({"b"}), 2u);
    EXPECT_EQ(lex->getWordId({}), 0u);
    EXPECT_EQ(lex->getIdentifiant("b", 1), 3u);
    EXPECT_EQ(lex->getIdentifiant("b", 2), 0u);

    // The retro lexicon got the simple record 1 (while a was handled), then
    // the simple record 2 and the compound 3: the word bytes follow each
    // other where its trailer stood, a first.
    TulmRetrolexicon retro(base, false, lex->getIdentification(), 0);
    RetroWord record;
    ASSERT_TRUE(retro.getRetroWord(3, record));
    EXPECT_EQ(record, RetroWord(3, 1, 2));
    Bytes bytes = readFileBytes(retroName);
    const size_t words = 4 + 9 + 9 * 64;
    EXPECT_EQ(bytes.size(), words + 2 + 10);
    EXPECT_EQ(bytes[words], 'a');
    EXPECT_EQ(bytes[words + 1], 'b');
    Words components;
    ASSERT_TRUE(lex->getComponents(3, components));
    EXPECT_EQ(components, (Words{"a", "b"}));
    EXPECT_FALSE(lex->getComponents(4, components));
    EXPECT_FALSE(lex->getComponents(100000, components));
}

// The word sequence as views of words kept elsewhere (the bindings' form) or
// as any other range of strings: the same identifiers as the list form.
TEST_F(LexiconIndexTest, WordIdOfViewsAndOfListsAgree) {
    auto lex = open(true, false);
    EXPECT_EQ(lex->addWord({"le", "chat", "noir"}), 5u);
    EXPECT_EQ(lex->addWord({"chat", "le"}), 6u);
    // Views into one string: le, chat, noir, zz.
    const std::string kept = "lechatnoirzz";
    const std::string_view le(kept.data(), 2), chat(kept.data() + 2, 4), noir(kept.data() + 6, 4),
        zz(kept.data() + 10, 2);
    struct Case {
        std::vector<std::string_view> words;
        uint32_t ident;
    } cases[] = {
        {{le}, 1},         {{le, chat}, 3},    {{le, chat, noir}, 5}, {{chat, le}, 6},
        {{chat, noir}, 0}, {{le, zz, chat}, 0}, {{std::string_view()}, 0}, {{}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(lex->getWordId(std::span<const std::string_view>(c.words)), c.ident);
        EXPECT_EQ(lex->getWordId(Words(c.words.begin(), c.words.end())), c.ident);
    }
}

TEST_F(LexiconIndexTest, ReversedPairCreatesOnlyOneCompoundInPlace) {
    auto lex = open(true, true);
    lex->addWord({"a", "b"});
    const uint32_t keyA = lex->keyOf("a");
    ASSERT_NE(keyA, lex->keyOf("b"));
    auto [areaA, sizeA] = areaOf(keyA);
    Bytes lexBefore = readFileBytes(name), retroBefore = readFileBytes(retroName);

    EXPECT_EQ(lex->addWord({"b", "a"}), 4u);
    EXPECT_EQ(lex->getIdentification().lexicon_words_nb, 4u);
    // Only the definition of a's key (rewritten in its area) and the
    // identification changed in the lexicon index.
    Bytes lexAfter = readFileBytes(name);
    ASSERT_EQ(lexAfter.size(), lexBefore.size());
    for (size_t i = 0; i < lexAfter.size(); ++i) {
        bool inA = int64_t(i) >= areaA && int64_t(i) < areaA + sizeA;
        if (!inA && i < lexAfter.size() - 8) {
            EXPECT_EQ(lexAfter[i], lexBefore[i]) << "offset " << i;
        }
    }
    EXPECT_EQ(areaOf(keyA), std::make_pair(areaA, sizeA));
    // One compound record in the retro lexicon: no word bytes.
    Bytes retroAfter = readFileBytes(retroName);
    EXPECT_EQ(retroAfter.size(), retroBefore.size());
    TulmRetrolexicon retro(base, false, lex->getIdentification(), 0);
    RetroWord record;
    ASSERT_TRUE(retro.getRetroWord(4, record));
    EXPECT_EQ(record, RetroWord(4, 2, 1));
    EXPECT_EQ(lex->getWordId({"b", "a"}), 4u);
    EXPECT_EQ(lex->getWordId({"a", "b"}), 3u);
}

TEST_F(LexiconIndexTest, LongerSequenceMakesItsPrefixesFindable) {
    auto lex = open(true, true);
    // a 1, b 2, (a b) 3, c 4, (a b c) 5.
    EXPECT_EQ(lex->addWord({"a", "b", "c"}), 5u);
    EXPECT_EQ(lex->getWordId({"a", "b"}), 3u);
    EXPECT_EQ(lex->getWordId({"a", "b", "c"}), 5u);
    EXPECT_EQ(lex->getWordId({"c"}), 4u);
    EXPECT_EQ(lex->addWord({"a", "b"}), 3u);
    EXPECT_EQ(lex->addWord({}), 0u);
    EXPECT_EQ(lex->getIdentification().lexicon_words_nb, 5u);
    Words components;
    ASSERT_TRUE(lex->getComponents(5, components));
    EXPECT_EQ(components, (Words{"a", "b", "c"}));
}

TEST_F(LexiconIndexTest, DefinitionBytesArePaddedToNineteen) {
    auto lex = open(true, false, 3);  // a and b share key 1; c has key 0
    ASSERT_EQ(lex->keyOf("a"), 1u);
    ASSERT_EQ(lex->keyOf("b"), 1u);
    ASSERT_EQ(lex->keyOf("c"), 0u);
    EXPECT_EQ(lex->addWord({"a"}), 1u);
    // Appended where the trailer of the new 47-byte file stood.
    EXPECT_EQ(areaOf(1), std::make_pair(int64_t(37), 19u));
    EXPECT_EQ(definitionOf(1), (Bytes{13, 1, 0, 0, 7, 0, 0,  // flag, key, payload length
                                      1, 'a', 1, 0, 0, 0, 0,  // word, identifier, no compound
                                      0, 0, 0, 0, 0}));       // padding, not counted
    // The second word of the key comes first.
    EXPECT_EQ(lex->addWord({"b"}), 2u);
    EXPECT_EQ(definitionOf(1), (Bytes{13, 1, 0, 0, 14, 0, 0, 1, 'b', 2, 0, 0, 0, 0, 1, 'a', 1, 0, 0, 0, 0}));
    EXPECT_EQ(lex->getWordId({"a"}), 1u);
    EXPECT_EQ(lex->getWordId({"b"}), 2u);
    EXPECT_EQ(lex->getWordId({"c"}), 0u);
}

TEST_F(LexiconIndexTest, RewrittenDefinitionPutsTheNewWordFirstAndReversesTheOthers) {
    auto lex = open(true, false, 1);  // every word has key 0
    EXPECT_EQ(lex->addWord({"a", "b"}), 3u);
    // b (2) with its compound (prefix 1, step +1), then a (1).
    EXPECT_EQ(definitionOf(0), (Bytes{13, 0, 0, 0, 19, 0, 0,           //
                                      1, 'b', 2, 0, 0, 0, 1, 1, 0, 0, 0, 1,  //
                                      1, 'a', 1, 0, 0, 0, 0}));
    EXPECT_EQ(lex->addWord({"c"}), 4u);
    auto [offset, size] = areaOf(0);
    EXPECT_GE(size, 33u);
    EXPECT_EQ(definitionOf(0).size(), size);
    Bytes expected{13, 0, 0, 0, 26, 0, 0,                    //
                   1, 'c', 4, 0, 0, 0, 0,                    //
                   1, 'a', 1, 0, 0, 0, 0,                    //
                   1, 'b', 2, 0, 0, 0, 1, 1, 0, 0, 0, 1};
    Bytes stored = definitionOf(0);
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + expected.size()), expected);

    DefinitionWords words;
    auto& entry = lex->getDefinitionWords("a", words);
    EXPECT_EQ(entry.identifiant, 1u);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words.front().word, "b");
    EXPECT_EQ(words.back().word, "c");
    auto& fresh = lex->getDefinitionWords("d", words);
    EXPECT_EQ(fresh.identifiant, 0u);
    EXPECT_EQ(&fresh, &words.front());
    EXPECT_EQ(words.size(), 4u);
}

// An addition copies what it leaves alone as it is when its bytes are what
// the encoder writes, and re-encodes every entry when one is not (a compact
// integer longer than needed, a 5-byte form with another first byte): the
// definition is in both cases the one decoding and re-encoding every entry
// gives. The key holds "b" and "a", whose entry takes each form in turn;
// then either "c" is added beside them, or the compound ("b", "a"), which
// extends the entry of "a".
TEST_F(LexiconIndexTest, AdditionCopiesOnlyWhatIsInTheEncodersForm) {
    struct Case { const char* what; Bytes stored; Bytes rewritten; Bytes extended; };
    const Bytes head{1, 'a', 1, 0, 0, 0};
    const std::vector<Case> cases = {
        {"shortest forms", {2, 9, 0, 0, 0, 5, 3, 0, 0, 0, 0xBF, 0xBF},
         {2, 9, 0, 0, 0, 5, 3, 0, 0, 0, 0xBF, 0xBF},
         {3, 9, 0, 0, 0, 5, 3, 0, 0, 0, 0xBF, 0xBF, 2, 0, 0, 0, 0x3C}},
        {"5-byte negative step", {1, 9, 0, 0, 0, 0xF7, 0x80, 0, 0, 0},
         {1, 9, 0, 0, 0, 0xF7, 0x80, 0, 0, 0},
         {2, 9, 0, 0, 0, 0xF7, 0x80, 0, 0, 0, 2, 0, 0, 0, 0xF7, 0x80, 0, 0, 0}},
        {"longer count", {0x80, 1, 9, 0, 0, 0, 5}, {1, 9, 0, 0, 0, 5}, {2, 9, 0, 0, 0, 5, 2, 0, 0, 0, 0x7B}},
        {"longer step", {1, 9, 0, 0, 0, 0xF0, 0, 0, 0, 5}, {1, 9, 0, 0, 0, 5}, {2, 9, 0, 0, 0, 5, 2, 0, 0, 0, 0x7B}},
        {"5-byte step, first byte F3", {1, 9, 0, 0, 0, 0xF3, 0x10, 0, 0, 0}, {1, 9, 0, 0, 0, 0xF0, 0x10, 0, 0, 0},
         {2, 9, 0, 0, 0, 0xF0, 0x10, 0, 0, 0, 2, 0, 0, 0, 0xF7, 0xF0, 0, 0, 0}},
    };
    const Bytes b{1, 'b', 2, 0, 0, 0, 0};
    auto definition = [](std::initializer_list<Bytes> parts) {
        Bytes bytes{13, 0, 0, 0, 0, 0, 0};
        for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
        bytes[4] = static_cast<uint8_t>(bytes.size() - 7);
        return bytes;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Words& added : {Words{"c"}, Words{"b", "a"}}) {
            std::filesystem::remove(name);
            open(true, false, 1)->setDefinitionWords(0, {{std::string(60, 'r'), 1, {}}});  // an area to write into
            auto [offset, size] = areaOf(0);
            Bytes stored = definition({b, head, c.stored});
            ASSERT_LE(stored.size(), size);
            stored.resize(size, 0);
            patchFileBytes(name, offset, stored);

            auto lex = open(true, false);
            EXPECT_EQ(lex->addWord(added), 1u);  // the file's identification counts no word yet
            Bytes a = head;
            const Bytes& tail = added.size() == 1 ? c.rewritten : c.extended;
            a.insert(a.end(), tail.begin(), tail.end());
            const Bytes expected = added.size() == 1 ? definition({{1, 'c', 1, 0, 0, 0, 0}, a, b}) : definition({a, b});
            const Bytes written = definitionOf(0);
            ASSERT_GE(written.size(), expected.size());
            EXPECT_EQ(Bytes(written.begin(), written.begin() + expected.size()), expected);
        }
    }
}

TEST_F(LexiconIndexTest, LargeAndNegativeStepsRoundTrip) {
    auto lex = open(true, false, 1);
    // A 254-byte word with four compounds whose steps each take 5 bytes: the
    // entry outgrows 263 + 8 x 4 bytes by one.
    const std::string word(254, 'q');
    DefinitionWords words{{word, 5, {{7, (1u << 28) + 10}, {9, 20}, {11, (1u << 28) + 30}, {13, 40}}}};
    lex->setDefinitionWords(0, words);
    EXPECT_EQ(areaOf(0).second, 7u + 1 + 254 + 4 + 1 + 4 * 9);
    EXPECT_EQ(lex->getIdentifiant(word, 0), 5u);
    EXPECT_EQ(lex->getIdentifiant(word, 7), (1u << 28) + 10);
    EXPECT_EQ(lex->getIdentifiant(word, 9), 20u);
    EXPECT_EQ(lex->getIdentifiant(word, 11), (1u << 28) + 30);
    EXPECT_EQ(lex->getIdentifiant(word, 13), 40u);
    EXPECT_EQ(lex->getIdentifiant(word, 8), 0u);
    DefinitionWords read;
    auto& entry = lex->getDefinitionWords(word, read);
    EXPECT_EQ(entry.compounds, words.front().compounds);
}

TEST_F(LexiconIndexTest, EmptyWordAndLengthLimits) {
    auto lex = open(true, true);
    EXPECT_EQ(lex->addWord({""}), 1u);
    EXPECT_EQ(lex->keyOf(""), 0x55555555u % 101);
    EXPECT_EQ(lex->addWord({std::string(254, 'x')}), 2u);
    Bytes lexBytes = readFileBytes(name), retroBytes = readFileBytes(retroName);

    EXPECT_EQ(messageOf([&] { lex->addWord({std::string(255, 'x')}); }),
              "OutWriteBufferException: String length " + name);
    EXPECT_EQ(readFileBytes(name), lexBytes);
    EXPECT_EQ(readFileBytes(retroName), retroBytes);
    EXPECT_EQ(lex->getWordId({std::string(255, 'x')}), 0u);
    // Identifier 3 was counted for the failed word and is not handed out.
    EXPECT_EQ(lex->getIdentification().lexicon_words_nb, 3u);
    EXPECT_EQ(lex->addWord({"z"}), 4u);
    EXPECT_EQ(lex->getWordId({""}), 1u);
    Words components;
    ASSERT_TRUE(lex->getComponents(1, components));
    EXPECT_EQ(components, (Words{""}));
    EXPECT_FALSE(lex->getComponents(3, components));
    lex.reset();
    EXPECT_EQ(open(false, true)->getIdentification().lexicon_words_nb, 4u);
}

TEST_F(LexiconIndexTest, ReopeningWithAnotherBlockSizeKeepsTheKeys) {
    Words words;
    std::vector<uint32_t> ids;
    {
        auto lex = open(true, true, 7, 3);
        for (int i = 0; i < 40; ++i) {
            words.push_back("word" + std::to_string(i));
            ids.push_back(lex->addWord({words.back()}));
        }
        ids.push_back(lex->addWord({"word3", "word5", "word8"}));
    }
    auto writer = open(true, true, 50, 11);
    EXPECT_EQ(writer->getKeyCount(), 7u);
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(writer->getWordId({words[i]}), ids[i]) << words[i];
    uint32_t more = writer->addWord({"word5", "new"});
    auto reader = open(false, true, 0, 0);
    EXPECT_EQ(reader->getKeyCount(), 7u);
    EXPECT_EQ(reader->getWordId({"word3", "word5", "word8"}), ids.back());
    EXPECT_EQ(reader->getWordId({"word5", "new"}), more);
    Words components;
    ASSERT_TRUE(reader->getComponents(more, components));
    EXPECT_EQ(components, (Words{"word5", "new"}));
}

TEST_F(LexiconIndexTest, ManyWordsSurviveReopening) {
    std::vector<std::pair<Words, uint32_t>> added;
    {
        auto lex = open(true, true, 13, 16);
        for (int i = 0; i < 300; ++i) {
            Words sequence{"w" + std::to_string(i)};
            if (i % 3 == 0) sequence.push_back("w" + std::to_string(i / 2));
            if (i % 7 == 0) sequence.push_back("w" + std::to_string(i / 5));
            added.emplace_back(sequence, lex->addWord(sequence));
        }
    }
    auto reader = open(false, true);
    for (const auto& [sequence, ident] : added) {
        EXPECT_EQ(reader->getWordId(sequence), ident) << sequence.front();
        Words components;
        ASSERT_TRUE(reader->getComponents(ident, components));
        EXPECT_EQ(components, sequence);
    }
}

TEST_F(LexiconIndexTest, RetroLexiconAndReaderRules) {
    auto plain = open(true, false);
    EXPECT_EQ(plain->getRetrolexiconFileName(), "");
    EXPECT_EQ(plain->getFileName(), name);
    Words components;
    EXPECT_EQ(messageOf([&] { plain->getComponents(1, components); }),
              lexError("TulmLexiconIndex::getComponents No retro lexicon "));
    plain.reset();

    auto writer = open(true, true);
    EXPECT_EQ(writer->getRetrolexiconFileName(), retroName);
    auto reader = open(false, true);
    EXPECT_EQ(messageOf([&] { reader->addWord({"a"}); }), lexError("TulmLexiconIndex::addWord lexicon is not writable"));
    EXPECT_EQ(messageOf([&] { reader->addWord({}); }), lexError("TulmLexiconIndex::addWord lexicon is not writable"));
    // The reader keeps the identification it opened with, but its lookups
    // see what the writer adds.
    writer->addWord({"x", "y"});
    EXPECT_EQ(reader->getIdentification(), Identification());
    EXPECT_EQ(reader->getWordId({"x", "y"}), 3u);
    ASSERT_TRUE(reader->getComponents(3, components));
    EXPECT_EQ(components, (Words{"x", "y"}));
}

TEST_F(LexiconIndexTest, IncompatibleRetroLexiconIsRefused) {
    Bytes oldRetro;
    {
        auto lex = open(true, true);
        lex->addWord({"a"});
        oldRetro = readFileBytes(retroName);
        lex->addWord({"b"});
    }
    writeFileBytes(retroName, oldRetro);  // one word behind the lexicon
    const std::string refused = "TulmPadFileException: TulmPadFile::checkIdentification Incompatible file: " + retroName;
    EXPECT_EQ(messageOf([&] { open(true, true); }), refused);
    EXPECT_EQ(messageOf([&] { open(false, true); }), refused);
    EXPECT_EQ(open(false, false)->getWordId({"b"}), 2u);
}

TEST_F(LexiconIndexTest, OpeningErrors) {
    EXPECT_EQ(messageOf([&] { open(false, false); }), "OpenFileException: TulmPadFile::TulmPadFile open error " + name);
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_EQ(messageOf([&] { open(true, false, 0); }),
              "TulmPadFileException: TulmPadFile::TulmPadFile null dataEntriesBlocSize " + name);
    // A new lexicon with a retro lexicon needs a retro block size too.
    EXPECT_EQ(messageOf([&] { open(true, true, 5, 0); }),
              "TulmPadFileException: TulmPadFile::TulmPadFile null dataEntriesBlocSize " + retroName);
}

TEST_F(LexiconIndexTest, FirstBlockWithoutEntriesIsRefused) {
    open(true, false, 5);
    patchFileBytes(name, 10, {0, 0, 0});  // entries count of the first block
    EXPECT_EQ(messageOf([&] { open(false, false); }), lexError("TulmLexiconIndex::TulmLexiconIndex null key count "));
    EXPECT_EQ(messageOf([&] { open(true, false); }), lexError("TulmLexiconIndex::TulmLexiconIndex null key count "));
}

TEST_F(LexiconIndexTest, ForeignPadFileIsRefused) {
    // An index with specifics (as a term index has) is not a lexicon index.
    TulmIndex(name, true, {}, 4, 18, 5);
    EXPECT_EQ(messageOf([&] { open(false, false); }), lexError("TulmLexiconIndex::TulmLexiconIndex not a lexicon index "));
    EXPECT_EQ(messageOf([&] { open(true, false); }),
              "TulmPadFileException: TulmPadFile::TulmPadFile bad specifics size " + name);
    // A retro lexicon has 9-byte entries.
    std::filesystem::remove(name);
    TulmRetrolexicon(base, true, {}, 5);
    std::filesystem::copy_file(retroName, name);
    EXPECT_NE(messageOf([&] { open(false, false); }), "(no exception)");
    EXPECT_EQ(messageOf([&] { open(true, false); }), "TulmPadFileException: TulmPadFile::TulmPadFile bad index size " + name);
}

TEST_F(LexiconIndexTest, DamagedDefinitionsAreReported) {
    struct Case { int64_t at; Bytes bytes; std::string lookup; std::string update; };
    const std::string readA = "Out read buffer error: in read buffer (A) " + name;
    // The definition of "a" (key 1 of 3) lies at 37: flag, key, payload
    // length (a payload running past the area fails when the limit is set).
    for (const Case& c : {Case{37, {14}, lexError("TulmLexiconIndex::getIdentifiant A : "),
                               lexError("TulmLexiconIndex::getDefinitionWords A : ")},
                          Case{38, {2}, lexError("TulmLexiconIndex::getIdentifiant B : "),
                               lexError("TulmLexiconIndex::getDefinitionWords B : ")},
                          Case{43, {1}, readA, readA}}) {
        std::filesystem::remove(name);
        open(true, false, 3)->addWord({"a"});
        patchFileBytes(name, c.at, c.bytes);
        auto lex = open(true, false);
        DefinitionWords words;
        EXPECT_EQ(messageOf([&] { lex->getWordId({"b"}); }), c.lookup) << c.at;
        EXPECT_EQ(messageOf([&] { lex->addWord({"b"}); }), c.lookup) << c.at;
        EXPECT_EQ(messageOf([&] { lex->getDefinitionWords("b", words); }), c.update) << c.at;
        EXPECT_EQ(lex->getWordId({"c"}), 0u);  // key 0 is intact
    }
}

TEST_F(LexiconIndexTest, ExhaustedIdentifiersAreRefusedBeforeWriting) {
    open(true, false)->addWord({"a"});
    Bytes bytes = readFileBytes(name);
    patchFileBytes(name, int64_t(bytes.size()) - 8, {0xFF, 0xFF, 0xFF, 0xFF});
    Bytes patched = readFileBytes(name);
    auto lex = open(true, false);
    EXPECT_EQ(messageOf([&] { lex->addWord({"new"}); }), lexError("TulmLexiconIndex::addWord no identifier left "));
    EXPECT_EQ(readFileBytes(name), patched);
    EXPECT_EQ(lex->addWord({"a"}), 1u);
}

TEST_F(LexiconIndexTest, OversizedDefinitionIsRefusedBeforeWriting) {
    auto lex = open(true, false, 1);
    // 66100 entries of 260 bytes exceed the 3-byte area size.
    DefinitionWords words(66100, TulmLexiconIndex::DefinitionWord{std::string(254, 'o'), 1, {}});
    Bytes before = readFileBytes(name);
    EXPECT_EQ(messageOf([&] { lex->setDefinitionWords(0, words); }),
              lexError("TulmLexiconIndex::setDefinitionWords definition too large "));
    EXPECT_EQ(readFileBytes(name), before);
}

TEST_F(LexiconIndexTest, FailedAdditionDoesNotHoldInterrupts) {
    int status = runInChild([&] {
        auto lex = open(true, false);
        try {
            lex->addWord({"a", std::string(255, 'x')});
        } catch (const FileException&) {
        }
        std::raise(SIGINT);  // outside any update: the process ends at once
    });
    EXPECT_EQ(status, 2);
    EXPECT_EQ(open(false, false)->getWordId({"a"}), 1u);
}

}  // namespace
