/*
 * Merges sorted sources through a heap with at most one head per source, whose postings wait in
 * `current`. The constructor loads each source's first term; next() then gathers the smallest term
 * and refills the sources it took from.
 */
#include "pipeline/RunMerger.h"

#include <algorithm>

namespace quorvel::tulmex {

RunMerger::RunMerger(std::vector<std::unique_ptr<TermPostingsSource>> inputs)
    : sources(std::move(inputs)), current(sources.size()) {
    for (size_t i = 0; i < sources.size(); ++i) advance(i);
}

void RunMerger::advance(size_t source) {
    if (sources[source]->next(current[source])) heads.push({current[source].term, source});
}

bool RunMerger::next(TermPostings& out) {
    if (heads.empty()) return false;
    out.term = heads.top().term;
    out.postings.clear();
    // Every source holding the term, a source possibly more than once in a row.
    while (!heads.empty() && heads.top().term == out.term) {
        const size_t source = heads.top().source;
        heads.pop();
        auto& postings = current[source].postings;
        out.postings.insert(out.postings.end(), postings.begin(), postings.end());
        // Comes after the copy because it overwrites current[source]; it may push the same term
        // again, which the loop then takes too.
        advance(source);
    }
    std::sort(out.postings.begin(), out.postings.end());
    return true;
}

}  // namespace quorvel::tulmex
