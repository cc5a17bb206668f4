// Scored documents handed out best first, in ranking order (see
// ScoredDocument), from a binary heap: building it costs O(n) and each
// document taken O(log n), so the k best of n cost O(n + k log n) and a
// caller that rejects some of them (a phrase that is not there) simply takes
// more.
#pragma once

#include <cstddef>
#include <vector>

#include "search/ScoredDocument.h"

namespace quorvel::tulmex {

class RankingHeap {
public:
    explicit RankingHeap(std::vector<ScoredDocument> scored);

    bool empty() const { return heap.empty(); }
    size_t size() const { return heap.size(); }
    // Removes and returns the best remaining document; the heap must not be
    // empty.
    ScoredDocument pop();

    // The `k` best of `scored`, in ranking order.
    static std::vector<ScoredDocument> best(std::vector<ScoredDocument> scored, size_t k);

private:
    std::vector<ScoredDocument> heap;
};

}  // namespace quorvel::tulmex
