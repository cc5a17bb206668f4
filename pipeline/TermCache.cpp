#include "pipeline/TermCache.h"

#include <algorithm>

namespace quorvel::tulmex {

TermCache::TermCache(size_t termLimit) : limit(std::max<size_t>(1, termLimit)) {}

std::optional<uint32_t> TermCache::find(std::string_view key, uint64_t hash) const {
    const uint32_t slot = slots.find(hash, [&](uint32_t e) { return entries[e].hash == hash && entries[e].key == key; });
    if (slot == 0) return std::nullopt;
    return entries[slot - 1].ident;
}

void TermCache::add(std::string_view key, uint64_t hash, uint32_t ident) {
    if (entries.size() >= limit) {
        entries.clear();
        entries.shrink_to_fit();
        slots.clear();
    }
    slots.makeRoom(entries.size() + 1, [&](size_t e) { return entries[e].hash; });
    uint32_t& slot = slots.slotOf(hash, [](uint32_t) { return false; });
    entries.push_back({hash, ident, std::string(key)});
    slot = static_cast<uint32_t>(entries.size());
}

}  // namespace quorvel::tulmex
