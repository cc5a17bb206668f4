// The k-way merge of postings sources (run files, the memory buffer): the
// terms of all sources in increasing order, each with all its postings,
// sorted by category then document.
#pragma once

#include <memory>
#include <queue>
#include <vector>

#include "pipeline/TermPostingsSource.h"

namespace quorvel::tulmex {

class RunMerger : public TermPostingsSource {
public:
    explicit RunMerger(std::vector<std::unique_ptr<TermPostingsSource>> sources);
    bool next(TermPostings& out) override;

private:
    struct Head {
        uint32_t term;
        size_t source;
        bool operator>(const Head& other) const {
            return term != other.term ? term > other.term : source > other.source;
        }
    };
    void advance(size_t source);

    std::vector<std::unique_ptr<TermPostingsSource>> sources;
    std::vector<TermPostings> current;
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
};

}  // namespace quorvel::tulmex
