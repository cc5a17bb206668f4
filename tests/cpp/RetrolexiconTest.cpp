// The retro lexicon: entry bytes, word bytes behind the entries, trailer
// rewrites, blocks added on demand, compound decomposition and its errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "TestSupport.h"
#include "core/FileException.h"
#include "lexicon/TulmLexiconIndex.h"
#include "lexicon/TulmRetrolexicon.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::messageOf;
using quorvel::tulmex::testkit::patchFileBytes;
using quorvel::tulmex::testkit::readFileBytes;
using quorvel::tulmex::testkit::TempDir;
using Bytes = std::vector<uint8_t>;
using RetroWord = TulmRetrolexicon::RetroWord;
using Identification = TulmPadFile::Identification;
using Words = std::vector<std::string>;

namespace {


// Each test works on one file in its own temporary directory and checks it twice: through the
// class, and as raw bytes at computed offsets. The offsets follow from a 4-byte file header, a
// 9-byte block header, 9 bytes per entry and a 10-byte trailer, so a change of layout has to be
// carried into entryAt and the literal numbers below.
class RetrolexiconTest : public ::testing::Test {
protected:
    // Must stay the first member: base and name are initialised from it, in order of declaration.
    TempDir dir;
    std::string base = dir.path("retro");
    std::string name = base + ".tulmretrolexicon";

    std::unique_ptr<TulmRetrolexicon> open(bool isWriter, Identification id = {}, uint32_t blocSize = 10) {
        return std::make_unique<TulmRetrolexicon>(base, isWriter, id, blocSize);
    }
    // The file name follows the message with nothing between, so each caller passes the trailing
    // space or colon itself.
    std::string retroError(const std::string& message) { return "Tulm RetroLexicon error: " + message + name; }

    // Offset of the entry of `ident` in the first block.
    static int64_t entryAt(uint32_t ident) { return 4 + 9 + 9 * int64_t(ident); }
    // The range must lie inside bytes; nothing here checks it, so tests assert the file size
    // before slicing at fixed offsets.
    static Bytes slice(const Bytes& bytes, int64_t from, size_t count) {
        return Bytes(bytes.begin() + from, bytes.begin() + from + int64_t(count));
    }
};

TEST_F(RetrolexiconTest, FreshFileHoldsNoRecord) {
    auto retro = open(true, Identification(4, 9), 10);
    EXPECT_EQ(retro->getFileName(), name);
    // Header, one block of 10 entries of 9 bytes, trailer.
    Bytes bytes = readFileBytes(name);
    ASSERT_EQ(bytes.size(), 4u + 9 + 90 + 10);
    // The trailer is two marker bytes and then both numbers of the identification, 4 bytes each
    // with the low byte first.
    EXPECT_EQ(slice(bytes, 103, 10), (Bytes{57, 53, 4, 0, 0, 0, 9, 0, 0, 0}));
    RetroWord untouched(77, "keep");
    Words components{"stale"};
    // With 10 entries the block covers 0 to 9, so 10 is the first identifier outside it. A miss
    // leaves the record as it was but empties the components; the first pass shows the latter,
    // since "stale" is gone afterwards.
    for (uint32_t ident : {0u, 1u, 9u, 10u, 1000u}) {
        RetroWord record = untouched;
        EXPECT_FALSE(retro->getRetroWord(ident, record)) << ident;
        EXPECT_EQ(record, untouched);
        EXPECT_FALSE(retro->getComponents(ident, components)) << ident;
        EXPECT_TRUE(components.empty());
    }
}

TEST_F(RetrolexiconTest, SimpleAndCompoundRecordsHaveTheirExactBytes) {
    auto retro = open(true, {}, 10);
    retro->addRetroWords({RetroWord(1, "a"), RetroWord(2, "bc"), RetroWord(3, 1, 2)}, Identification(3, 77));
    // The file is read while the writer is still open, so addRetroWords must have brought its
    // bytes to the file by the time it returns.
    Bytes bytes = readFileBytes(name);
    // The words went where the trailer stood (103), one after the other.
    ASSERT_EQ(bytes.size(), 103u + 3 + 10);
    // A simple entry holds the kind 37, the word length, and a 5-byte offset with the high byte
    // first: 103 for "a", then 104 for "bc". The last two bytes are unused.
    EXPECT_EQ(slice(bytes, entryAt(1), 9), (Bytes{37, 1, 0, 0, 0, 0, 103, 0, 0}));
    EXPECT_EQ(slice(bytes, entryAt(2), 9), (Bytes{37, 2, 0, 0, 0, 0, 104, 0, 0}));
    // A compound entry holds the kind 31 and two 4-byte identifiers with the low byte first, the
    // reverse of the word offsets.
    EXPECT_EQ(slice(bytes, entryAt(3), 9), (Bytes{31, 1, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(slice(bytes, 103, 3), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(slice(bytes, 106, 10), (Bytes{57, 53, 3, 0, 0, 0, 77, 0, 0, 0}));

    RetroWord record;
    ASSERT_TRUE(retro->getRetroWord(3, record));
    EXPECT_EQ(record, RetroWord(3, 1, 2));
    ASSERT_TRUE(retro->getRetroWord(2, record));
    EXPECT_EQ(record, RetroWord(2, "bc"));
    Words components;
    ASSERT_TRUE(retro->getComponents(3, components));
    EXPECT_EQ(components, (Words{"a", "bc"}));
    ASSERT_TRUE(retro->getComponents(1, components));
    EXPECT_EQ(components, (Words{"a"}));

    // A reader expecting the stored identification opens it and agrees.
    auto reader = open(false, Identification(3, 77));
    ASSERT_TRUE(reader->getComponents(3, components));
    EXPECT_EQ(components, (Words{"a", "bc"}));
}

TEST_F(RetrolexiconTest, CompoundRecordIgnoresItsWordAndRewritesOnlyTheTrailer) {
    auto retro = open(true);
    Bytes before = readFileBytes(name);
    RetroWord compound(5, 1, 2);
    compound.mot_simple = "ignored";
    retro->addRetroWords({compound}, Identification(8, 1));
    Bytes after = readFileBytes(name);
    // An equal size shows that no word bytes were appended, so the new trailer lies exactly over
    // the old one.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(slice(after, entryAt(5), 9), (Bytes{31, 1, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(slice(after, after.size() - 10, 10), (Bytes{57, 53, 8, 0, 0, 0, 1, 0, 0, 0}));
    RetroWord record;
    ASSERT_TRUE(retro->getRetroWord(5, record));
    EXPECT_EQ(record.mot_simple, "");
}

TEST_F(RetrolexiconTest, EmptyListRewritesOnlyTheTrailer) {
    auto retro = open(true);
    retro->addRetroWords({RetroWord(1, "x")}, Identification(1, 2));
    Bytes before = readFileBytes(name);
    retro->addRetroWords({}, Identification(6, 7));
    Bytes after = readFileBytes(name);
    ASSERT_EQ(after.size(), before.size());
    // Only the last 8 bytes, the identification, may differ; the two marker bytes before them
    // belong to the part that stays equal.
    EXPECT_EQ(slice(after, 0, after.size() - 8), slice(before, 0, before.size() - 8));
    EXPECT_EQ(slice(after, after.size() - 8, 8), (Bytes{6, 0, 0, 0, 7, 0, 0, 0}));
}

TEST_F(RetrolexiconTest, WordLengthLimits) {
    auto retro = open(true);
    const std::string longest(255, 'w');
    retro->addRetroWords({RetroWord(1, ""), RetroWord(2, longest)}, Identification(2, 0));
    // Starts with other contents, so that reading the empty word has to overwrite them rather than
    // merely succeed.
    RetroWord record(9, "old");
    ASSERT_TRUE(retro->getRetroWord(1, record));
    EXPECT_EQ(record, RetroWord(1, ""));
    ASSERT_TRUE(retro->getRetroWord(2, record));
    EXPECT_EQ(record.mot_simple, longest);
    // The length is stored in the single byte after the kind, which is why 255 is the longest
    // word.
    EXPECT_EQ(readFileBytes(name)[entryAt(2) + 1], 255);

    // 256 bytes: refused before anything is written.
    Bytes before = readFileBytes(name);
    EXPECT_EQ(messageOf([&] { retro->addRetroWords({RetroWord(3, std::string(256, 'w'))}, Identification(3, 0)); }),
              "OutWriteBufferException: String length " + name);
    EXPECT_EQ(readFileBytes(name), before);
}

TEST_F(RetrolexiconTest, BlockIsAddedForAnIdentifierJustBeyondTheLastBlock) {
    auto retro = open(true, {}, 4);  // identifiers 0 .. 3
    // The first block ends at 4 + 9 + 36 = 49, where the trailer begins. The second block takes 45
    // bytes from there, so its entries start at 58 and the word lands at 94.
    const int64_t firstSize = 4 + 9 + 36 + 10;
    retro->addRetroWords({RetroWord(4, "d")}, Identification(4, 5));
    Bytes bytes = readFileBytes(name);
    // A second block of 4 entries where the trailer stood (49), then the word.
    ASSERT_EQ(bytes.size(), size_t(firstSize + 9 + 36 + 1));
    EXPECT_EQ(slice(bytes, 5, 5), (Bytes{0, 0, 0, 0, 49}));  // first block's next offset
    // Block header: a kind byte, the 5-byte offset of the next block, 0 in the last one, and a
    // 3-byte entry count with the low byte first.
    EXPECT_EQ(slice(bytes, 49, 9), (Bytes{47, 0, 0, 0, 0, 0, 4, 0, 0}));
    EXPECT_EQ(slice(bytes, 58, 9), (Bytes{37, 1, 0, 0, 0, 0, 94, 0, 0}));
    EXPECT_EQ(bytes[94], 'd');

    // Two blocks beyond: one block is added, then the call fails; the block stays.
    EXPECT_EQ(messageOf([&] { retro->addRetroWords({RetroWord(12, "far")}, Identification(12, 5)); }),
              retroError("TulmRetrolexicon::addRetroWords : "));
    // The blocks covered 0 to 7, and the added one reaches 11, still short of 12. The file
    // therefore grows by one empty block of 45 bytes and by no word.
    EXPECT_EQ(readFileBytes(name).size(), bytes.size() + 9 + 36);
    RetroWord record;
    EXPECT_FALSE(retro->getRetroWord(12, record));
    ASSERT_TRUE(retro->getRetroWord(4, record));
    EXPECT_EQ(record, RetroWord(4, "d"));
}

TEST_F(RetrolexiconTest, BlockSizeZeroCannotReachNewIdentifiers) {
    EXPECT_EQ(messageOf([&] { open(true, {}, 0); }),
              "TulmPadFileException: TulmPadFile::TulmPadFile null dataEntriesBlocSize " + name);
    // This creates the file with room for identifiers 0 and 1; the temporary writer is gone before
    // the next line reopens it.
    open(true, {}, 2);
    auto retro = open(true, {}, 0);  // an existing file may be reopened with 0
    retro->addRetroWords({RetroWord(1, "in")}, Identification(1, 0));
    // Beyond the block: a block of 0 entries would hold nothing, so the call
    // fails before anything is written.
    Bytes before = readFileBytes(name);
    // Unlike the call that leaves an added block behind in the test above, this one must leave the
    // file unchanged.
    EXPECT_EQ(messageOf([&] { retro->addRetroWords({RetroWord(2, 1, 1)}, Identification(2, 0)); }),
              "Tulm RetroLexicon error: TulmRetrolexicon::addRetroWords : " + name);
    EXPECT_EQ(readFileBytes(name), before);
    RetroWord record;
    EXPECT_FALSE(retro->getRetroWord(2, record));
}

TEST_F(RetrolexiconTest, ThirtyWordsAreSpelledOutThirtyOneAreRefused) {
    auto retro = open(true, {}, 100);
    // Words 1 .. 31; the compound of the first k words has identifier 30 + k.
    std::vector<RetroWord> records;
    Words words;
    for (uint32_t k = 1; k <= 31; ++k) {
        words.push_back("w" + std::to_string(k));
        records.emplace_back(k, words.back());
    }
    // The compounds form a chain that grows by one word at its end: 32 is (1, 2), 33 is (32, 3),
    // and so on to 61, which is (60, 31). The second part is a simple word each time, the shape
    // that getComponents can take apart.
    records.emplace_back(32, 1, 2);
    for (uint32_t k = 3; k <= 31; ++k) records.emplace_back(30 + k, 30 + k - 1, k);
    retro->addRetroWords(records, Identification(61, 1));

    Words components;
    // Identifier 60 is 30 + 30, so it spells out exactly 30 words; 61 adds one more and passes the
    // limit.
    ASSERT_TRUE(retro->getComponents(60, components));
    EXPECT_EQ(components, Words(words.begin(), words.begin() + 30));
    EXPECT_EQ(messageOf([&] { retro->getComponents(61, components); }),
              retroError("TulmRetrolexicon::getComponents D : "));
}

TEST_F(RetrolexiconTest, BrokenCompoundsAreReported) {
    auto retro = open(true);
    // Broken compounds are accepted when stored; the faults come out only when getComponents
    // follows the links.
    retro->addRetroWords({RetroWord(1, "a"), RetroWord(2, 1, 1), RetroWord(3, 1, 9), RetroWord(4, 1, 2),
                          RetroWord(5, 8, 1), RetroWord(6, 6, 1)},
                         Identification(6, 0));
    struct Case { uint32_t ident; const char* message; };
    // Record 3 has a second part, 9, that does not exist. The second part of record 4 is itself a
    // compound. Record 5 has a first part, 8, that does not exist. Record 6 names itself as its
    // first part, so only the limit on words stops the walk.
    for (const Case& c : {Case{3, "TulmRetrolexicon::getComponents A : "},
                          Case{4, "TulmRetrolexicon::getComponents B : "},
                          Case{5, "TulmRetrolexicon::getComponents C : "},
                          Case{6, "TulmRetrolexicon::getComponents D : "}}) {  // a cycle ends at 30 words
        Words components;
        EXPECT_EQ(messageOf([&] { retro->getComponents(c.ident, components); }), retroError(c.message)) << c.ident;
    }
}

TEST_F(RetrolexiconTest, DamagedEntriesAreReported) {
    // The writer is a temporary, destroyed at the end of this statement, so the patches below go
    // into a file that nobody holds open.
    open(true)->addRetroWords({RetroWord(1, "a"), RetroWord(2, "b")}, Identification(2, 0));
    patchFileBytes(name, entryAt(1), {99});
    // The patch covers the five offset bytes and gives 9 * 256 = 2304, while the file has only 115
    // bytes.
    patchFileBytes(name, entryAt(2) + 2, {0, 0, 0, 9, 0});  // word bytes far beyond the end
    // Opening succeeds in spite of both damages: entries are checked when they are read, not when
    // the file is opened.
    auto reader = open(false);
    RetroWord record;
    EXPECT_EQ(messageOf([&] { reader->getRetroWord(1, record); }), retroError("TulmRetrolexicon::getRetroWord : "));
    EXPECT_EQ(messageOf([&] { reader->getRetroWord(2, record); }), "EofException: " + name);
}

TEST_F(RetrolexiconTest, ReaderRefusesToWriteAndFollowsTheWriter) {
    auto writer = open(true, {}, 2);
    auto reader = open(false);
    // Even an empty list is refused, so the check for writing does not depend on there being
    // records.
    EXPECT_EQ(messageOf([&] { reader->addRetroWords({}, Identification()); }),
              retroError("TulmRetrolexicon::addRetroWords retro lexicon is not writable"));
    // Identifier 3 lies in a block the reader has not seen yet.
    writer->addRetroWords({RetroWord(1, "a"), RetroWord(3, "c")}, Identification(3, 0));
    Words components;
    // The writer's first block held only 0 and 1 when the reader opened; the reader has to find
    // the added block on its own during this call.
    ASSERT_TRUE(reader->getComponents(3, components));
    EXPECT_EQ(components, (Words{"c"}));
}

TEST_F(RetrolexiconTest, IdentificationMustMatchUnlessAny) {
    open(true, Identification(12, 6));
    // Each refusal differs from the stored pair in one number only, here the second and below the
    // first, so both are compared. Writers are checked as readers are.
    EXPECT_EQ(messageOf([&] { open(false, Identification(12, 5)); }),
              "TulmPadFileException: TulmPadFile::checkIdentification Incompatible file: " + name);
    EXPECT_EQ(messageOf([&] { open(true, Identification(13, 6)); }),
              "TulmPadFileException: TulmPadFile::checkIdentification Incompatible file: " + name);
    EXPECT_NO_THROW(open(false, Identification()));
    EXPECT_NO_THROW(open(true, Identification(12, 6)));
    EXPECT_EQ(messageOf([&] { TulmRetrolexicon(dir.path("missing"), false, {}, 4); }),
              "OpenFileException: TulmPadFile::TulmPadFile open error " + dir.path("missing") + ".tulmretrolexicon");
    // A failed opening for reading must not leave a new file behind, even though a block size was
    // passed.
    EXPECT_FALSE(std::filesystem::exists(dir.path("missing") + ".tulmretrolexicon"));
}

TEST_F(RetrolexiconTest, ForeignPadFileIsRefused) {
    // A lexicon index has 8-byte entries; a reader would take them as its own.
    TulmLexiconIndex(dir.path("lex"), true, false, 5, 0);
    // Copied under the retro lexicon's own name, so that the file is found and the refusal comes
    // from its contents.
    std::filesystem::copy_file(dir.path("lex") + ".tulmlexiconindex", name);
    EXPECT_EQ(messageOf([&] { open(false); }), retroError("TulmRetrolexicon::TulmRetrolexicon not a retro lexicon "));
    // A writer is refused with another message than a reader: the pad file's complaint about the
    // index size, instead of the retro lexicon's own error.
    EXPECT_EQ(messageOf([&] { open(true); }), "TulmPadFileException: TulmPadFile::TulmPadFile bad index size " + name);
}

}  // namespace
