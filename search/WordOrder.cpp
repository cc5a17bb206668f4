#include "search/WordOrder.h"

#include <algorithm>


namespace quorvel::tulmex {

WordOrder::WordOrder(TulmLocalIndex& localIndex, TermKinds& kinds, std::vector<uint32_t> documents)
    : localIndex(localIndex), kinds(kinds), documents(std::move(documents)) {}

void WordOrder::load() {
    if (loaded) return;
    std::vector<uint32_t> all;
    std::unordered_map<uint32_t, Range> found;
    found.reserve(documents.size());
    std::vector<TulmLocalIndex::Term> localDef;
    std::vector<std::pair<uint32_t, uint32_t>> placed;  // (position, term) of every simple word
    for (uint32_t document : documents) {
        if (found.count(document) || !localIndex.getLocalIndex(document, localDef)) continue;
        placed.clear();
        for (const TulmLocalIndex::Term& record : localDef) {
            if (!kinds.isSimple(record.term)) continue;
            for (const TulmLocalIndex::Localisation& place : record.localisation)
                placed.emplace_back(place.position, record.term);
        }
        std::sort(placed.begin(), placed.end());
        const size_t first = all.size();
        for (const auto& word : placed) all.push_back(word.second);
        found.emplace(document, Range{first, placed.size()});
    }
    all.shrink_to_fit();
    words = std::move(all);
    ranges = std::move(found);
    loaded = true;
}

// Knuth-Morris-Pratt over the document's words: each word is looked at a
// bounded number of times whatever the phrase, so that a phrase of a word the
// document repeats many times costs no more than another.
std::optional<uint32_t> WordOrder::count(uint32_t document, const std::vector<uint32_t>& phrase) {
    load();
    const auto found = ranges.find(document);
    if (found == ranges.end()) return std::nullopt;
    const size_t n = phrase.size();
    if (n == 0 || found->second.count < n) return 0;
    // fallback[k]: the length of the longest proper prefix of phrase[0..k]
    // that is also a suffix of it.
    std::vector<size_t> fallback(n, 0);
    for (size_t k = 1, matched = 0; k < n; ++k) {
        while (matched > 0 && phrase[k] != phrase[matched]) matched = fallback[matched - 1];
        if (phrase[k] == phrase[matched]) ++matched;
        fallback[k] = matched;
    }
    const auto begin = words.begin() + static_cast<std::ptrdiff_t>(found->second.first);
    const auto end = begin + static_cast<std::ptrdiff_t>(found->second.count);
    uint32_t occurrences = 0;
    size_t matched = 0;
    for (auto at = begin; at != end; ++at) {
        while (matched > 0 && *at != phrase[matched]) matched = fallback[matched - 1];
        if (*at == phrase[matched]) ++matched;
        if (matched == n) {
            ++occurrences;
            matched = fallback[n - 1];
        }
    }
    return occurrences;
}

}  // namespace quorvel::tulmex
