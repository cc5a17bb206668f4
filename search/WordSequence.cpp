/*
 * Flattens a local definition into one list of simple-word occurrences sorted by position, then
 * finds phrases by comparing neighbouring list entries, whatever the gap between them in the text.
 */
#include "search/WordSequence.h"

#include <algorithm>
#include <limits>

namespace quorvel::tulmex {

WordSequence::WordSequence(const std::vector<TulmLocalIndex::Term>& localDef, TermKinds& kinds) {
    for (const TulmLocalIndex::Term& record : localDef) {
        if (!kinds.isSimple(record.term)) continue;
        for (const TulmLocalIndex::Localisation& place : record.localisation)
            words.push_back({place.position, place.length, record.term});
    }
    std::sort(words.begin(), words.end(), [](const Word& a, const Word& b) {
        // The term breaks ties, so words sharing a position have the same order whatever the order
        // of localDef.
        return a.position != b.position ? a.position < b.position : a.term < b.term;
    });
}

std::vector<MatchedSpan> WordSequence::find(const std::vector<uint32_t>& phrase, uint32_t clause) const {
    std::vector<MatchedSpan> found;
    const size_t n = phrase.size();
    if (n == 0 || n > words.size()) return found;
    for (size_t i = 0; i + n <= words.size(); ++i) {
        if (words[i].term != phrase[0]) continue;
        size_t k = 1;
        while (k < n && words[i + k].term == phrase[k]) ++k;
        if (k < n) continue;
        const Word& last = words[i + n - 1];
        // Summed in 64 bits so that a position near the 32-bit limit cannot wrap. Words at 10
        // (length 3) and 14 (length 5) give end 19, length 9.
        const uint64_t end = std::max(uint64_t(last.position) + last.length, uint64_t(words[i].position));
        const uint64_t length = std::min<uint64_t>(end - words[i].position, std::numeric_limits<uint32_t>::max());
        found.push_back({words[i].position, static_cast<uint32_t>(length), clause});
    }
    return found;
}

}  // namespace quorvel::tulmex
