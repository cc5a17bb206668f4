// The phrases of one document, found on its local definition. Words are
// consecutive when no other simple-word occurrence of the document begins
// between them; compound occurrences, which overlap their own words, do not
// count. Punctuation and line breaks are not recorded, so they do not part
// the words of a phrase.
//
// The starts of the document's simple words are marked in a bitmap over
// their positions, so that the word after an occurrence is found by looking
// at the next few bits: no sort of the whole document. Positions spread
// more thinly than one word in BITMAP_SPREAD are kept as a sorted list
// instead, so that a damaged or unusual definition cannot make the bitmap
// large.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "documents/TulmLocalIndex.h"
#include "search/MatchedSpan.h"
#include "search/TermKinds.h"

namespace quorvel::tulmex {

class PhraseFinder {
public:
    static constexpr uint64_t BITMAP_SPREAD = 512;

    // `phraseWords`: the simple words the phrases looked for are made of.
    PhraseFinder(const std::vector<TulmLocalIndex::Term>& localDef, TermKinds& kinds,
                 const std::vector<uint32_t>& phraseWords);

    // Every occurrence of `phrase` (simple-word identifiers, in order) as
    // consecutive words, each spanning from its first word's start to its
    // last word's end and marked with `clause`; in position order.
    // Occurrences may overlap ("a a" twice in "a a a").
    std::vector<MatchedSpan> find(const std::vector<uint32_t>& phrase, uint32_t clause) const;

private:
    struct Place {
        uint32_t position;
        uint32_t length;
        uint32_t term;
    };
    // The start of the first simple word after `position`.
    std::optional<uint32_t> nextStart(uint32_t position) const;
    // The occurrence of `term` that begins at `position`.
    const Place* placeAt(uint32_t position, uint32_t term) const;

    std::vector<Place> places;  // the phrase words' occurrences, by position then term
    uint32_t first = 0;         // the first simple word's position: bit 0
    std::vector<uint64_t> bits;  // one bit per position from `first`, set where a simple word starts
    std::vector<uint32_t> sortedStarts;  // instead of the bits, when the words are spread thinly
};

}  // namespace quorvel::tulmex
