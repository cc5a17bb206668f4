// The collocation learner's pair counts: gathered keys sorted and folded in
// give the counts a plain map gives, however often they are folded; the
// learner's pruning keeps it under its limit without losing a frequent pair;
// and the pairs selected from the threads' counts apart are those selected
// once they are merged.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pipeline/CollocationLearner.h"
#include "pipeline/PairCounts.h"
#include "TestSupport.h"

using namespace quorvel::tulmex;

namespace {

// Keys shaped like the learner's (first word << 32 | second word), skewed so
// that a few repeat often, plus keys with every bit set.
std::vector<uint64_t> skewedKeys(size_t n, uint32_t vocabulary, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<uint64_t> keys;
    for (size_t i = 0; i < n; ++i) {
        const auto a = static_cast<uint32_t>(random() % vocabulary);
        const auto b = static_cast<uint32_t>((random() % vocabulary) * (random() % 4 == 0 ? 1 : 0));
        keys.push_back(uint64_t(a) << 32 | b);
    }
    keys.push_back(~uint64_t(0));
    keys.push_back(~uint64_t(0));
    keys.push_back(0);
    return keys;
}

// Pairs (first << 32 | second) of numbers drawn below the given bounds, with
// the bits of `shared` set in every key.
std::vector<uint64_t> shapedKeys(size_t n, uint32_t firstBound, uint32_t secondBound, uint64_t shared,
                                 unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<uint64_t> keys;
    for (size_t i = 0; i < n; ++i)
        keys.push_back(uint64_t(random() % firstBound) << 32 | (random() % secondBound) | shared);
    return keys;
}

std::map<uint64_t, uint32_t> listed(PairCounts& counts) {
    std::map<uint64_t, uint32_t> out;
    uint64_t previous = 0;
    bool first = true;
    counts.forEach([&](uint64_t key, uint32_t count) {
        EXPECT_TRUE(first || previous < key) << "keys out of order or repeated";
        first = false;
        previous = key;
        out[key] = count;
    });
    return out;
}

}  // namespace

TEST(PairCountsTest, CountsAsAMapDoesWhateverTheFolding) {
    const std::vector<uint64_t> keys = skewedKeys(20000, 300, 7);
    std::map<uint64_t, uint32_t> expected;
    for (uint64_t key : keys) ++expected[key];
    struct Case {
        size_t pending;  // keys gathered before a fold
        size_t batch;    // keys handed over per call
    };
    for (const Case& c : {Case{1, 1}, Case{3, 50}, Case{1024, 7}, Case{1024, 5000}, Case{1 << 20, 20003}}) {
        PairCounts counts(c.pending);
        for (size_t from = 0; from < keys.size(); from += c.batch)
            counts.addEach({keys.begin() + from, keys.begin() + std::min(keys.size(), from + c.batch)});
        EXPECT_EQ(listed(counts), expected) << "pending " << c.pending << ", batch " << c.batch;
        EXPECT_EQ(counts.size(), expected.size());
        EXPECT_EQ(counts.get(~uint64_t(0)), expected[~uint64_t(0)]);
        EXPECT_EQ(counts.get(uint64_t(12345) << 32 | 1), 0u);
    }
}

TEST(PairCountsTest, RadixSortSortsWhicheverDigitsDiffer) {
    for (const std::vector<uint64_t>& start :
         {skewedKeys(5000, 1u << 20, 1), skewedKeys(3000, 3, 2), std::vector<uint64_t>{5, 5, 5},
          shapedKeys(4000, 1u << 17, 1u << 17, uint64_t(1) << 30 | uint64_t(1) << 61, 6),
          shapedKeys(4000, 1u << 31, 1, 7, 7), shapedKeys(4000, 1, 0xFFFFFFFF, 0, 8),
          shapedKeys(4000, 0xFFFFFFFF, 0xFFFFFFFF, 0, 9),
          std::vector<uint64_t>{uint64_t(1) << 63, 1, uint64_t(1) << 40, 0}, std::vector<uint64_t>{}}) {
        std::vector<uint64_t> keys = start, expected = start;
        PairCounts::radixSort(keys);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keys, expected);
    }
}

TEST(PairCountsTest, MergeMapsTheOthersKeysAndKeepsOrder) {
    const std::vector<uint64_t> mine = skewedKeys(3000, 50, 3), theirs = skewedKeys(4000, 50, 4);
    // A mapping that reverses the order of the first word.
    auto reversed = [](uint64_t key) { return uint64_t(~uint32_t(key >> 32)) << 32 | (key & 0xFFFFFFFF); };
    std::map<uint64_t, uint32_t> expected;
    for (uint64_t key : mine) ++expected[key];
    for (uint64_t key : theirs) ++expected[reversed(key)];
    PairCounts counts(100), other(64);
    counts.addEach(mine);
    other.addEach(theirs);
    counts.mergeMapped(other, reversed);
    EXPECT_EQ(listed(counts), expected);
    EXPECT_EQ(other.size(), 0u);
    // Keeping and renumbering in order (second words here are below 50, or
    // all ones).
    auto narrowed = [](uint64_t key) { return (key >> 32) << 16 | (key & 0xFFFF); };
    counts.retain([](uint64_t, uint32_t count) { return count > 2; }, narrowed);
    std::map<uint64_t, uint32_t> kept;
    for (const auto& [key, count] : expected)
        if (count > 2) kept[narrowed(key)] = count;
    EXPECT_EQ(listed(counts), kept);
}

TEST(PairCountsTest, PrunedLearnerStaysUnderItsLimitAndKeepsFrequentPairs) {
    // Many rare words, one pair that occurs throughout: past its limit the
    // learner drops what occurs rarely, not the pair.
    const size_t limit = 256 << 10;
    CollocationLearner learner(limit);
    std::mt19937 random(11);
    for (int text = 0; text < 200; ++text) {
        std::string words;
        for (int w = 0; w < 200; ++w) words += "w" + std::to_string(random()) + " ";
        words += "ada lovelace, ";
        learner.add(Tokeniser::tokens(words, 0));
        EXPECT_LE(learner.memoryBytes(), limit);
    }
    EXPECT_EQ(learner.wordCount(), 200u * 202u);
    EXPECT_EQ(learner.select(100, 0.5), (std::vector<std::vector<std::string>>{{"ada", "lovelace"}}));
}

TEST(PairCountsTest, PairsSelectedFromUnmergedCountsAreThoseOfTheMergedCounts) {
    // Counts in three parts: the learner's own text and two threads' files.
    // "new york" occurs a few times in each file, so that only the sum of
    // the parts passes the higher minimum counts; "ada lovelace" only in the
    // learner's own text; "hash table" in both; the rest Zipf-drawn words.
    testkit::TempDir dir;
    std::mt19937 random(5);
    std::vector<std::string> vocabulary;
    for (int w = 0; w < 400; ++w) vocabulary.push_back("w" + std::to_string(w));
    auto zipfText = [&](int words) {
        std::string text;
        for (int w = 0; w < words; ++w) {
            const size_t rank = static_cast<size_t>(vocabulary.size() / (1.0 + random() % 400));
            text += vocabulary[std::min(rank, vocabulary.size() - 1)] + (random() % 9 == 0 ? ".\n" : " ");
        }
        return text;
    };
    std::vector<std::string> paths;
    for (int f = 0; f < 40; ++f) {
        paths.push_back(dir.path("f" + std::to_string(f) + ".txt"));
        std::ofstream(paths.back()) << zipfText(300) << " new york, " << zipfText(50) << " new york; hash table\n";
    }
    CollocationLearner learner(size_t(1) << 30);
    std::string own = zipfText(2000);
    for (int i = 0; i < 30; ++i) own += " ada lovelace. hash table. " + zipfText(20);
    learner.add(Tokeniser::tokens(own));
    ASSERT_EQ(learner.addFiles(paths, 2, 1 << 20), paths.size());

    const std::vector<std::pair<uint32_t, double>> cases = {{1, -1.0}, {2, 0.0}, {20, 0.3}, {45, 0.5},
                                                            {70, 0.2}, {81, 0.0}, {100000, -1.0}};
    std::vector<std::vector<std::vector<std::string>>> apart;
    for (const auto& [minCount, threshold] : cases) apart.push_back(learner.select(minCount, threshold));
    const uint64_t words = learner.wordCount();
    CollocationLearner merged(size_t(1) << 30);
    merged.merge(learner);
    EXPECT_EQ(merged.wordCount(), words);
    for (size_t c = 0; c < cases.size(); ++c)
        EXPECT_EQ(apart[c], merged.select(cases[c].first, cases[c].second))
            << "min count " << cases[c].first << ", threshold " << cases[c].second;
    // 80 times "new york" (2 a file), 70 times "hash table" (40 + 30).
    const std::vector<std::string> newYork = {"new", "york"}, adaLovelace = {"ada", "lovelace"},
                                   hashTable = {"hash", "table"};
    auto has = [](const std::vector<std::vector<std::string>>& pairs, const std::vector<std::string>& pair) {
        return std::find(pairs.begin(), pairs.end(), pair) != pairs.end();
    };
    EXPECT_TRUE(has(apart[4], newYork) && has(apart[4], hashTable) && !has(apart[4], adaLovelace));
    EXPECT_TRUE(!has(apart[5], newYork) && !has(apart[5], hashTable));
    EXPECT_TRUE(has(apart[2], adaLovelace));
    EXPECT_TRUE(apart[6].empty());
}
