/*
 * Finds phrases and NEAR groups in one document from word ranks. The constructor does the work
 * that depends on the document: StartRanks, needed only there, numbers the word starts, and the
 * wanted words' occurrences go into `places` with their rank and run. find() and findNear() are
 * const and read `places` alone, so one finder serves several phrases. A word that was not given
 * to the constructor has no places, and both methods then return nothing.
 */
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
        // Without a simple word `first` is still the largest value and `last` is 0, so the
        // subtraction below would wrap.
        if (count == 0) return;
        const uint64_t span = uint64_t(last) - first + 1;
        // Ten occurrences allow a span of 5120 positions, that is 80 words of bitmap: at most 8
        // words for each occurrence, whatever the positions are.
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
        // The mask keeps the bits under the position's own. With starts 10, 12 and 15 the bits set
        // are 0, 2 and 5; for position 15 bits 0 and 2 remain, so the rank is 2.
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
            places.push_back({record.term, place.position, place.length, ranks.rankOf(place.position), 1});
    }
    std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
        if (a.term != b.term) return a.term < b.term;
        return a.position != b.position ? a.position < b.position : a.length < b.length;
    });
    // Runs are filled from the back, since each takes its value from the finished run of the next
    // place. A word at ranks 0, 1, 2 and 4 gets run 1 at rank 4, 1 at rank 2, 2 at rank 1 and 3 at
    // rank 0.
    for (size_t i = places.size(); i-- > 1;) {
        const Place& next = places[i];
        Place& place = places[i - 1];
        if (next.term != place.term) continue;
        if (next.rank == place.rank) place.run = next.run;  // the same start twice
        else if (next.rank == place.rank + 1) place.run = next.run + 1;
    }
}

std::span<const PhraseFinder::Place> PhraseFinder::placesOf(uint32_t term) const {
    const auto [from, to] = std::equal_range(places.begin(), places.end(), Place{term, 0, 0, 0, 0},
                                             [](const Place& a, const Place& b) { return a.term < b.term; });
    return {from, to};
}

// Galloping: steps of 1, 2, 4, ... from `from`, then a binary search in the
// last step, so that a walk through ascending ranks costs what it skips.
size_t PhraseFinder::seek(std::span<const Place> list, size_t from, uint64_t rank) {
    // Everything before `low` is known to have a smaller rank. For rank 9 in a long list of ranks
    // 0, 1, 2, ... the probes at 0, 2 and 6 move `low` to 7, the probe at 14 stops, and the search
    // covers 7 to 14. The result is list.size() when no rank is large enough.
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
    // The phrase as runs of one word: at `offset`, `length` copies of the
    // word whose occurrences are `list`.
    struct Run {
        size_t offset;
        uint32_t length;
        std::span<const Place> list;
    };
    std::vector<Run> runs;
    for (size_t k = 0; k < phrase.size(); ++k) {
        // `a a b` becomes two runs: a at offset 0 with length 2, b at offset 2 with length 1.
        if (k > 0 && phrase[k] == phrase[k - 1]) {
            ++runs.back().length;
            continue;
        }
        runs.push_back({k, 1, placesOf(phrase[k])});
        if (runs.back().list.empty()) return found;
    }
    std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.list.size() < b.list.size(); });

    // The ranks where the phrase may start, ascending: those of the rarest
    // word's runs long enough, then those every other run continues.
    std::vector<uint64_t> starts;
    const Run& rarest = runs.front();
    // A start is the place's rank less the offset: at offset 2, rank 7 gives start 5, while rank 1
    // would fall before the document's first word and wrap. Places that share a rank give one
    // start, not two.
    for (const Place& place : rarest.list)
        if (place.rank >= rarest.offset && place.run >= rarest.length &&
            (starts.empty() || starts.back() != place.rank - rarest.offset))
            starts.push_back(place.rank - rarest.offset);
    for (size_t r = 1; r < runs.size() && !starts.empty(); ++r) {
        const Run& run = runs[r];
        size_t at = 0;
        size_t kept = 0;
        // `starts` ascends, so the cursor `at` only moves forward, and the survivors are written
        // over entries already read.
        for (const uint64_t start : starts) {
            at = seek(run.list, at, start + run.offset);
            if (at == run.list.size()) break;
            // Places at one rank have the same run, so the first one, where seek() lands, is
            // enough to judge.
            if (run.list[at].rank == start + run.offset && run.list[at].run >= run.length) starts[kept++] = start;
        }
        starts.resize(kept);
    }

    const std::span<const Place> heads = placesOf(phrase.front());
    const std::span<const Place> tails = placesOf(phrase.back());
    size_t head = 0;
    size_t tail = 0;
    for (const uint64_t start : starts) {
        head = seek(heads, head, start);
        tail = seek(tails, tail, start + phrase.size() - 1);
        for (size_t h = head; h < heads.size() && heads[h].rank == start; ++h) {
            const Place& first = heads[h];
            // Every start was confirmed for the last word too, so `tail` is on a place of the
            // right rank. A one-word phrase uses the head itself, so two lengths recorded at one
            // start each give their own span.
            const Place& last = phrase.size() == 1 ? first : tails[tail];
            const uint64_t end = std::max(uint64_t(last.position) + last.length, uint64_t(first.position));
            const uint64_t length = std::min<uint64_t>(end - first.position, std::numeric_limits<uint32_t>::max());
            found.push_back({first.position, static_cast<uint32_t>(length), clause});
        }
    }
    return found;
}

std::vector<MatchedSpan> PhraseFinder::findNear(const std::vector<uint32_t>& words, uint32_t distance,
                                                uint32_t clause) const {
    std::vector<MatchedSpan> found;
    if (words.empty()) return found;
    std::vector<uint32_t> distinct = words;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // How many times each distinct word was listed: for `a b a`, a needs 2 and b needs 1.
    std::vector<uint32_t> needed(distinct.size(), 0);
    for (uint32_t word : words)
        ++needed[static_cast<size_t>(std::lower_bound(distinct.begin(), distinct.end(), word) - distinct.begin())];
    // (rank, position, length, word index) of every occurrence, by rank.
    struct Seen {
        uint32_t rank, position, length;
        size_t word;
    };
    std::vector<Seen> merged;
    for (size_t w = 0; w < distinct.size(); ++w) {
        const std::span<const Place> list = placesOf(distinct[w]);
        if (list.size() < needed[w]) return found;
        for (const Place& place : list) merged.push_back({place.rank, place.position, place.length, w});
    }
    std::sort(merged.begin(), merged.end(), [](const Seen& a, const Seen& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.position < b.position;
    });
    // A window slides over the merged occurrences. `missing` counts the distinct words still short
    // of their number; once it is 0 it stays 0, since the left edge passes an occurrence only when
    // its word has more than it needs. From then on each `right` gives the tightest window ending
    // there.
    std::vector<uint32_t> have(distinct.size(), 0);
    size_t missing = distinct.size();
    size_t left = 0;
    for (size_t right = 0; right < merged.size(); ++right) {
        const size_t w = merged[right].word;
        if (++have[w] == needed[w]) --missing;
        if (missing > 0) continue;
        while (have[merged[left].word] > needed[merged[left].word]) --have[merged[left++].word];
        const uint64_t span = uint64_t(merged[right].rank) - merged[left].rank + 1;
        // For two words and distance 1 the limit is 3: ranks 4 and 6 span 3 and pass, 4 and 7 span
        // 4 and do not.
        if (span <= uint64_t(words.size()) + distance) {
            // The last occurrence to begin need not be the last to end, so the end is the furthest
            // one in the window.
            uint64_t end = uint64_t(merged[left].position);
            for (size_t k = left; k <= right; ++k) end = std::max(end, uint64_t(merged[k].position) + merged[k].length);
            const uint64_t length = std::min<uint64_t>(end - merged[left].position, std::numeric_limits<uint32_t>::max());
            found.push_back({merged[left].position, static_cast<uint32_t>(length), clause});
        }
    }
    return found;
}

}  // namespace quorvel::tulmex
