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
    // Counting sort by term: count, turn the counts into starts, place (the
    // order within a term stays), then step the starts back.
    if (postings.size() > UINT32_MAX) throw BadUseException("PostingsBuffer::takeSorted more than 2^32 - 1 postings");
    std::vector<uint32_t>& starts = sorted.starts;
    starts.assign(size_t(maxTerm) + 2, 0);
    for (const Posting& p : postings) ++starts[p.term + 1];
    for (size_t t = 1; t < starts.size(); ++t) starts[t] += starts[t - 1];
    sorted.entries.resize(postings.size());
    for (const Posting& p : postings) sorted.entries[starts[p.term]++] = {p.doc, p.cgFrequency};
    for (size_t t = starts.size() - 1; t > 0; --t) starts[t] = starts[t - 1];
    starts[0] = 0;
    postings = {};
    maxTerm = 0;
    return sorted;
}

bool PostingsBuffer::Sorted::next(TermPostings& out) {
    while (size_t(nextTerm) + 1 < starts.size() && starts[nextTerm] == starts[nextTerm + 1]) ++nextTerm;
    if (size_t(nextTerm) + 1 >= starts.size()) return false;
    out.term = nextTerm;
    out.postings.clear();
    for (uint32_t i = starts[nextTerm]; i < starts[nextTerm + 1]; ++i) {
        const Entry& e = entries[i];
        out.postings.push_back({e.doc, static_cast<uint8_t>(e.cgFrequency >> 24), e.cgFrequency & MAX_FREQUENCY});
    }
    ++nextTerm;
    return true;
}

}  // namespace quorvel::tulmex
