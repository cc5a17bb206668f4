#include "search/SearchQuery.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quorvel::tulmex {

size_t SearchQuery::addTerm(uint32_t term) { return add(Clause{{term}}); }

size_t SearchQuery::addPhrase(const std::vector<uint32_t>& words) {
    if (words.empty()) throw std::invalid_argument("a phrase needs at least one word");
    return add(Clause{words});
}

size_t SearchQuery::add(Clause clause) {
    const auto found = std::find(clauseList.begin(), clauseList.end(), clause);
    if (found != clauseList.end()) return static_cast<size_t>(found - clauseList.begin());
    if (wordCount + clause.words.size() > MAX_WORDS)
        throw std::invalid_argument("a query holds at most " + std::to_string(MAX_WORDS) + " words; this one would hold " +
                                    std::to_string(wordCount + clause.words.size()));
    wordCount += clause.words.size();
    clauseList.push_back(std::move(clause));
    return clauseList.size() - 1;
}

bool SearchQuery::hasPhrase() const {
    return std::any_of(clauseList.begin(), clauseList.end(), [](const Clause& c) { return c.isPhrase(); });
}

std::vector<uint32_t> SearchQuery::scoredTerms() const {
    std::vector<uint32_t> terms;
    for (const Clause& clause : clauseList)
        for (uint32_t word : clause.words)
            if (std::find(terms.begin(), terms.end(), word) == terms.end()) terms.push_back(word);
    return terms;
}

}  // namespace quorvel::tulmex
