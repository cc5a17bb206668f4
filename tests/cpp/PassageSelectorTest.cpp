// The best passage: a table of small cases, and the sweep against the
// definition itself (every window tried, each over every later occurrence)
// on random occurrences, long ones and equal positions included.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include "search/PassageSelector.h"

using namespace quorvel::tulmex;

namespace {

using Spans = std::vector<MatchedSpan>;

// The definition, window by window: the occurrences from the i-th on (by
// position, length, clause) that end within its reach, or the i-th alone;
// the first window with the most distinct clauses, then occurrences, wins.
Spans definition(Spans occurrences, uint32_t width) {
    // The order is settled fully, down to the clause, because the result is compared span by span:
    // two spans at one position with different lengths must come out the same way round whatever
    // the input order.
    std::sort(occurrences.begin(), occurrences.end(), [](const MatchedSpan& a, const MatchedSpan& b) {
        return std::tie(a.position, a.length, a.clause) < std::tie(b.position, b.length, b.clause);
    });
    Spans best;
    // A window holds at least one span, so its key is at least {1, 1} and the first window
    // replaces this. Only an empty input leaves `best` empty.
    std::pair<size_t, size_t> bestKey{0, 0};
    for (size_t i = 0; i < occurrences.size(); ++i) {
        Spans inside;
        // The scan runs to the end instead of stopping at the first span that reaches too far,
        // since a later, shorter one may still fit. From position 5 with width 10 the reach is 15:
        // a span at 9 of length 8 ends at 17 and is out, one at 12 of length 1 ends at 13 and is
        // in.
        for (size_t j = i; j < occurrences.size(); ++j)
            if (occurrences[j].end() <= uint64_t(occurrences[i].position) + width) inside.push_back(occurrences[j]);
        // Reached only when the i-th span is itself longer than the width and no later one fits.
        // If a later one fits, the i-th stays out of its own window.
        if (inside.empty()) inside.push_back(occurrences[i]);
        std::set<uint32_t> clauses;
        for (const MatchedSpan& s : inside) clauses.insert(s.clause);
        const std::pair<size_t, size_t> key{clauses.size(), inside.size()};
        // Pairs compare clauses first, so {2, 2} beats {1, 3}. The strict comparison leaves an
        // equal later window behind the earlier one.
        if (key > bestKey) {
            bestKey = key;
            best = inside;
        }
    }
    return best;
}

TEST(PassageSelectorTest, SmallCases) {
    struct Case {
        const char* name;
        Spans occurrences;
        uint32_t width;
        Spans expected;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, 160, {}},
        {"one", {{7, 3, 0}}, 160, {{7, 3, 0}}},
        {"distinct clauses beat more occurrences",
         {{0, 1, 0}, {2, 1, 0}, {4, 1, 0}, {100, 1, 0}, {105, 1, 1}},
         10,
         {{100, 1, 0}, {105, 1, 1}}},
        {"more occurrences beat an earlier window",
         {{0, 1, 0}, {50, 1, 0}, {52, 1, 0}},
         10,
         {{50, 1, 0}, {52, 1, 0}}},
        {"the earliest of equal windows", {{0, 1, 0}, {50, 1, 0}}, 10, {{0, 1, 0}}},
        {"an occurrence must end within the reach",
         {{0, 2, 0}, {9, 4, 1}, {12, 1, 0}},
         10,
         {{9, 4, 1}, {12, 1, 0}}},
        {"a first occurrence longer than the window keeps a later short one",
         {{0, 200, 0}, {5, 3, 1}},
         160,
         {{5, 3, 1}}},
        {"a lone long occurrence is kept", {{0, 200, 0}}, 160, {{0, 200, 0}}},
        {"unsorted input", {{30, 1, 1}, {25, 1, 0}, {1, 1, 0}}, 10, {{25, 1, 0}, {30, 1, 1}}},
    };
    for (const Case& c : cases) {
        const PassageSelector::Passage passage = PassageSelector::best(c.occurrences, c.width);
        EXPECT_EQ(passage.spans, c.expected) << c.name;
        // With no spans there is no front() to read, so the start goes unchecked.
        if (c.expected.empty()) continue;
        EXPECT_EQ(passage.start, c.expected.front().position) << c.name;
    }
}

TEST(PassageSelectorTest, TheSweepChoosesWhatTheDefinitionChooses) {
    std::mt19937 random(20240611);
    for (int round = 0; round < 400; ++round) {
        const size_t n = random() % 60;
        // A spread of 1 puts all spans at position 0, which tests the order among equal positions.
        const uint32_t spread = 1 + random() % 2000;
        const uint32_t clauses = 1 + random() % 4;
        Spans occurrences;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t length = random() % 10 == 0 ? 150 + random() % 106 : 1 + random() % 12;
            occurrences.push_back({uint32_t(random() % spread), length, uint32_t(random() % clauses)});
        }
        const Spans expected = definition(occurrences, PassageSelector::WINDOW);
        const PassageSelector::Passage passage = PassageSelector::best(occurrences);
        // An assertion, so the first mismatch ends the test; with the fixed seed, the round number
        // is enough to find the same input again.
        ASSERT_EQ(passage.spans, expected) << "round " << round;
        if (expected.empty()) continue;
        // The furthest end need not belong to the last span: one at 5 of length 100 ends at 105, a
        // later one at 10 of length 3 ends at 13.
        uint64_t end = 0;
        for (const MatchedSpan& s : expected) end = std::max(end, s.end());
        EXPECT_EQ(passage.end, end);
    }
}

}  // namespace
