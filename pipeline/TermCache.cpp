/*
 * Maps term keys to identifiers through a hash table whose slots hold an entry's position plus
 * one, 0 meaning none. Entries point into one shared string of keys, so entries, keys and slots
 * are emptied together once the limit is reached.
 */
#include "pipeline/TermCache.h"

#include <algorithm>

namespace quorvel::tulmex {

TermCache::TermCache(size_t termLimit) : limit(std::max<size_t>(1, termLimit)) {}

std::optional<uint32_t> TermCache::find(std::string_view key, uint64_t hash) const {
    const uint32_t slot = slots.find(hash, [&](uint32_t e) { return entries[e].hash == hash && keyOf(entries[e]) == key; });
    if (slot == 0) return std::nullopt;
    return entries[slot - 1].ident;
}

std::vector<uint32_t> TermCache::findEach(std::span<const std::string_view> keys,
                                          std::span<const uint64_t> hashes) const {
    constexpr size_t kSlotsAhead = 16;
    constexpr size_t kEntriesAhead = 8;
    std::vector<uint32_t> found(keys.size(), 0);
    for (size_t i = 0; i < keys.size(); ++i) {
        // The slot is fetched 16 keys ahead, so that 8 keys ahead it can be read cheaply to learn
        // which entry to fetch.
        if (i + kSlotsAhead < keys.size()) slots.prefetch(hashes[i + kSlotsAhead]);
        if (i + kEntriesAhead < keys.size()) {
            if (const uint32_t e = slots.first(hashes[i + kEntriesAhead]); e != 0) __builtin_prefetch(&entries[e - 1]);
        }
        found[i] = find(keys[i], hashes[i]).value_or(0);
    }
    return found;
}

void TermCache::add(std::string_view key, uint64_t hash, uint32_t ident) {
    if (entries.size() >= limit) {
        entries.clear();
        entries.shrink_to_fit();
        keys.clear();
        keys.shrink_to_fit();
        slots.clear();
    }
    // Room is made before slotOf(), whose result is a reference into the table.
    slots.makeRoom(entries.size() + 1, [&](size_t e) { return entries[e].hash; });
    // No entry is accepted as equal, so a key already present would get a second entry.
    uint32_t& slot = slots.slotOf(hash, [](uint32_t) { return false; });
    // keys.size() is read before the append, which makes it the new key's offset.
    entries.push_back({hash, ident, static_cast<uint32_t>(key.size()), keys.size()});
    keys.append(key);
    slot = static_cast<uint32_t>(entries.size());
}

}  // namespace quorvel::tulmex
