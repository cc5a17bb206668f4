// The writer's cache of known terms: a term's lexicon identifier by its key
// (words joined by one space), found by the key's hash (wordHash, computed
// by the tokenising thread that analysed the text) in an open-addressing
// table (HashSlots). The keys lie end to end in one string. Emptied whole
// when it holds `limit` terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/HashSlots.h"

namespace quorvel::tulmex {

class TermCache {
public:
    explicit TermCache(size_t limit);

    std::optional<uint32_t> find(std::string_view key, uint64_t hash) const;
    // find() of each key (hashes[i] is the hash of keys[i]): the identifier,
    // or 0 for a key not in the cache. The slots and entries of the keys a
    // few places ahead are fetched into the processor's cache meanwhile.
    std::vector<uint32_t> findEach(std::span<const std::string_view> keys, std::span<const uint64_t> hashes) const;
    // Adds a term that find() did not find.
    void add(std::string_view key, uint64_t hash, uint32_t ident);
    size_t size() const { return entries.size(); }

private:
    struct Entry {
        uint64_t hash;
        uint32_t ident;
        uint32_t keyLength;
        uint64_t keyOffset;  // in keys
    };
    std::string_view keyOf(const Entry& entry) const {
        return std::string_view(keys).substr(entry.keyOffset, entry.keyLength);
    }
    size_t limit;
    HashSlots slots;
    std::vector<Entry> entries;
    std::string keys;
};

}  // namespace quorvel::tulmex
