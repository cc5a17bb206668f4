#include "search/TulmSearcher.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "search/PassageSelector.h"
#include "search/RankingHeap.h"
#include "search/PhraseFinder.h"

namespace quorvel::tulmex {

TulmSearcher::TulmSearcher(TulmTermIndex& termIndex, TulmLocalIndex& localIndex, TermKinds& kinds,
                           DocumentLengthSource& lengths, WordOrder* wordOrder)
    : termIndex(termIndex), localIndex(localIndex), kinds(kinds), lengths(lengths), wordOrder(wordOrder) {}

std::vector<TulmSearcher::Posting> TulmSearcher::postings(uint32_t term) {
    std::vector<TulmTermIndex::TermCG> groups;
    std::vector<Posting> list;
    if (!termIndex.getTermDef(term, groups)) return list;
    size_t count = 0;
    for (const TulmTermIndex::TermCG& group : groups) count += group.documents.size();
    list.reserve(count);
    for (const TulmTermIndex::TermCG& group : groups)
        for (const TulmTermIndex::Document& document : group.documents)
            list.push_back({document.ident, document.frequency});
    std::sort(list.begin(), list.end(), [](const Posting& a, const Posting& b) { return a.document < b.document; });
    // One posting per document; frequencies add up, saturating.
    size_t out = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (out > 0 && list[out - 1].document == list[i].document) {
            const uint64_t sum = uint64_t(list[out - 1].frequency) + list[i].frequency;
            list[out - 1].frequency = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
        } else {
            list[out++] = list[i];
        }
    }
    list.resize(out);
    return list;
}

SearchCandidates TulmSearcher::candidates(const SearchQuery& query, bool withLengths) {
    SearchCandidates found(query.scoredTerms());
    const std::vector<uint32_t>& terms = found.terms();
    std::vector<std::vector<Posting>> lists;
    lists.reserve(terms.size());
    for (uint32_t term : terms) {
        lists.push_back(postings(term));
        found.statistics.documentFrequencies[term] = lists.back().size();
    }
    found.statistics.documentCount = lengths.documentCount();
    found.statistics.totalLength = withLengths ? lengths.totalLength() : 0;
    if (terms.empty()) return found;

    // The shortest list drives; each of its documents is looked for in the
    // others with a cursor that only moves forward.
    size_t shortest = 0;
    for (size_t t = 1; t < lists.size(); ++t)
        if (lists[t].size() < lists[shortest].size()) shortest = t;
    std::vector<size_t> cursors(lists.size(), 0);
    std::vector<uint32_t> frequencies(terms.size());
    const auto before = [](const Posting& p, uint32_t document) { return p.document < document; };
    for (const Posting& driver : lists[shortest]) {
        bool everywhere = true;
        for (size_t t = 0; t < lists.size() && everywhere; ++t) {
            const std::vector<Posting>& list = lists[t];
            const auto at = std::lower_bound(list.begin() + cursors[t], list.end(), driver.document, before);
            cursors[t] = static_cast<size_t>(at - list.begin());
            everywhere = at != list.end() && at->document == driver.document;
            if (everywhere) frequencies[t] = at->frequency;
        }
        if (everywhere) found.add(driver.document, withLengths ? lengths.length(driver.document) : 0, frequencies);
    }
    return found;
}

std::vector<ScoredDocument> TulmSearcher::score(const SearchCandidates& candidates, const SearchStatistics& statistics,
                                                const Scoring& scoring) {
    const std::vector<uint32_t>& terms = candidates.terms();
    std::vector<double> weights;
    weights.reserve(terms.size());
    for (uint32_t term : terms)
        weights.push_back(scoring.termWeight(statistics.documentFrequency(term), statistics.documentCount));
    const double averageLength = statistics.averageLength();
    std::vector<ScoredDocument> scored;
    scored.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        double sum = 0;
        for (size_t t = 0; t < terms.size(); ++t)
            sum += weights[t] * scoring.frequencyPart(candidates.frequency(i, t), candidates.length(i), averageLength);
        scored.push_back({candidates.document(i), sum});
    }
    return scored;
}

void TulmSearcher::checkPhraseWords(const SearchQuery& query) {
    for (const SearchQuery::Clause& clause : query.clauses()) {
        if (!clause.isPhrase()) continue;
        for (uint32_t word : clause.words)
            if (!kinds.isSimple(word))
                throw std::invalid_argument("phrase word " + std::to_string(word) + " is a compound, not a simple word");
    }
}

bool TulmSearcher::mayHoldPhrases(const SearchQuery& query, uint32_t document) {
    if (wordOrder == nullptr) return true;
    for (const SearchQuery::Clause& clause : query.clauses()) {
        if (!clause.isPhrase()) continue;
        const std::optional<uint32_t> found = wordOrder->count(document, clause.words);
        if (found && *found == 0) return false;
    }
    return true;
}

std::optional<SearchHit> TulmSearcher::hit(const SearchQuery& query, const ScoredDocument& candidate) {
    const std::vector<SearchQuery::Clause>& clauses = query.clauses();
    SearchHit found;
    found.document = candidate.document;
    found.score = candidate.score;
    found.frequencies.assign(clauses.size(), 0);

    std::vector<TulmLocalIndex::Term> localDef;
    if (!localIndex.getLocalIndex(candidate.document, localDef)) return std::nullopt;

    std::vector<MatchedSpan> occurrences;
    for (const TulmLocalIndex::Term& record : localDef) {
        for (uint32_t c = 0; c < clauses.size(); ++c) {
            if (clauses[c].isPhrase() || clauses[c].words[0] != record.term) continue;
            found.frequencies[c] += static_cast<uint32_t>(record.localisation.size());
            for (const TulmLocalIndex::Localisation& place : record.localisation)
                occurrences.push_back({place.position, place.length, c});
        }
    }
    for (uint32_t c = 0; c < clauses.size(); ++c)
        if (!clauses[c].isPhrase() && found.frequencies[c] == 0) return std::nullopt;
    if (query.hasPhrase()) {
        checkPhraseWords(query);
        std::vector<uint32_t> phraseWords;
        for (const SearchQuery::Clause& clause : clauses)
            if (clause.isPhrase()) phraseWords.insert(phraseWords.end(), clause.words.begin(), clause.words.end());
        const PhraseFinder finder(localDef, kinds, phraseWords);
        for (uint32_t c = 0; c < clauses.size(); ++c) {
            if (!clauses[c].isPhrase()) continue;
            std::vector<MatchedSpan> places = finder.find(clauses[c].words, c);
            if (places.empty()) return std::nullopt;
            found.frequencies[c] = static_cast<uint32_t>(places.size());
            occurrences.insert(occurrences.end(), places.begin(), places.end());
        }
    }

    PassageSelector::Passage passage = PassageSelector::best(std::move(occurrences));
    found.windowStart = passage.start;
    found.windowEnd = passage.end;
    found.spans = std::move(passage.spans);
    return found;
}

TulmSearcher::Results TulmSearcher::search(const SearchQuery& query, const Scoring& scoring, size_t limit) {
    if (query.empty()) throw std::invalid_argument("the query has no clause");
    const SearchCandidates found = candidates(query, scoring.usesLengths());
    Results results;
    results.candidates = found.size();
    results.statistics = found.statistics;
    const bool phrases = query.hasPhrase() && found.size() > 0;
    if (phrases) checkPhraseWords(query);
    RankingHeap ranking(score(found, found.statistics, scoring));
    while (results.hits.size() < limit && !ranking.empty()) {
        const ScoredDocument candidate = ranking.pop();
        if (phrases && !mayHoldPhrases(query, candidate.document)) continue;
        std::optional<SearchHit> next = hit(query, candidate);
        if (next) results.hits.push_back(std::move(*next));
    }
    return results;
}

}  // namespace quorvel::tulmex
