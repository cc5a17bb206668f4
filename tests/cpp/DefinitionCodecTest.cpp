// The codecs of the three definition kinds on their own, without an index:
// the bytes they write, what they decode from them, and what they say of a
// definition whose own fields are wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/LocalIndexDefinition.h"
#include "documents/TermIndexDefinition.h"
#include "lexicon/LexiconIndexDefinition.h"

namespace quorvel::tulmex {
namespace {

using Bytes = std::vector<uint8_t>;
using Document = TermIndexDefinition::Document;
using TermCG = TermIndexDefinition::TermCG;
using Localisation = LocalIndexDefinition::Localisation;
using Term = LocalIndexDefinition::Term;
using WordEntry = LexiconIndexDefinition::WordEntry;

// Gives the viewed bytes a vector of their own, so a test can alter, compare or decode them after
// the same file has been put to further use.
Bytes copyOf(TulmFile::Bytes bytes) { return {bytes.begin(), bytes.end()}; }

// The frequency is passed apart from the documents and nothing here ties the two: one case below
// gives 200 to a group whose only document counts 0.
TermCG group(uint8_t cg, uint32_t frequency, std::vector<Document> documents) {
    TermCG made(cg, frequency);
    made.documents = std::move(documents);
    return made;
}

// Places are moved in just as given, neither sorted nor checked, so a test can build terms with
// positions running backwards or with values the codec refuses.
Term term(uint32_t ident, uint8_t cg, std::vector<Localisation> places) {
    Term made(ident, cg);
    made.localisation = std::move(places);
    return made;
}

// In the first case, 17 is the flag, 7 the identifier in four bytes (lowest first) and 8 the
// three-byte length of what follows. The group is 61, cg 3, frequency 5 and 2 documents: 10 with
// 2, then the step 2 (12 - 10) with 3. In the second, 4 - 5 = -1 is stored as the unsigned
// 0xFFFFFFFF in the five-byte form, and decoding has to wrap round to 4 again.
TEST(DefinitionCodecTest, TermDefinitionBytesAndBack) {
    struct Case {
        const char* name;
        std::vector<TermCG> groups;
        Bytes bytes;  // unpadded
    } cases[] = {
        {"one group", {group(3, 5, {{10, 2}, {12, 3}})}, {17, 7, 0, 0, 0, 8, 0, 0, 61, 3, 5, 2, 10, 2, 2, 3}},
        {"descending identifiers wrap", {group(0, 0, {{5, 1}, {4, 1}})},
         {17, 7, 0, 0, 0, 12, 0, 0, 61, 0, 0, 2, 5, 1, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 1}},
        {"empty group, then one", {group(1, 0, {}), group(2, 200, {{0, 0}})},
         {17, 7, 0, 0, 0, 11, 0, 0, 61, 1, 0, 0, 61, 2, 0x80, 200, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TulmFile file("unused");
        const uint64_t size = TermIndexDefinition::sizeOf(c.groups, 1u << 24);
        // sizeOf never goes below MINIMUM_SIZE, while encode hands back the unpadded bytes; the
        // two may therefore differ for a short definition.
        EXPECT_EQ(size, std::max<uint64_t>(c.bytes.size(), TermIndexDefinition::MINIMUM_SIZE));
        const Bytes bytes = copyOf(TermIndexDefinition::encode(file, 7, c.groups, uint32_t(size), 1u << 24));
        EXPECT_EQ(bytes, c.bytes);
        std::vector<TermCG> decoded;
        EXPECT_EQ(TermIndexDefinition::decode(file, bytes, 7, decoded), TermIndexDefinition::Fault::None);
        EXPECT_EQ(decoded, c.groups);
    }
}

TEST(DefinitionCodecTest, TermDefinitionFaults) {
    TulmFile file("unused");
    // With a three-byte length at offsets 5 to 7, the first group's flag falls at offset 8, which
    // is the byte the last case changes.
    const Bytes sound = copyOf(TermIndexDefinition::encode(file, 7, {group(3, 5, {{10, 2}})}, 18, 1u << 24));
    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
        TermIndexDefinition::Fault fault;
    } cases[] = {
        {"flag", 0, 18, TermIndexDefinition::Fault::Flag},
        {"identifier", 1, 8, TermIndexDefinition::Fault::Ident},
        {"group flag", 8, 60, TermIndexDefinition::Fault::GroupFlag},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the sound bytes again, so that a single changed byte accounts for
        // the fault reported.
        Bytes bytes = sound;
        bytes[c.at] = c.value;
        std::vector<TermCG> decoded;
        EXPECT_EQ(TermIndexDefinition::decode(file, bytes, 7, decoded), c.fault);
    }
}

// The head takes 11 bytes: flag 19, the internal id in three, 1000 (0xE8, 3) in four and the
// payload length 15 in three. Positions run on from one term to the next: after 20, the second
// term's 5 is the step -15, stored as 0x71 (128 - 15). The third term has no places, yet still
// writes its count 0.
TEST(DefinitionCodecTest, LocalDefinitionBytesHeadAndBack) {
    const std::vector<Term> terms = {term(5, 2, {{10, 3}, {20, 4}}), term(1, 0, {{5, 255}}), term(9, 1, {})};
    TulmFile file("unused");
    const LocalIndexDefinition::Size size = LocalIndexDefinition::sizeOf(terms, 1u << 24);
    ASSERT_EQ(size.unfit, LocalIndexDefinition::Unfit::None);
    const Bytes bytes = copyOf(LocalIndexDefinition::encode(file, 1, 1000, terms, uint32_t(size.bytes), 1u << 24));
    // Term steps 5, -4, 8; position steps 10, 10, -15, each one byte.
    const Bytes expected = {19, 1, 0, 0, 0xE8, 3, 0, 0, 15, 0, 0, 5, 2, 2, 10, 3, 10, 4, 0x7C, 0, 1, 0x71, 255, 8, 1, 0};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(size.bytes, expected.size());

    EXPECT_TRUE(LocalIndexDefinition::headNames(bytes, 1, 1000));
    EXPECT_FALSE(LocalIndexDefinition::headNames(bytes, 2, 1000));
    EXPECT_FALSE(LocalIndexDefinition::headNames(bytes, 1, 1001));
    // The second identifier fills offsets 4 to 7, so seven bytes stop one short of it; headNames
    // has to answer false for such a piece.
    EXPECT_FALSE(LocalIndexDefinition::headNames(TulmFile::Bytes(bytes).first(7), 1, 1000));

    EXPECT_EQ(LocalIndexDefinition::decodeHeader(file, bytes, 1, 1000), LocalIndexDefinition::Fault::None);
    std::vector<Term> decoded;
    LocalIndexDefinition::decodeTerms(file, decoded);
    EXPECT_EQ(decoded, terms);
    // Decoding the terms has used up the buffer, so the header is decoded again to put the file
    // back at the first term before they are counted.
    EXPECT_EQ(LocalIndexDefinition::decodeHeader(file, bytes, 1, 1000), LocalIndexDefinition::Fault::None);
    EXPECT_EQ(LocalIndexDefinition::countTerms(file), 3u);

    EXPECT_EQ(LocalIndexDefinition::decodeHeader(file, bytes, 2, 1000), LocalIndexDefinition::Fault::InternalId);
    EXPECT_EQ(LocalIndexDefinition::decodeHeader(file, bytes, 1, 1001), LocalIndexDefinition::Fault::Ident);
    Bytes badFlag = bytes;
    // 17 is the flag a term definition starts with, so the neighbouring kind is refused here by
    // its first byte.
    badFlag[0] = 17;
    EXPECT_EQ(LocalIndexDefinition::decodeHeader(file, badFlag, 1, 1000), LocalIndexDefinition::Fault::Flag);
}

TEST(DefinitionCodecTest, LocalDefinitionRefusesWhatItCannotHold) {
    struct Case {
        const char* name;
        std::vector<Term> terms;
        LocalIndexDefinition::Unfit unfit;
    } cases[] = {
        {"256 localisations", {term(1, 0, std::vector<Localisation>(256))}, LocalIndexDefinition::Unfit::Localisations},
        {"length 256", {term(1, 0, {{0, 256}})}, LocalIndexDefinition::Unfit::Length},
        {"too large", {term(1, 0, std::vector<Localisation>(255)), term(2, 0, std::vector<Localisation>(255))},
         LocalIndexDefinition::Unfit::Size},
    };
    // Under the limit of 300 the first case is also too large, since 256 places need at least two
    // bytes each; it must still be reported for its count. The last case holds 255 places per
    // term, the highest count accepted, so only the size is left to refuse.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LocalIndexDefinition::sizeOf(c.terms, 300).unfit, c.unfit);
    }
}

// The definition of `entries` under `key`, encoded entry by entry.
Bytes lexiconDefinition(TulmFile& file, uint32_t key, const std::vector<WordEntry>& entries) {
    file.createWriteBuffer(static_cast<uint32_t>(LexiconIndexDefinition::capacityFor(entries)));
    LexiconIndexDefinition::encodeHeader(file, key);
    for (const WordEntry& entry : entries) LexiconIndexDefinition::encodeEntry(file, entry);
    // The payload length comes last because it is known only once every entry has been written;
    // without this call the header would not carry it.
    LexiconIndexDefinition::encodePayloadLength(file);
    return copyOf(file.writtenBytes());
}

// Each compound pairs a preceding identifier with the resulting one. The first result is stored as
// a step from the word's own identifiant, the next from the result before it: 9 - 5 = 4, then 3 -
// 9 = -6, written 0x7A (128 - 6).
TEST(DefinitionCodecTest, LexiconDefinitionBytesLookupsAndBack) {
    TulmFile file("unused");
    const std::vector<WordEntry> entries = {{"ab", 5, {{2, 9}, {7, 3}}}, {"c", 1, {}}};
    const Bytes bytes = lexiconDefinition(file, 4, entries);
    // Steps 4 and -6 from the identifiant 5.
    const Bytes expected = {13, 4, 0, 0, 25, 0, 0, 2, 'a', 'b', 5, 0, 0, 0, 2, 2, 0, 0, 0, 4, 7, 0, 0, 0, 0x7A,
                            1, 'c', 1, 0, 0, 0, 0};
    EXPECT_EQ(bytes, expected);

    struct Lookup {
        const char* word;
        uint32_t prefix;
        uint32_t ident;
    } lookups[] = {{"ab", 0, 5}, {"ab", 2, 9}, {"ab", 7, 3}, {"ab", 5, 0}, {"c", 0, 1}, {"c", 2, 0}, {"d", 0, 0}};
    // Prefix 0 asks for the word's own identifiant; a prefix without a compound, or an unknown
    // word, gives 0. The header is decoded anew for each lookup because the search reads on from
    // where it ends.
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(std::string(l.word) + " after " + std::to_string(l.prefix));
        ASSERT_EQ(LexiconIndexDefinition::decodeHeader(file, bytes, 4), LexiconIndexDefinition::Fault::None);
        EXPECT_EQ(LexiconIndexDefinition::findIdentifiant(file, l.word, l.prefix), l.ident);
    }

    ASSERT_EQ(LexiconIndexDefinition::decodeHeader(file, bytes, 4), LexiconIndexDefinition::Fault::None);
    for (const WordEntry& entry : entries) {
        const WordEntry decoded = LexiconIndexDefinition::decodeEntry(file);
        EXPECT_EQ(decoded.word, entry.word);
        EXPECT_EQ(decoded.identifiant, entry.identifiant);
        EXPECT_EQ(decoded.compounds, entry.compounds);
    }
    // Two entries must use up exactly the 25 payload bytes; anything left over would mean that
    // decodeEntry and encodeEntry disagree on an entry's length.
    EXPECT_TRUE(file.endOfReadBuffer());
    EXPECT_EQ(LexiconIndexDefinition::decodeHeader(file, bytes, 5), LexiconIndexDefinition::Fault::Key);
    Bytes badFlag = bytes;
    badFlag[0] = 14;
    EXPECT_EQ(LexiconIndexDefinition::decodeHeader(file, badFlag, 4), LexiconIndexDefinition::Fault::Flag);
}

// An addition by copy gives the bytes of the definition re-encoded with the
// entries in the order the decoding path gives them (last first, a new word
// in front).
TEST(DefinitionCodecTest, LexiconAdditionByCopyEqualsReencoding) {
    TulmFile file("unused");
    const std::vector<WordEntry> entries = {{"ab", 5, {{2, 9}}}, {"c", 1, {}}};
    const Bytes bytes = lexiconDefinition(file, 4, entries);
    struct Case {
        const char* name;
        WordEntry entry;  // as the addition leaves it
        std::vector<WordEntry> reencoded;
    } cases[] = {
        {"compound of a known word", {"ab", 5, {{2, 9}, {1, 10}}}, {{"c", 1, {}}, {"ab", 5, {{2, 9}, {1, 10}}}}},
        {"new word", {"d", 10, {}}, {{"d", 10, {}}, {"c", 1, {}}, {"ab", 5, {{2, 9}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(LexiconIndexDefinition::decodeHeader(file, bytes, 4), LexiconIndexDefinition::Fault::None);
        LexiconIndexDefinition::Scan found;
        // True says that the entries are in the encoder's form, not that the word is there: the
        // scan for the new word "d" has to succeed too, and leaves in found what encodeAddition
        // needs.
        ASSERT_TRUE(LexiconIndexDefinition::scan(file, c.entry.word, found));
        LexiconIndexDefinition::encodeAddition(file, bytes, 4, found, c.entry);
        LexiconIndexDefinition::encodePayloadLength(file);
        // Copied before the next line, where lexiconDefinition creates a new write buffer on the
        // same file.
        const Bytes added = copyOf(file.writtenBytes());
        EXPECT_EQ(added, lexiconDefinition(file, 4, c.reencoded));
    }

    // A count written longer than needed is not in the encoder's form.
    const Bytes longCount = {13, 4, 0, 0, 8, 0, 0, 1, 'c', 1, 0, 0, 0, 0x80, 0};
    // The count 0 is spelled 0x80, 0 where a single 0 would do. The header still decodes, as its
    // length 8 is right; it is scan that has to refuse.
    ASSERT_EQ(LexiconIndexDefinition::decodeHeader(file, longCount, 4), LexiconIndexDefinition::Fault::None);
    LexiconIndexDefinition::Scan found;
    EXPECT_FALSE(LexiconIndexDefinition::scan(file, "c", found));
}

}  // namespace
}  // namespace quorvel::tulmex
