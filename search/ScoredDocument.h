// A document with its score, and the order of a ranking: higher score first,
// the smaller document identifier first among equal scores. A score that is
// not a number ranks below every other.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace quorvel::tulmex {

struct ScoredDocument {
    uint32_t document = 0;
    double score = 0;

    static bool ranksBefore(const ScoredDocument& a, const ScoredDocument& b) {
        const double x = std::isnan(a.score) ? -std::numeric_limits<double>::infinity() : a.score;
        const double y = std::isnan(b.score) ? -std::numeric_limits<double>::infinity() : b.score;
        if (x != y) return x > y;
        return a.document < b.document;
    }
    bool operator==(const ScoredDocument&) const = default;
};

}  // namespace quorvel::tulmex
