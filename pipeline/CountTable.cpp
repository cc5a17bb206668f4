/*
 * Counts by key with linear probing, where a count of 0 marks the empty slot that ends a probe.
 * add() grows the table before it looks for the key, so add() and get() meet a free slot on every
 * full probe. Sizes start at 1024 and double, which lets the mask stand in for a modulo.
 */
#include "pipeline/CountTable.h"

#include <algorithm>
#include <limits>

namespace quorvel::tulmex {

size_t CountTable::slotOf(uint64_t key, size_t mask) {
    // Fibonacci hashing spreads keys whose low bits are alike.
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 17) & mask;
}

void CountTable::grow() {
    std::vector<Slot> old = std::move(slots);
    slots.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    used = 0;
    for (const Slot& slot : old)
        if (slot.count != 0) add(slot.key, slot.count);
}

void CountTable::add(uint64_t key, uint32_t count) {
    if (count == 0) return;
    // With 1024 slots the 717th key gives 7170 > 7168 and doubles the table. The test comes before
    // the lookup, so adding to a known key can trigger it too.
    if ((used + 1) * 10 > slots.size() * 7) grow();  // load factor at most 0.7
    const size_t mask = slots.size() - 1;
    for (size_t i = slotOf(key, mask);; i = (i + 1) & mask) {
        Slot& slot = slots[i];
        if (slot.count == 0) {
            slot = {key, count};
            ++used;
            return;
        }
        if (slot.key == key) {
            const uint64_t sum = uint64_t(slot.count) + count;
            slot.count = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
            return;
        }
    }
}

void CountTable::addEach(const std::vector<uint64_t>& keys) {
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i + kAhead < keys.size() && !slots.empty())
            __builtin_prefetch(&slots[slotOf(keys[i + kAhead], slots.size() - 1)]);
        add(keys[i]);
    }
}

uint32_t CountTable::get(uint64_t key) const {
    if (slots.empty()) return 0;
    const size_t mask = slots.size() - 1;
    for (size_t i = slotOf(key, mask);; i = (i + 1) & mask) {
        if (slots[i].count == 0) return 0;
        if (slots[i].key == key) return slots[i].count;
    }
}

// Leaves room for one more key under add()'s test: 715 keys stay at 1024 slots, 716 take 2048.
size_t CountTable::slotsFor(size_t count) {
    size_t size = 1024;
    while (size * 7 < count * 10 + 10) size *= 2;
    return size;
}

}  // namespace quorvel::tulmex
