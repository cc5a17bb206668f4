#include "search/PhraseFinder.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace quorvel::tulmex {

PhraseFinder::PhraseFinder(const std::vector<TulmLocalIndex::Term>& localDef, TermKinds& kinds,
                           const std::vector<uint32_t>& phraseWords) {
    uint64_t count = 0;
    uint32_t last = 0;
    first = std::numeric_limits<uint32_t>::max();
    for (const TulmLocalIndex::Term& record : localDef) {
        if (!kinds.isSimple(record.term)) continue;
        const bool wanted = std::find(phraseWords.begin(), phraseWords.end(), record.term) != phraseWords.end();
        for (const TulmLocalIndex::Localisation& place : record.localisation) {
            first = std::min(first, place.position);
            last = std::max(last, place.position);
            if (wanted) places.push_back({place.position, place.length, record.term});
        }
        count += record.localisation.size();
    }
    std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
        return a.position != b.position ? a.position < b.position : a.term < b.term;
    });
    if (count == 0) return;

    const uint64_t span = uint64_t(last) - first + 1;
    const bool dense = span <= BITMAP_SPREAD * count;
    if (dense) bits.assign((span + 63) / 64, 0);
    else sortedStarts.reserve(count);
    for (const TulmLocalIndex::Term& record : localDef) {
        if (!kinds.isSimple(record.term)) continue;
        for (const TulmLocalIndex::Localisation& place : record.localisation) {
            if (!dense) {
                sortedStarts.push_back(place.position);
                continue;
            }
            const uint64_t bit = uint64_t(place.position) - first;
            bits[bit / 64] |= uint64_t(1) << (bit % 64);
        }
    }
    std::sort(sortedStarts.begin(), sortedStarts.end());
}

std::optional<uint32_t> PhraseFinder::nextStart(uint32_t position) const {
    if (!bits.empty()) {
        if (position < first) return first;
        uint64_t bit = uint64_t(position) - first + 1;
        for (size_t word = bit / 64; word < bits.size(); ++word, bit = word * 64) {
            const uint64_t rest = bits[word] & (~uint64_t(0) << (bit % 64));
            if (rest != 0) return static_cast<uint32_t>(first + word * 64 + std::countr_zero(rest));
        }
        return std::nullopt;
    }
    const auto after = std::upper_bound(sortedStarts.begin(), sortedStarts.end(), position);
    if (after == sortedStarts.end()) return std::nullopt;
    return *after;
}

const PhraseFinder::Place* PhraseFinder::placeAt(uint32_t position, uint32_t term) const {
    const auto at = std::lower_bound(places.begin(), places.end(), Place{position, 0, term}, [](const Place& a, const Place& b) {
        return a.position != b.position ? a.position < b.position : a.term < b.term;
    });
    return at != places.end() && at->position == position && at->term == term ? &*at : nullptr;
}

std::vector<MatchedSpan> PhraseFinder::find(const std::vector<uint32_t>& phrase, uint32_t clause) const {
    std::vector<MatchedSpan> found;
    if (phrase.empty()) return found;
    for (const Place& start : places) {
        if (start.term != phrase[0]) continue;
        const Place* last = &start;
        for (size_t k = 1; k < phrase.size() && last != nullptr; ++k) {
            const std::optional<uint32_t> next = nextStart(last->position);
            last = next ? placeAt(*next, phrase[k]) : nullptr;
        }
        if (last == nullptr) continue;
        const uint64_t end = std::max(uint64_t(last->position) + last->length, uint64_t(start.position));
        const uint64_t length = std::min<uint64_t>(end - start.position, std::numeric_limits<uint32_t>::max());
        found.push_back({start.position, static_cast<uint32_t>(length), clause});
    }
    return found;
}

}  // namespace quorvel::tulmex
