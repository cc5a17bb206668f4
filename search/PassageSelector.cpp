#include "search/PassageSelector.h"

#include <algorithm>
#include <numeric>

namespace quorvel::tulmex {

namespace {

bool byPosition(const MatchedSpan& a, const MatchedSpan& b) {
    if (a.position != b.position) return a.position < b.position;
    if (a.length != b.length) return a.length < b.length;
    return a.clause < b.clause;
}

// The clauses and occurrences inside the window being swept.
class WindowCounts {
public:
    explicit WindowCounts(uint32_t clauseEnd) : perClause(clauseEnd, 0) {}
    void enter(uint32_t clause) {
        if (perClause[clause]++ == 0) ++distinct;
        ++occurrences;
    }
    void leave(uint32_t clause) {
        if (--perClause[clause] == 0) --distinct;
        --occurrences;
    }
    // (distinct clauses, occurrences); an empty window keeps its first
    // occurrence, which counts (1, 1).
    std::pair<uint32_t, uint32_t> key() const {
        return occurrences == 0 ? std::pair<uint32_t, uint32_t>{1, 1} : std::pair{distinct, occurrences};
    }

private:
    std::vector<uint32_t> perClause;
    uint32_t distinct = 0;
    uint32_t occurrences = 0;
};

}  // namespace

PassageSelector::Passage PassageSelector::best(std::vector<MatchedSpan> occurrences, uint32_t width) {
    Passage passage;
    const size_t n = occurrences.size();
    if (n == 0) return passage;
    std::sort(occurrences.begin(), occurrences.end(), byPosition);

    // Indices (into the sorted occurrences) by end: an occurrence enters the
    // sweep once the window's reach covers its end, and counts when it does
    // not start before the window's first occurrence.
    std::vector<size_t> byEnd(n);
    std::iota(byEnd.begin(), byEnd.end(), size_t(0));
    std::stable_sort(byEnd.begin(), byEnd.end(),
                     [&](size_t a, size_t b) { return occurrences[a].end() < occurrences[b].end(); });
    uint32_t clauseEnd = 0;
    for (const MatchedSpan& o : occurrences) clauseEnd = std::max(clauseEnd, o.clause + 1);

    WindowCounts window(clauseEnd);
    std::vector<bool> counted(n, false);
    size_t entering = 0;
    size_t bestFirst = 0;
    std::pair<uint32_t, uint32_t> bestKey{0, 0};
    for (size_t first = 0; first < n; ++first) {
        if (first > 0 && counted[first - 1]) window.leave(occurrences[first - 1].clause);
        const uint64_t reach = uint64_t(occurrences[first].position) + width;
        for (; entering < n && occurrences[byEnd[entering]].end() <= reach; ++entering) {
            const size_t k = byEnd[entering];
            if (k < first) continue;  // starts before the window: never inside again
            counted[k] = true;
            window.enter(occurrences[k].clause);
        }
        if (window.key() > bestKey) {
            bestKey = window.key();
            bestFirst = first;
        }
    }

    const uint64_t reach = uint64_t(occurrences[bestFirst].position) + width;
    for (size_t k = bestFirst; k < n && occurrences[k].position <= reach; ++k)
        if (occurrences[k].end() <= reach) passage.spans.push_back(occurrences[k]);
    if (passage.spans.empty()) passage.spans.push_back(occurrences[bestFirst]);
    passage.start = passage.spans.front().position;
    for (const MatchedSpan& span : passage.spans) passage.end = std::max(passage.end, span.end());
    return passage;
}

}  // namespace quorvel::tulmex
