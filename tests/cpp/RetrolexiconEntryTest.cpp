// The retro lexicon's entry codec on its own: the bytes of each kind, what is
// decoded from them, and the entries it refuses.
#include <gtest/gtest.h>

#include <vector>

#include "lexicon/RetrolexiconEntry.h"

namespace quorvel::tulmex {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = RetrolexiconEntry::Kind;

TEST(RetrolexiconEntryTest, BytesOfEachKindAndBack) {
    struct Case {
        const char* name;
        RetrolexiconEntry entry;
        Bytes bytes;  // all 9, the written ones first
        uint32_t written;
    } cases[] = {
        {"compound", RetrolexiconEntry::compound(0x04030201, 0x08070605), {31, 1, 2, 3, 4, 5, 6, 7, 8}, 9},
        {"simple", RetrolexiconEntry::simple(200, 0x0102030405), {37, 200, 1, 2, 3, 4, 5, 0, 0}, 7},
        {"simple, empty word at the largest offset", RetrolexiconEntry::simple(0, RetrolexiconEntry::MAX_WORD_OFFSET),
         {37, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, 7},
        {"empty", RetrolexiconEntry(), {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.entry.fits());
        const auto encoded = c.entry.encode();
        EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), c.bytes);
        EXPECT_EQ(c.entry.encodedSize(), c.written);
        const auto decoded = RetrolexiconEntry::decode(c.bytes);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->kind, c.entry.kind);
        EXPECT_EQ(decoded->identifiant_a, c.entry.identifiant_a);
        EXPECT_EQ(decoded->identifiant_s, c.entry.identifiant_s);
        EXPECT_EQ(decoded->wordLength, c.entry.wordLength);
        EXPECT_EQ(decoded->wordOffset, c.entry.wordOffset);
    }
}

// The two bytes a simple entry never writes are not read either: whatever
// lies there, the word is the same.
TEST(RetrolexiconEntryTest, SimpleIgnoresItsLastTwoBytes) {
    const auto decoded = RetrolexiconEntry::decode(Bytes{37, 3, 0, 0, 0, 0, 90, 0xAB, 0xCD});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->kind, Kind::Simple);
    EXPECT_EQ(decoded->wordLength, 3u);
    EXPECT_EQ(decoded->wordOffset, 90);
}

TEST(RetrolexiconEntryTest, RefusesUnknownKindsShortBytesAndUnfitFields) {
    for (uint8_t first : {uint8_t(1), uint8_t(13), uint8_t(30), uint8_t(32), uint8_t(36), uint8_t(38), uint8_t(255)}) {
        SCOPED_TRACE(int(first));
        EXPECT_FALSE(RetrolexiconEntry::decode(Bytes{first, 0, 0, 0, 0, 0, 0, 0, 0}).has_value());
    }
    EXPECT_FALSE(RetrolexiconEntry::decode(Bytes{31, 1, 0, 0, 0, 2, 0, 0}).has_value());
    EXPECT_FALSE(RetrolexiconEntry::simple(256, 10).fits());
    EXPECT_FALSE(RetrolexiconEntry::simple(1, RetrolexiconEntry::MAX_WORD_OFFSET + 1).fits());
    EXPECT_FALSE(RetrolexiconEntry::simple(1, -1).fits());
}

}  // namespace
}  // namespace quorvel::tulmex
