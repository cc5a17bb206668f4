#include "search/PhraseFinder.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace quorvel::tulmex {

namespace {

// The rank of every position among the distinct starts of a document's
// simple words, from a bitmap (dense words) or a sorted list (thin ones).
class StartRanks {
public:
    StartRanks(const std::vector<TulmLocalIndex::Term>& localDef, TermKinds& kinds) {
        uint64_t count = 0;
        uint32_t last = 0;
        for (const TulmLocalIndex::Term& record : localDef) {
            if (!kinds.isSimple(record.term)) continue;
            for (const TulmLocalIndex::Localisation& place : record.localisation) {
                first = std::min(first, place.position);
                last = std::max(last, place.position);
            }
            count += record.localisation.size();
        }
        if (count == 0) return;
        const uint64_t span = uint64_t(last) - first + 1;
        const bool dense = span <= PhraseFinder::BITMAP_SPREAD * count;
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
        sortedStarts.erase(std::unique(sortedStarts.begin(), sortedStarts.end()), sortedStarts.end());
        before.reserve(bits.size());
        uint32_t seen = 0;
        for (uint64_t word : bits) {
            before.push_back(seen);
            seen += static_cast<uint32_t>(std::popcount(word));
        }
    }

    // The number of distinct starts below `position`, one of the starts.
    uint32_t rankOf(uint32_t position) const {
        if (bits.empty())
            return static_cast<uint32_t>(std::lower_bound(sortedStarts.begin(), sortedStarts.end(), position) -
                                         sortedStarts.begin());
        const uint64_t bit = uint64_t(position) - first;
        const uint64_t below = bits[bit / 64] & ((uint64_t(1) << (bit % 64)) - 1);
        return before[bit / 64] + static_cast<uint32_t>(std::popcount(below));
    }

private:
    uint32_t first = std::numeric_limits<uint32_t>::max();  // the first start: bit 0
    std::vector<uint64_t> bits;          // one bit per position from `first`, set where a simple word starts
    std::vector<uint32_t> before;        // per word of `bits`, the bits set in the words before it
    std::vector<uint32_t> sortedStarts;  // instead of the bits, when the words are spread thinly
};

}  // namespace

PhraseFinder::PhraseFinder(const std::vector<TulmLocalIndex::Term>& localDef, TermKinds& kinds,
                           const std::vector<uint32_t>& phraseWords) {
    std::vector<uint32_t> wanted = phraseWords;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    const StartRanks ranks(localDef, kinds);
    for (const TulmLocalIndex::Term& record : localDef) {
        if (!kinds.isSimple(record.term) || !std::binary_search(wanted.begin(), wanted.end(), record.term)) continue;
        for (const TulmLocalIndex::Localisation& place : record.localisation)
            places.push_back({record.term, place.position, place.length, ranks.rankOf(place.position)});
    }
    std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
        if (a.term != b.term) return a.term < b.term;
        return a.position != b.position ? a.position < b.position : a.length < b.length;
    });
}

std::span<const PhraseFinder::Place> PhraseFinder::placesOf(uint32_t term) const {
    const auto [from, to] = std::equal_range(places.begin(), places.end(), Place{term, 0, 0, 0},
                                             [](const Place& a, const Place& b) { return a.term < b.term; });
    return {from, to};
}

// Galloping: steps of 1, 2, 4, ... from `from`, then a binary search in the
// last step, so that a walk through ascending ranks costs what it skips.
size_t PhraseFinder::seek(std::span<const Place> list, size_t from, uint64_t rank) {
    size_t low = from;
    size_t step = 1;
    while (low + step - 1 < list.size() && list[low + step - 1].rank < rank) {
        low += step;
        step *= 2;
    }
    const size_t high = std::min(list.size(), low + step);
    const auto at = std::partition_point(list.begin() + low, list.begin() + high,
                                         [rank](const Place& place) { return place.rank < rank; });
    return static_cast<size_t>(at - list.begin());
}

std::vector<MatchedSpan> PhraseFinder::find(const std::vector<uint32_t>& phrase, uint32_t clause) const {
    std::vector<MatchedSpan> found;
    if (phrase.empty()) return found;
    std::vector<std::span<const Place>> lists;
    lists.reserve(phrase.size());
    for (uint32_t word : phrase) {
        lists.push_back(placesOf(word));
        if (lists.back().empty()) return found;
    }
    // Offsets in the phrase, rarest word first.
    std::vector<size_t> order(phrase.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return lists[a].size() < lists[b].size(); });

    // The ranks where the phrase may start, ascending.
    std::vector<uint64_t> starts;
    const size_t anchor = order[0];
    for (const Place& place : lists[anchor])
        if (place.rank >= anchor && (starts.empty() || starts.back() != place.rank - anchor))
            starts.push_back(place.rank - anchor);
    for (size_t o = 1; o < order.size() && !starts.empty(); ++o) {
        const size_t k = order[o];
        const std::span<const Place> list = lists[k];
        size_t at = 0;
        size_t kept = 0;
        for (const uint64_t start : starts) {
            at = seek(list, at, start + k);
            if (at == list.size()) break;
            if (list[at].rank == start + k) starts[kept++] = start;
        }
        starts.resize(kept);
    }

    const std::span<const Place> heads = lists.front();
    const std::span<const Place> tails = lists.back();
    size_t head = 0;
    size_t tail = 0;
    for (const uint64_t start : starts) {
        head = seek(heads, head, start);
        tail = seek(tails, tail, start + phrase.size() - 1);
        for (size_t h = head; h < heads.size() && heads[h].rank == start; ++h) {
            const Place& first = heads[h];
            const Place& last = phrase.size() == 1 ? first : tails[tail];
            const uint64_t end = std::max(uint64_t(last.position) + last.length, uint64_t(first.position));
            const uint64_t length = std::min<uint64_t>(end - first.position, std::numeric_limits<uint32_t>::max());
            found.push_back({first.position, static_cast<uint32_t>(length), clause});
        }
    }
    return found;
}

}  // namespace quorvel::tulmex
