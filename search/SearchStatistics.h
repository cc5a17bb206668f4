// The collection statistics a ranking needs, as a value: the number of
// documents, their total length (simple-word occurrences) and, for every
// scored term, the number of documents holding it.
//
// Each index shard gives its own; the sum over the shards (add) is the
// statistics of the whole collection, so that every shard scores its
// candidates as one index holding all the documents would.
#pragma once

#include <cstdint>
#include <map>

namespace quorvel::tulmex {

class SearchStatistics {
public:
    uint64_t documentCount = 0;
    uint64_t totalLength = 0;
    std::map<uint32_t, uint64_t> documentFrequencies;  // term -> documents holding it

    // Adds the statistics of another shard to these.
    void add(const SearchStatistics& shard);
    // Total length / document count; 0 for no document.
    double averageLength() const;
    // 0 for a term the statistics do not name.
    uint64_t documentFrequency(uint32_t term) const;

    bool operator==(const SearchStatistics&) const = default;
};

}  // namespace quorvel::tulmex
