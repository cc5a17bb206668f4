// One result of a search: the document, its score, how often each clause of
// the query occurs in it, and its best passage (see PassageSelector) as the
// window's bounds and the clause occurrences inside it.
#pragma once

#include <cstdint>
#include <vector>

#include "search/MatchedSpan.h"

namespace quorvel::tulmex {

struct SearchHit {
    uint32_t document = 0;
    double score = 0;
    // Per clause of the query, in query order: the occurrences of the term,
    // or of the phrase, in the document (from its local definition).
    std::vector<uint32_t> frequencies;
    // The passage: from the start of its first occurrence to the end of the
    // last-ending one.
    uint32_t windowStart = 0;
    uint64_t windowEnd = 0;
    std::vector<MatchedSpan> spans;

    bool operator==(const SearchHit&) const = default;
};

}  // namespace quorvel::tulmex
