/*
 * Checks the ranking parameters, then computes the two factors of a term's score: a weight from
 * its document frequency and a part from its frequency in one document. The model and the floor
 * flag choose the formula.
 */
#include "search/Scoring.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvel::tulmex {

Scoring Scoring::bm25(double k1, double b) {
    if (!std::isfinite(k1) || k1 < 0) throw std::invalid_argument("k1 must be a finite number of at least 0");
    // Written as a negated range test so that NaN, which fails the comparison, is refused too.
    if (!(b >= 0 && b <= 1)) throw std::invalid_argument("b must lie between 0 and 1");
    return Scoring(Model::Bm25, k1, b);
}

Scoring Scoring::tfIdf() { return Scoring(Model::TfIdf, 0, 0); }

Scoring Scoring::withIdfFloor(double floor) const {
    if (kind != Model::Bm25) throw std::invalid_argument("an idf floor belongs to BM25");
    if (!std::isfinite(floor) || floor < 0) throw std::invalid_argument("the idf floor must be a finite number of at least 0");
    Scoring out = *this;
    out.floored = true;
    out.floorValue = floor;
    return out;
}

double Scoring::termWeight(uint64_t documentFrequency, uint64_t documentCount) const {
    const auto n = static_cast<double>(documentCount);
    const auto df = static_cast<double>(documentFrequency);
    if (kind == Model::TfIdf) return df == 0 ? 0.0 : std::log(1.0 + n / df);
    // With n = 10 and df = 8 the logarithm is ln(2.5 / 8.5), about -1.22, so the floor is
    // returned.
    if (floored) return std::max(floorValue, std::log((n - df + 0.5) / (df + 0.5)));
    // 1 + (N - df + 0.5) / (df + 0.5) = (N + 1) / (df + 0.5): the same
    // value, positive as long as df <= N.
    return std::log((n + 1.0) / (df + 0.5));
}

double Scoring::frequencyPart(uint32_t frequency, uint32_t length, double averageLength) const {
    if (frequency == 0) return 0.0;
    const auto tf = static_cast<double>(frequency);
    if (kind == Model::TfIdf) return 1.0 + std::log(tf);
    const double ratio = averageLength > 0 ? static_cast<double>(length) / averageLength : 1.0;
    // With k1 = 1.2, b = 0.75 and a ratio of 1, tf = 2 gives 4.4 / 3.2 = 1.375; as tf grows the
    // value approaches k1 + 1.
    return tf * (k1Value + 1.0) / (tf + k1Value * (1.0 - bValue + bValue * ratio));
}

}  // namespace quorvel::tulmex
