// The best passage of a document: among the windows that start at an
// occurrence of a query clause and reach `width` positions further, the one
// holding the most distinct clauses, then the most occurrences, then the
// earliest. An occurrence is inside a window when it starts at or after the
// window's first occurrence and ends within its reach; a window whose first
// occurrence alone is longer than its reach and holds nothing else keeps that
// occurrence.
//
// The occurrences are sorted once (by position, then by end) and the windows
// swept with two cursors, so the cost is O(n log n) for n occurrences, not
// one pass over the later occurrences for each of them.
#pragma once

#include <cstdint>
#include <vector>

#include "search/MatchedSpan.h"

namespace quorvel::tulmex {

class PassageSelector {
public:
    static constexpr uint32_t WINDOW = 160;

    struct Passage {
        uint32_t start = 0;              // where the first occurrence inside begins
        uint64_t end = 0;                // where the last-ending occurrence inside ends
        std::vector<MatchedSpan> spans;  // the occurrences inside, by position (then length, clause)
        bool operator==(const Passage&) const = default;
    };

    // The best window of `occurrences` (any order); an empty passage for none.
    static Passage best(std::vector<MatchedSpan> occurrences, uint32_t width = WINDOW);
};

}  // namespace quorvel::tulmex
