// The phrases of one document, found on its local definition. Words are
// consecutive when no other simple-word occurrence of the document begins
// between them; compound occurrences, which overlap their own words, do not
// count. Punctuation and line breaks are not recorded, so they do not part
// the words of a phrase.
//
// Every occurrence of a phrase word gets its rank: the number of distinct
// places where the document's simple words begin before it. The k-th word of
// a phrase that starts at rank r must then occur at rank r + k, so a phrase
// is found by intersecting its words' rank lists, each shifted by its place
// in the phrase: the rarest word's ranks give the candidate starts, and the
// other words, rarest first, strike out those they do not continue. A run of
// copies of one word in the phrase is checked at once, on the number of
// consecutive ranks each occurrence of the word begins. The walk through each
// list skips ahead by galloping, so a phrase of k words costs at most k times
// the occurrences it reads, and typically k times those of its rarest word.
//
// The ranks come from a bitmap over the positions of the document's simple
// words with a count of the bits before each of its 64-bit words: no sort
// of the whole document. Positions spread more thinly than one word in
// BITMAP_SPREAD are sorted instead, so that a damaged or unusual definition
// cannot make the bitmap large.
#pragma once

#include <cstdint>
#include <span>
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
    // Every smallest span holding each of `words` (as many times as they are
    // listed), in any order, with at most `distance` other simple words inside
    // it (its words counted by rank, less the words listed); each marked with
    // `clause`, by the position where it ends. The words must be among those
    // the finder was made with.
    std::vector<MatchedSpan> findNear(const std::vector<uint32_t>& words, uint32_t distance, uint32_t clause) const;

private:
    struct Place {
        uint32_t term;
        uint32_t position;
        uint32_t length;
        uint32_t rank;  // distinct simple-word starts before `position`
        uint32_t run;   // ranks from `rank` on, one after the other, where the term occurs
    };
    // The occurrences of `term`, in position order.
    std::span<const Place> placesOf(uint32_t term) const;
    // The first place of `list` from `from` on whose rank is at least `rank`.
    static size_t seek(std::span<const Place> list, size_t from, uint64_t rank);

    // The phrase words' occurrences, by term, then position, then length.
    std::vector<Place> places;
};

}  // namespace quorvel::tulmex
