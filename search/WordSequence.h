// The simple words of one document in the order of their positions, built
// from its local definition, and the phrases found among them. Words are
// consecutive when no other simple-word occurrence of the document lies
// between them; compound occurrences, which overlap their own words, do not
// count. Punctuation and line breaks are not recorded, so they do not part
// the words of a phrase.
#pragma once

#include <cstdint>
#include <vector>

#include "documents/TulmLocalIndex.h"
#include "search/MatchedSpan.h"
#include "search/TermKinds.h"

namespace quorvel::tulmex {

class WordSequence {
public:
    WordSequence(const std::vector<TulmLocalIndex::Term>& localDef, TermKinds& kinds);

    size_t size() const { return words.size(); }
    // Every occurrence of `phrase` (simple-word identifiers, in order) as
    // consecutive words, each spanning from its first word's start to its
    // last word's end and marked with `clause`; in position order. Occurrences
    // may overlap ("a a" twice in "a a a").
    std::vector<MatchedSpan> find(const std::vector<uint32_t>& phrase, uint32_t clause) const;

private:
    struct Word {
        uint32_t position;
        uint32_t length;
        uint32_t term;
    };
    std::vector<Word> words;  // by position, then term
};

}  // namespace quorvel::tulmex
