// Counts by 64-bit key, the pair counts of the collocation learner: keys are
// first gathered as they come, then sorted together (radix sort) and folded
// into a sorted array of distinct keys and their counts. A count costs a few
// sequential passes instead of a cache miss in a table as large as the
// vocabulary squared; 12 bytes a distinct key.
//
// Counts stop at 2^32 - 1.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::tulmex {

class PairCounts {
public:
    // Keys gathered before they are folded in, at most.
    static constexpr size_t DEFAULT_PENDING = size_t(1) << 20;

    explicit PairCounts(size_t pendingLimit = DEFAULT_PENDING) : pendingLimit(std::max<size_t>(pendingLimit, 1)) {}

    // Counts each key once more.
    void addEach(const std::vector<uint64_t>& keys);
    // Adds another's counts, every key passed through `mapKey` (which may
    // change their order); `other` is left empty.
    template <class MapKey>
    void mergeMapped(PairCounts& other, MapKey mapKey) {
        other.settle();
        settle();
        std::vector<uint64_t> mapped(other.keys.size());
        for (size_t i = 0; i < mapped.size(); ++i) mapped[i] = mapKey(other.keys[i]);
        foldIn(std::move(mapped), std::move(other.counts));
        other = PairCounts(other.pendingLimit);
    }

    // The count of a key (0: never counted).
    uint32_t get(uint64_t key);
    // Distinct keys counted.
    size_t size() {
        settle();
        return keys.size();
    }
    size_t memoryBytes() const {
        return keys.capacity() * sizeof(uint64_t) + counts.capacity() * sizeof(uint32_t) +
               pending.capacity() * sizeof(uint64_t);
    }
    // Calls `visit(key, count)` for every key, in key order.
    template <class Visit>
    void forEach(Visit visit) {
        settle();
        for (size_t i = 0; i < keys.size(); ++i) visit(keys[i], counts[i]);
    }
    // Keeps the keys for which `keep(key, count)` holds, then passes every
    // key kept through `renumber`, which must keep their order.
    template <class Keep, class Renumber>
    void retain(Keep keep, Renumber renumber) {
        settle();
        size_t kept = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (!keep(keys[i], counts[i])) continue;
            keys[kept] = renumber(keys[i]);
            counts[kept] = counts[i];
            ++kept;
        }
        keys.resize(kept);
        counts.resize(kept);
        keys.shrink_to_fit();
        counts.shrink_to_fit();
    }

    // Folds the pending keys into the counts now (reading the counts does it
    // anyway).
    void settle();

    // Sorts `keys` in place (least significant digit first, skipping the
    // digits every key shares).
    static void radixSort(std::vector<uint64_t>& keys);

private:
    // Folds in `newKeys` (any order, repeats allowed) with their counts.
    void foldIn(std::vector<uint64_t> newKeys, std::vector<uint32_t> newCounts);
    // Merges sorted distinct keys and their counts into the counts.
    void mergeSorted(std::vector<uint64_t>&& newKeys, std::vector<uint32_t>&& newCounts);

    size_t pendingLimit;
    std::vector<uint64_t> keys;     // sorted, distinct
    std::vector<uint32_t> counts;   // by position in keys
    std::vector<uint64_t> pending;  // counted once each, not folded in yet
};

}  // namespace quorvel::tulmex
