// How a document holding every clause of a query is scored: a sum over the
// query's scored terms t of weight(t) * part(tf(t, d)).
//
// BM25 (the default), with N documents of average length avgdl, df(t) of
// them holding t, and d of length dl (its simple-word occurrences):
//
//   weight(t)   = ln(1 + (N - df(t) + 0.5) / (df(t) + 0.5))
//   part(tf)    = tf * (k1 + 1) / (tf + k1 * (1 - b + b * dl / avgdl))
//
// The weight stays positive even for a term in every document. With
// avgdl = 0 (no words at all) dl / avgdl is taken as 1.
//
// BM25 with an idf floor f (withIdfFloor) weighs a term by the classic idf,
// floored:
//
//   weight(t)   = max(f, ln((N - df(t) + 0.5) / (df(t) + 0.5)))
//
// which is below 0 for a term in more than half the documents: such a term
// weighs f, so that very common words count almost nothing in long queries.
//
// tf-idf, the ranking of the first `tulm search`, which needs no lengths:
//
//   weight(t)   = ln(1 + N / df(t))
//   part(tf)    = 1 + ln tf
//
// tf is 0 or more; a term that is not in the document adds nothing.
#pragma once

#include <cstdint>

namespace quorvel::tulmex {

class Scoring {
public:
    enum class Model { Bm25, TfIdf };

    static constexpr double DEFAULT_K1 = 1.2;
    static constexpr double DEFAULT_B = 0.75;

    // k1 must be finite and at least 0, b within [0, 1]
    // (std::invalid_argument otherwise).
    static Scoring bm25(double k1 = DEFAULT_K1, double b = DEFAULT_B);
    static Scoring tfIdf();
    // This BM25 with the idf floored at `floor` (finite, at least 0;
    // std::invalid_argument otherwise, and for tf-idf).
    Scoring withIdfFloor(double floor) const;

    Model model() const { return kind; }
    double k1() const { return k1Value; }
    double b() const { return bValue; }
    bool hasIdfFloor() const { return floored; }
    double idfFloor() const { return floorValue; }
    // Whether scores depend on document lengths.
    bool usesLengths() const { return kind == Model::Bm25; }

    double termWeight(uint64_t documentFrequency, uint64_t documentCount) const;
    double frequencyPart(uint32_t frequency, uint32_t length, double averageLength) const;

private:
    Scoring(Model model, double k1, double b) : kind(model), k1Value(k1), bValue(b) {}

    Model kind;
    double k1Value;
    double bValue;
    bool floored = false;
    double floorValue = 0;
};

}  // namespace quorvel::tulmex
