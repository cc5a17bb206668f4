#include "pipeline/PairCounts.h"

#include <array>
#include <limits>

namespace quorvel::tulmex {

namespace {

constexpr unsigned kDigitBits = 11;
constexpr size_t kBuckets = size_t(1) << kDigitBits;

uint32_t saturatedSum(uint32_t a, uint64_t b) {
    return static_cast<uint32_t>(std::min<uint64_t>(a + b, std::numeric_limits<uint32_t>::max()));
}

// Sorts `keys` and, when given, `values` along with them (stable, least
// significant digit first); the digits every key shares are skipped.
void sortKeys(std::vector<uint64_t>& keys, std::vector<uint32_t>* values) {
    const size_t n = keys.size();
    if (n < 2) return;
    uint64_t differing = 0;
    for (uint64_t key : keys) differing |= key ^ keys[0];
    std::vector<uint64_t> keyBuffer(n);
    std::vector<uint32_t> valueBuffer(values != nullptr ? n : 0);
    for (unsigned shift = 0; shift < 64; shift += kDigitBits) {
        if (((differing >> shift) & (kBuckets - 1)) == 0) continue;
        std::array<size_t, kBuckets> start{};
        for (uint64_t key : keys) ++start[(key >> shift) & (kBuckets - 1)];
        size_t sum = 0;
        for (size_t& bucket : start) {
            const size_t count = bucket;
            bucket = sum;
            sum += count;
        }
        for (size_t i = 0; i < n; ++i) {
            const size_t to = start[(keys[i] >> shift) & (kBuckets - 1)]++;
            keyBuffer[to] = keys[i];
            if (values != nullptr) valueBuffer[to] = (*values)[i];
        }
        keys.swap(keyBuffer);
        if (values != nullptr) values->swap(valueBuffer);
    }
}

}  // namespace

void PairCounts::radixSort(std::vector<uint64_t>& keys) { sortKeys(keys, nullptr); }

void PairCounts::addEach(const std::vector<uint64_t>& newKeys) {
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
