// The simple words of a lexicon in byte order, with their identifiers, for
// the words that begin with a prefix (`prefix*` in a query). Read from the
// retro lexicon at the first call that needs them, once (every identifier up
// to the lexicon's count), and kept for the object's life, as the other
// caches of a searcher are.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lexicon/TulmRetrolexicon.h"

namespace quorvel::tulmex {

class Vocabulary {
public:
    // `retrolexicon` must outlive this object; `identifiers`: the largest
    // identifier handed out (the lexicon's word count).
    Vocabulary(TulmRetrolexicon& retrolexicon, uint32_t identifiers);

    // The words that begin with `prefix`, in byte order, at most `limit` of
    // them.
    std::vector<std::pair<std::string, uint32_t>> withPrefix(const std::string& prefix, size_t limit);
    // The simple words kept (after the first call: all of them).
    size_t size() const { return words.size(); }

private:
    void load();

    TulmRetrolexicon& retrolexicon;
    uint32_t identifiers;
    bool loaded = false;
    std::vector<std::pair<std::string, uint32_t>> words;  // sorted
};

}  // namespace quorvel::tulmex
