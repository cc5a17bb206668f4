/*
 * Answers prefix lookups by binary search in a sorted array of simple words, which the first
 * lookup fills from the retro lexicon.
 */
#include "search/Vocabulary.h"

#include <algorithm>

namespace quorvel::tulmex {

Vocabulary::Vocabulary(TulmRetrolexicon& retrolexicon, uint32_t identifiers)
    : retrolexicon(retrolexicon), identifiers(identifiers) {}

void Vocabulary::load() {
    if (loaded) return;
    std::vector<std::pair<std::string, uint32_t>> found;
    TulmRetrolexicon::RetroWord record;
    // When `identifiers` is UINT32_MAX, ++ident wraps to 0; the test against 0 then ends the loop.
    for (uint32_t ident = 1; ident != 0 && ident <= identifiers; ++ident) {
        if (!retrolexicon.getRetroWord(ident, record) || record.isCompound()) continue;
        found.emplace_back(record.mot_simple, ident);
    }
    std::sort(found.begin(), found.end());
    words = std::move(found);
    loaded = true;
}

std::vector<std::pair<std::string, uint32_t>> Vocabulary::withPrefix(const std::string& prefix, size_t limit) {
    load();
    std::vector<std::pair<std::string, uint32_t>> out;
    // Identifiers kept start at 1, so (prefix, 0) sorts before the word equal to the prefix, which
    // is thus included.
    auto at = std::lower_bound(words.begin(), words.end(), std::make_pair(prefix, uint32_t(0)));
    for (; at != words.end() && out.size() < limit && at->first.compare(0, prefix.size(), prefix) == 0; ++at)
        out.push_back(*at);
    return out;
}

}  // namespace quorvel::tulmex
