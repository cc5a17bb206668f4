// The documents of one index shard that hold every scored term of a query,
// with what scoring them takes: each one's length and the frequency of
// every scored term in it, and the shard's own statistics. Phrases are not
// checked yet: a candidate holds the words of every phrase, perhaps not side
// by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/SearchStatistics.h"

namespace quorvel::tulmex {

class SearchCandidates {
public:
    SearchCandidates() = default;
    explicit SearchCandidates(std::vector<uint32_t> terms) : scoredTerms(std::move(terms)) {}

    // The scored terms; frequencies come in this order.
    const std::vector<uint32_t>& terms() const { return scoredTerms; }
    size_t size() const { return documentList.size(); }
    uint32_t document(size_t i) const { return documentList[i]; }
    uint32_t length(size_t i) const { return lengthList[i]; }
    // The frequency of terms()[t] in the i-th candidate.
    uint32_t frequency(size_t i, size_t t) const { return frequencyTable[i * scoredTerms.size() + t]; }

    // Appends a candidate; `frequencies` holds one value per scored term
    // (std::invalid_argument otherwise).
    void add(uint32_t document, uint32_t length, const std::vector<uint32_t>& frequencies);

    // The shard's statistics: its document count and total length, and the
    // document frequency of every scored term.
    SearchStatistics statistics;

private:
    std::vector<uint32_t> scoredTerms;
    std::vector<uint32_t> documentList;  // in the order added (the searcher: ascending)
    std::vector<uint32_t> lengthList;
    std::vector<uint32_t> frequencyTable;  // one row of terms().size() values per candidate
};

}  // namespace quorvel::tulmex
