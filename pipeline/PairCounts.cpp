/*
 * Counts how often each 64-bit key occurs, in two parallel vectors: `keys`, ascending and without
 * repeats, and `counts`. Single occurrences gather unsorted in `pending`; settle() sorts them,
 * turns each run of equal keys into one count and merges the result into the table. Keys that come
 * with counts go through foldIn() to the same merge. A lookup settles first, so it sees what was
 * pending.
 */
#include "pipeline/PairCounts.h"

#include <limits>

namespace quorvel::tulmex {

namespace {

// Digits of at most 12 bits: a pass's bucket counts stay in the fastest cache.
constexpr unsigned kMaxDigitBits = 12;

// Added in 64 bits, then cut to the 32-bit maximum: 4294967290 + 10 gives 4294967295, where a
// 32-bit sum would wrap to 4.
uint32_t saturatedSum(uint32_t a, uint64_t b) {
    return static_cast<uint32_t>(std::min<uint64_t>(a + b, std::numeric_limits<uint32_t>::max()));
}

// __builtin_clzll is undefined for 0, hence the separate case.
unsigned bitWidth(uint64_t bits) { return bits == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(bits)); }

// Sorts `keys` and, when given, `values` along with them (stable, least
// significant digit first). Only the bits in which keys differ are sorted on:
// each half of a key is cut to the width of its differing bits and the two
// are sorted as one narrower key (a pair of word numbers below 2^17 takes 34
// bits: three digits instead of five), the bits every key shares put back at
// the end.
void sortKeys(std::vector<uint64_t>& keys, std::vector<uint32_t>* values) {
    const size_t n = keys.size();
    if (n < 2) return;
    uint64_t differing = 0;
    for (uint64_t key : keys) differing |= key ^ keys[0];
    // Equal keys are in order already; going on would give a width of 0, so no passes and a
    // division by zero below.
    if (differing == 0) return;
    const unsigned lowWidth = bitWidth(differing & 0xFFFFFFFF), highWidth = bitWidth(differing >> 32);
    const unsigned width = lowWidth + highWidth;
    const uint64_t lowMask = (uint64_t(1) << lowWidth) - 1, highMask = (uint64_t(1) << highWidth) - 1;
    const uint64_t shared = keys[0] & ~(highMask << 32 | lowMask);
    // The bits dropped are the same in every key, so the order is kept: 0x500000003 and
    // 0x500000006 become 3 and 6, three bits wide.
    for (uint64_t& key : keys) key = (key >> 32 & highMask) << lowWidth | (key & lowMask);

    const unsigned passes = (width + kMaxDigitBits - 1) / kMaxDigitBits;
    // Spreads the width evenly over the passes: 26 bits take three digits of 9 rather than 12, 12
    // and 2.
    const unsigned digitBits = (width + passes - 1) / passes;
    const uint64_t digitMask = (uint64_t(1) << digitBits) - 1;
    // Every pass's bucket counts in one reading of the keys.
    std::vector<size_t> starts(size_t(passes) << digitBits, 0);
    // Counting ahead is valid because a pass only reorders the keys.
    for (uint64_t key : keys)
        for (unsigned pass = 0; pass < passes; ++pass)
            ++starts[(size_t(pass) << digitBits) + (key >> (pass * digitBits) & digitMask)];
    std::vector<uint64_t> keyBuffer(n);
    std::vector<uint32_t> valueBuffer(values != nullptr ? n : 0);
    for (unsigned pass = 0; pass < passes; ++pass) {
        size_t* start = starts.data() + (size_t(pass) << digitBits);
        size_t sum = 0;
        // Turns counts into first positions: 2, 0, 3 become 0, 2, 2.
        for (size_t bucket = 0; bucket <= digitMask; ++bucket) {
            const size_t count = start[bucket];
            start[bucket] = sum;
            sum += count;
        }
        const unsigned shift = pass * digitBits;
        // Reading in ascending order keeps keys with equal digits in the order the earlier passes
        // gave them.
        for (size_t i = 0; i < n; ++i) {
            const size_t to = start[keys[i] >> shift & digitMask]++;
            keyBuffer[to] = keys[i];
            if (values != nullptr) valueBuffer[to] = (*values)[i];
        }
        keys.swap(keyBuffer);
        if (values != nullptr) values->swap(valueBuffer);
    }
    for (uint64_t& key : keys) key = (key >> lowWidth) << 32 | (key & lowMask) | shared;
}

}  // namespace

void PairCounts::radixSort(std::vector<uint64_t>& keys) { sortKeys(keys, nullptr); }

void PairCounts::addEach(const std::vector<uint64_t>& newKeys) {
    // With a limit of 4 and 3 pending, six new keys go in as 1, 4 and 1, with a merge after each
    // of the first two.
    for (size_t from = 0; from < newKeys.size();) {
        const size_t room = pendingLimit - pending.size();
        const size_t take = std::min(room, newKeys.size() - from);
        pending.insert(pending.end(), newKeys.begin() + from, newKeys.begin() + from + take);
        from += take;
        if (pending.size() >= pendingLimit) settle();
    }
}

uint32_t PairCounts::get(uint64_t key) {
    settle();
    const auto at = std::lower_bound(keys.begin(), keys.end(), key);
    return at != keys.end() && *at == key ? counts[at - keys.begin()] : 0;
}

void PairCounts::settle() {
    if (pending.empty()) return;
    sortKeys(pending, nullptr);
    std::vector<uint64_t> runKeys;
    std::vector<uint32_t> runCounts;
    for (size_t i = 0; i < pending.size();) {
        size_t j = i + 1;
        while (j < pending.size() && pending[j] == pending[i]) ++j;
        runKeys.push_back(pending[i]);
        runCounts.push_back(saturatedSum(0, j - i));
        i = j;
    }
    pending.clear();
    mergeSorted(std::move(runKeys), std::move(runCounts));
}

// `values` runs parallel to `newKeys`, which may be unsorted. Pending keys can stay pending, since
// capped sums come out the same in any order.
void PairCounts::foldIn(std::vector<uint64_t> newKeys, std::vector<uint32_t> values) {
    sortKeys(newKeys, &values);
    // Repeated keys are summed.
    size_t out = 0;
    for (size_t i = 0; i < newKeys.size(); ++i) {
        if (out > 0 && newKeys[out - 1] == newKeys[i]) {
            values[out - 1] = saturatedSum(values[out - 1], values[i]);
            continue;
        }
        newKeys[out] = newKeys[i];
        values[out] = values[i];
        ++out;
    }
    newKeys.resize(out);
    values.resize(out);
    mergeSorted(std::move(newKeys), std::move(values));
}

// Both sides must be ascending without repeats. Each call copies the whole table unless it is
// empty.
void PairCounts::mergeSorted(std::vector<uint64_t>&& newKeys, std::vector<uint32_t>&& newCounts) {
    if (keys.empty()) {
        keys = std::move(newKeys);
        counts = std::move(newCounts);
        return;
    }
    std::vector<uint64_t> mergedKeys;
    std::vector<uint32_t> mergedCounts;
    mergedKeys.reserve(keys.size() + newKeys.size());
    mergedCounts.reserve(keys.size() + newKeys.size());
    size_t i = 0, j = 0;
    while (i < keys.size() || j < newKeys.size()) {
        if (j == newKeys.size() || (i < keys.size() && keys[i] < newKeys[j])) {
            mergedKeys.push_back(keys[i]);
            mergedCounts.push_back(counts[i++]);
        } else if (i == keys.size() || newKeys[j] < keys[i]) {
            mergedKeys.push_back(newKeys[j]);
            mergedCounts.push_back(newCounts[j++]);
        } else {
            mergedKeys.push_back(keys[i]);
            mergedCounts.push_back(saturatedSum(counts[i++], newCounts[j++]));
        }
    }
    keys = std::move(mergedKeys);
    counts = std::move(mergedCounts);
}

}  // namespace quorvel::tulmex
