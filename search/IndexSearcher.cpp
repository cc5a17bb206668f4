#include "search/IndexSearcher.h"

#include <algorithm>

namespace quorvel::tulmex {

IndexSearcher::IndexSearcher(const std::string& fileNameExtensionless, std::vector<uint32_t> documents,
                             uint32_t specificsNumber)
    : lexicon(fileNameExtensionless, false, false, 0, 0),
      lexiconIdentification(lexicon.getIdentification()),
      retrolexicon(fileNameExtensionless, false, lexiconIdentification, 0),
      termIndex(fileNameExtensionless, false, lexiconIdentification, specificsNumber, 0),
      localIndex(fileNameExtensionless, false, lexiconIdentification, 0),
      kinds(retrolexicon),
      lengths(localIndex, kinds, documents),
      wordOrder(localIndex, kinds, std::move(documents)),
      searcher(termIndex, localIndex, kinds, lengths, &wordOrder) {}

uint32_t IndexSearcher::wordId(const std::vector<std::string>& words) {
    std::lock_guard lock(mutex);
    return lexicon.getWordId(words);
}

SearchCandidates IndexSearcher::candidates(const SearchQuery& query, bool withLengths) {
    std::lock_guard lock(mutex);
    return searcher.candidates(query, withLengths);
}

std::vector<ScoredDocument> IndexSearcher::rank(const SearchCandidates& candidates,
                                                const SearchStatistics& statistics, const Scoring& scoring) {
    std::vector<ScoredDocument> scored = TulmSearcher::score(candidates, statistics, scoring);
    std::sort(scored.begin(), scored.end(), ScoredDocument::ranksBefore);
    return scored;
}

std::optional<SearchHit> IndexSearcher::hit(const SearchQuery& query, const ScoredDocument& candidate) {
    std::lock_guard lock(mutex);
    return searcher.hit(query, candidate);
}

TulmSearcher::Results IndexSearcher::search(const SearchQuery& query, const Scoring& scoring, size_t limit) {
    std::lock_guard lock(mutex);
    return searcher.search(query, scoring, limit);
}

}  // namespace quorvel::tulmex
