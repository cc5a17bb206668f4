#include "pipeline/TermCache.h"

#include <algorithm>

#include "pipeline/StringHash.h"

namespace quorvel::tulmex {

namespace {

constexpr size_t kFirstSlots = 1024;

}  // namespace

TermCache::TermCache(size_t termLimit) : limit(std::max<size_t>(1, termLimit)), slots(kFirstSlots, 0) {}

std::optional<uint32_t> TermCache::find(std::string_view key, uint64_t hash) const {
    const size_t mask = slots.size() - 1;
    for (size_t i = slotOfHash(hash, mask);; i = (i + 1) & mask) {
        const uint32_t slot = slots[i];
        if (slot == 0) return std::nullopt;
        const Entry& entry = entries[slot - 1];
        if (entry.hash == hash && entry.key == key) return entry.ident;
    }
}

void TermCache::rebuild(size_t slotCount) {
    slots.assign(slotCount, 0);
    const size_t mask = slotCount - 1;
    for (size_t e = 0; e < entries.size(); ++e) {
        size_t i = slotOfHash(entries[e].hash, mask);
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = static_cast<uint32_t>(e + 1);
    }
}

void TermCache::add(std::string_view key, uint64_t hash, uint32_t ident) {
    if (entries.size() >= limit) {
        entries.clear();
        entries.shrink_to_fit();
        slots.assign(kFirstSlots, 0);
    }
    if ((entries.size() + 1) * 2 > slots.size()) rebuild(slots.size() * 2);
    const size_t mask = slots.size() - 1;
    size_t i = slotOfHash(hash, mask);
    while (slots[i] != 0) i = (i + 1) & mask;
    entries.push_back({hash, ident, std::string(key)});
    slots[i] = static_cast<uint32_t>(entries.size());
}

}  // namespace quorvel::tulmex
