// Counts by 64-bit key in one flat array (open addressing, linear probing),
// 16 bytes a slot: the pair counts of the collocation learner, where a node
// per pair would take three times the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
    void forEach(const std::function<void(uint64_t, uint32_t)>& visit) const;
    // Keeps the keys for which `keep(key, count)` holds.
    void retain(const std::function<bool(uint64_t, uint32_t)>& keep);

private:
    struct Slot {
        uint64_t key = 0;
        uint32_t count = 0;  // 0: empty slot
    };
    static size_t slotOf(uint64_t key, size_t mask);
    void grow();

    std::vector<Slot> slots;
    size_t used = 0;
};

}  // namespace quorvel::tulmex
