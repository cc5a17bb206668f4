/*
 * Sums the counts of several shards into one set of statistics and answers a ranking's lookups
 * from it.
 */
#include "search/SearchStatistics.h"

namespace quorvel::tulmex {

void SearchStatistics::add(const SearchStatistics& shard) {
    documentCount += shard.documentCount;
    totalLength += shard.totalLength;
    // The shards must hold different documents: one present in two shards would count twice for
    // its terms.
    for (const auto& [term, frequency] : shard.documentFrequencies) documentFrequencies[term] += frequency;
}

double SearchStatistics::averageLength() const {
    return documentCount == 0 ? 0.0 : static_cast<double>(totalLength) / static_cast<double>(documentCount);
}

uint64_t SearchStatistics::documentFrequency(uint32_t term) const {
    const auto found = documentFrequencies.find(term);
    return found == documentFrequencies.end() ? 0 : found->second;
}

}  // namespace quorvel::tulmex
