// The writer's cache of known terms: a key is found by its hash and its
// bytes together, and the cache forgets everything once it holds its limit.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pipeline/StringHash.h"
#include "pipeline/TermCache.h"

using namespace quorvel::tulmex;

TEST(TermCacheTest, FindsWhatWasAddedThroughGrowthAndNothingElse) {
    TermCache cache(100000);
    for (uint32_t i = 0; i < 5000; ++i) {
        const std::string key = "word" + std::to_string(i);
        cache.add(key, wordHash(key), i + 1);
    }
    for (uint32_t i = 0; i < 5000; ++i) {
        const std::string key = "word" + std::to_string(i);
        ASSERT_EQ(cache.find(key, wordHash(key)), i + 1) << key;
    }
    EXPECT_EQ(cache.find("word5000", wordHash("word5000")), std::nullopt);
}

TEST(TermCacheTest, SameHashOtherBytesIsAnotherTerm) {
    TermCache cache(100);
    cache.add("free software", 42, 7);
    cache.add("free", 42, 8);
    EXPECT_EQ(cache.find("free software", 42), 7u);
    EXPECT_EQ(cache.find("free", 42), 8u);
    EXPECT_EQ(cache.find("software", 42), std::nullopt);
    EXPECT_EQ(cache.find("free software", 43), std::nullopt);
}

TEST(TermCacheTest, EmptiedWholeAtItsLimit) {
    TermCache cache(3);
    for (uint32_t i = 1; i <= 3; ++i) cache.add("t" + std::to_string(i), wordHash("t" + std::to_string(i)), i);
    EXPECT_EQ(cache.size(), 3u);
    cache.add("t4", wordHash("t4"), 4);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.find("t1", wordHash("t1")), std::nullopt);
    EXPECT_EQ(cache.find("t4", wordHash("t4")), 4u);
}

// Every byte of a word counts, whatever its length (eight bytes at a time,
// then an overlapping tail): words that differ in one byte, or only in
// length, hash apart, in the low bits too.
TEST(WordHashTest, WordsThatDifferInOneByteOrInLengthHashApart) {
    std::set<uint64_t> hashes;
    std::set<uint64_t> lowBits;
    size_t words = 0;
    for (size_t length = 0; length <= 40; ++length) {
        const std::string base(length, 'a');
        hashes.insert(wordHash(base));
        ++words;
        for (size_t at = 0; at < length; ++at)
            for (const char c : {'b', 'z', '\xC3'}) {
                std::string word = base;
                word[at] = c;
                hashes.insert(wordHash(word));
                lowBits.insert(wordHash(word) & 0xFFFF);
                ++words;
            }
    }
    EXPECT_EQ(hashes.size(), words);
    EXPECT_GT(lowBits.size(), (words - 41) * 9 / 10);  // nearly all apart in 16 bits
}
