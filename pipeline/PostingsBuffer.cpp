#include "pipeline/PostingsBuffer.h"

#include <algorithm>

#include "core/FileException.h"

namespace quorvel::tulmex {

PostingsBuffer::PostingsBuffer(size_t limit) : byteLimit(std::max<size_t>(limit, sizeof(Posting))) {}

void PostingsBuffer::add(uint32_t term, uint32_t doc, uint8_t cg, uint32_t frequency) {
    if (frequency > MAX_FREQUENCY) throw BadUseException("PostingsBuffer::add frequency above 2^24 - 1");
    // Reserved whole at the first posting: growing by copies would hold the
    // old and the new array at once. Untouched pages cost no memory.
    if (postings.capacity() == 0) postings.reserve(byteLimit / sizeof(Posting) + 1);
    postings.push_back({term, doc, uint32_t(cg) << 24 | frequency});
    maxTerm = std::max(maxTerm, term);
}

PostingsBuffer::Sorted PostingsBuffer::takeSorted() {
    Sorted sorted;
    if (postings.empty()) return sorted;
    // Counting sort by term: count, place, keep the order within a term.
    std::vector<uint32_t> counts(size_t(maxTerm) + 1, 0);
    for (const Posting& p : postings) ++counts[p.term];
    std::vector<size_t> at(counts.size());
    size_t total = 0;
    for (uint32_t term = 0; term <= maxTerm; ++term) {
        if (counts[term] == 0) continue;
        sorted.terms.push_back(term);
        sorted.starts.push_back(total);
        at[term] = total;
        total += counts[term];
    }
    sorted.starts.push_back(total);
    counts = {};
    sorted.entries.resize(postings.size());
    for (const Posting& p : postings) sorted.entries[at[p.term]++] = {p.doc, p.cgFrequency};
    postings = {};
    maxTerm = 0;
    return sorted;
}

bool PostingsBuffer::Sorted::next(TermPostings& out) {
    if (nextTerm >= terms.size()) return false;
    out.term = terms[nextTerm];
    out.postings.clear();
    for (size_t i = starts[nextTerm]; i < starts[nextTerm + 1]; ++i) {
        const Entry& e = entries[i];
        out.postings.push_back({e.doc, static_cast<uint8_t>(e.cgFrequency >> 24), e.cgFrequency & MAX_FREQUENCY});
    }
    ++nextTerm;
    return true;
}

}  // namespace quorvel::tulmex
