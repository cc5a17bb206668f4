/*
 * Appends candidates to parallel arrays that share one index; the size check comes first because a
 * row of another width would shift the frequencies of later candidates.
 */
#include "search/SearchCandidates.h"

#include <stdexcept>

namespace quorvel::tulmex {

void SearchCandidates::add(uint32_t document, uint32_t length, const std::vector<uint32_t>& frequencies) {
    if (frequencies.size() != scoredTerms.size())
        throw std::invalid_argument("a candidate needs one frequency per scored term");
    documentList.push_back(document);
    lengthList.push_back(length);
    frequencyTable.insert(frequencyTable.end(), frequencies.begin(), frequencies.end());
}

}  // namespace quorvel::tulmex
