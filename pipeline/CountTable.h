// Counts by 64-bit key in one flat array (open addressing, linear probing),
// 16 bytes a slot: the pair counts of the collocation learner, where a node
// per pair would take three times the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::tulmex {

class CountTable {
public:
    // Adds `count` to the key's count (a new key starts at 0). Counts stop
    // at 2^32 - 1.
    void add(uint64_t key, uint32_t count = 1);
    // Adds 1 to the count of each key in turn, as add() one at a time, the
    // slots of the keys a few places ahead fetched into the cache meanwhile.
    void addEach(const std::vector<uint64_t>& keys);
    uint32_t get(uint64_t key) const;
    size_t size() const { return used; }
    size_t memoryBytes() const { return slots.capacity() * sizeof(Slot); }
    // Calls `visit(key, count)` for every key, in no particular order.
    template <class Visit>
    void forEach(Visit visit) const {
        for (const Slot& slot : slots)
            if (slot.count != 0) visit(slot.key, slot.count);
    }
    // Keeps the keys for which `keep(key, count)` holds.
    template <class Keep>
    void retain(Keep keep) {
        std::vector<Slot> old = std::move(slots);
        slots.clear();
        used = 0;
        size_t kept = 0;
        for (const Slot& slot : old) kept += slot.count != 0 && keep(slot.key, slot.count);
        slots.assign(slotsFor(kept), Slot{});
        for (const Slot& slot : old)
            if (slot.count != 0 && keep(slot.key, slot.count)) add(slot.key, slot.count);
    }

private:
    struct Slot {
        uint64_t key = 0;
        uint32_t count = 0;  // 0: empty slot
    };
    static size_t slotOf(uint64_t key, size_t mask);
    // The fewest slots (a power of two, at least 1024) that hold `count` keys.
    static size_t slotsFor(size_t count);
    void grow();

    std::vector<Slot> slots;
    size_t used = 0;
};

}  // namespace quorvel::tulmex
