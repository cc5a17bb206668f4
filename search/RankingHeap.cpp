/*
 * Ranks scored documents lazily: the constructor builds a heap and each pop takes the best one
 * left, so ordering work stops once the caller has enough.
 */
#include "search/RankingHeap.h"

#include <algorithm>
#include <cassert>

namespace quorvel::tulmex {

namespace {

// std:: heaps keep the greatest element on top: "less" is "ranks after".
bool ranksAfter(const ScoredDocument& a, const ScoredDocument& b) { return ScoredDocument::ranksBefore(b, a); }

}  // namespace

RankingHeap::RankingHeap(std::vector<ScoredDocument> scored) : heap(std::move(scored)) {
    std::make_heap(heap.begin(), heap.end(), ranksAfter);
}

ScoredDocument RankingHeap::pop() {
    assert(!heap.empty());
    // Moves the best document to the back and restores the heap over the rest.
    std::pop_heap(heap.begin(), heap.end(), ranksAfter);
    ScoredDocument top = heap.back();
    heap.pop_back();
    return top;
}

std::vector<ScoredDocument> RankingHeap::best(std::vector<ScoredDocument> scored, size_t k) {
    RankingHeap ranking(std::move(scored));
    std::vector<ScoredDocument> out;
    // Bounded by the heap's size, so a huge k reserves no excess memory.
    out.reserve(std::min(k, ranking.size()));
    while (out.size() < k && !ranking.empty()) out.push_back(ranking.pop());
    return out;
}

}  // namespace quorvel::tulmex
