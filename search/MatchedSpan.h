// An occurrence of a query clause in a document: where it begins and how
// long it is, in the unit of the local index's positions (characters for
// `tulm index`), and the index of the clause in its query. A phrase's span
// runs from its first word's start to its last word's end.
#pragma once

#include <cstdint>

namespace quorvel::tulmex {

struct MatchedSpan {
    uint32_t position = 0;
    uint32_t length = 0;
    uint32_t clause = 0;

    uint64_t end() const { return uint64_t(position) + length; }
    bool operator==(const MatchedSpan&) const = default;
};

}  // namespace quorvel::tulmex
