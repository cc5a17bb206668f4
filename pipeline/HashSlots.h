// The open-addressing index the pipeline's tables of strings share: entries
// live in the owner's own vectors, numbered 0, 1, ...; the slots hold an
// entry's number + 1 (0: an empty slot), placed by the entry's hash
// (slotOfHash) and linear probing, and are kept at most half full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pipeline/StringHash.h"

namespace quorvel::tulmex {

class HashSlots {
public:
    static constexpr size_t FIRST_SLOTS = 1024;

    HashSlots() : slots(FIRST_SLOTS, 0) {}

    // The number + 1 of the entry with `hash` that `isEntry(number)`
    // accepts, 0 when there is none.
    template <class IsEntry>
    uint32_t find(uint64_t hash, IsEntry isEntry) const {
        return slots[indexOf(hash, isEntry)];
    }
    // The slot of that entry, or the empty slot where such an entry goes
    // (store its number + 1 there).
    template <class IsEntry>
    uint32_t& slotOf(uint64_t hash, IsEntry isEntry) {
        return slots[indexOf(hash, isEntry)];
    }

    // Makes room for entries 0 .. count - 1, doubling the slots and placing
    // every entry again by `hashOf(number)` when they would be over half full.
    template <class HashOf>
    void makeRoom(size_t count, HashOf hashOf) {
        if (count * 2 <= slots.size()) return;
        size_t slotCount = slots.size() * 2;
        while (count * 2 > slotCount) slotCount *= 2;
        place(slotCount, count - 1, hashOf);
    }

    // Places entries 0 .. count - 1 again in the fewest slots that hold them.
    template <class HashOf>
    void rebuild(size_t count, HashOf hashOf) {
        size_t slotCount = FIRST_SLOTS;
        while ((count + 1) * 2 > slotCount) slotCount *= 2;
        place(slotCount, count, hashOf);
    }

    void clear() { slots.assign(FIRST_SLOTS, 0); }

    // For lookups ahead of time: fetches into the cache the slot where the
    // search for `hash` starts, and gives what that slot holds now (the
    // entry there, often the one searched for).
    void prefetch(uint64_t hash) const { __builtin_prefetch(&slots[slotOfHash(hash, slots.size() - 1)]); }
    uint32_t first(uint64_t hash) const { return slots[slotOfHash(hash, slots.size() - 1)]; }

private:
    template <class IsEntry>
    size_t indexOf(uint64_t hash, IsEntry isEntry) const {
        const size_t mask = slots.size() - 1;
        size_t i = slotOfHash(hash, mask);
        while (slots[i] != 0 && !isEntry(slots[i] - 1)) i = (i + 1) & mask;
        return i;
    }

    template <class HashOf>
    void place(size_t slotCount, size_t count, HashOf hashOf) {
        slots.assign(slotCount, 0);
        const size_t mask = slotCount - 1;
        for (size_t e = 0; e < count; ++e) {
            size_t i = slotOfHash(hashOf(e), mask);
            while (slots[i] != 0) i = (i + 1) & mask;
            slots[i] = static_cast<uint32_t>(e + 1);
        }
    }

    std::vector<uint32_t> slots;
};

}  // namespace quorvel::tulmex
