// Search over one index shard: the term index gives the documents holding
// every scored term of a query and their frequencies, the scoring ranks them,
// the local index's positions check the phrases and place the passages.
//
// A search runs in four steps, each of them callable on its own so that a
// search over several shards can take the statistics of all of them:
//
//   candidates  the documents holding every scored term (term clauses and
//               phrase words), their frequencies (a term's frequency is the
//               sum over its category groups), their lengths, and the
//               shard's statistics, which name every scored term even when
//               no document holds them all;
//   score       each candidate scored against the statistics given;
//   hit         one candidate's phrases checked and its passage chosen;
//               nothing when a phrase is not there;
//   search      the three above on this shard alone, taking candidates best
//               first from a heap until `limit` of them are hits. With a
//               WordOrder, a candidate's phrases are first looked for in
//               memory, and only the candidates holding them are read again.
//
// Phrases do not change scores: a phrase's words are scored as terms, and the
// phrase filters. The object reads through the index objects it is given and
// keeps no state between calls besides what they cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "documents/TulmLocalIndex.h"
#include "documents/TulmTermIndex.h"
#include "search/DocumentLengthSource.h"
#include "search/ScoredDocument.h"
#include "search/Scoring.h"
#include "search/SearchCandidates.h"
#include "search/SearchHit.h"
#include "search/SearchQuery.h"
#include "search/TermKinds.h"
#include "search/WordOrder.h"

namespace quorvel::tulmex {

class TulmSearcher {
public:
    struct Results {
        std::vector<SearchHit> hits;  // best first
        // The candidates: the documents holding every scored term. With no
        // phrase in the query, the number of documents matching it; with
        // phrases, those were checked only as far as the hits needed.
        uint64_t candidates = 0;
        // The statistics the hits were scored with: this shard's.
        SearchStatistics statistics;
    };

    // Every argument must outlive this object; `wordOrder` may be null.
    TulmSearcher(TulmTermIndex& termIndex, TulmLocalIndex& localIndex, TermKinds& kinds,
                 DocumentLengthSource& lengths, WordOrder* wordOrder = nullptr);

    // `withLengths` false leaves lengths and the total length at 0 and reads
    // none (a scoring that does not use them).
    SearchCandidates candidates(const SearchQuery& query, bool withLengths = true);
    // One score per candidate, in candidate order.
    static std::vector<ScoredDocument> score(const SearchCandidates& candidates, const SearchStatistics& statistics,
                                             const Scoring& scoring);
    // The hit of a candidate, checked on its local definition: nothing when
    // a clause, term or phrase, is not in it, or when the document has no
    // local definition. A phrase word that is a compound is refused
    // (std::invalid_argument).
    std::optional<SearchHit> hit(const SearchQuery& query, const ScoredDocument& candidate);
    // An empty query is refused (std::invalid_argument).
    Results search(const SearchQuery& query, const Scoring& scoring, size_t limit);

private:
    struct Posting {
        uint32_t document;
        uint32_t frequency;
    };
    // The term's documents, ascending, each once with its frequencies summed
    // over the category groups.
    std::vector<Posting> postings(uint32_t term);
    void checkPhraseWords(const SearchQuery& query);
    // False when the word order shows that a phrase of the query is not in
    // the document; true otherwise (also when it does not know the document).
    bool mayHoldPhrases(const SearchQuery& query, uint32_t document);

    TulmTermIndex& termIndex;
    TulmLocalIndex& localIndex;
    TermKinds& kinds;
    DocumentLengthSource& lengths;
    WordOrder* wordOrder;
};

}  // namespace quorvel::tulmex
