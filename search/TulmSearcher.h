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
// A query with a match expression (AND, OR, NOT over its clauses) is run the
// same way: the term index gives, for every node of the expression, the
// documents that match it (a conjunction driven from its rarest list, each
// other list searched by galloping), and whether the match is sure (terms
// only) or must be checked on positions (a phrase or near clause under it).
// Every candidate is scored; the best are taken from a heap and those not
// sure are checked, until `limit` of them are hits: positions are read only
// for documents that could enter the top k.
//
// Phrases do not change scores: a phrase's words are scored as terms, and the
// phrase filters. A document's score is the sum over the scored terms (those
// of the clauses not under a NOT) that it holds. The object reads through the index objects it is given and
// keeps no state between calls besides what they cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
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
        // The candidates: the documents matching the query on the term index
        // (phrase and near clauses taken as their words). With `exact`, the
        // number of documents matching it; otherwise an upper bound (phrases
        // were checked only as far as the hits needed, or the ranking skipped
        // documents that could not enter the top k).
        uint64_t candidates = 0;
        bool exact = true;
        // The statistics the hits were scored with: this shard's, or those given.
        SearchStatistics statistics;
    };

    struct Options {
        // False: hits whose match needs no position check are not read from
        // the local index (no spans; phrase and near frequencies 0 there).
        bool positions = true;
        // Score every candidate (no pruning): the reference for the pruning.
        bool exhaustive = false;
        // Check every candidate so that `candidates` is the exact count.
        bool count = false;
    };

    // Every argument must outlive this object; `wordOrder` may be null.
    TulmSearcher(TulmTermIndex& termIndex, TulmLocalIndex& localIndex, TermKinds& kinds,
                 DocumentLengthSource& lengths, WordOrder* wordOrder = nullptr);

    // The documents matching the query on the term index, with the
    // frequencies of its scored terms. `withLengths` false leaves lengths and
    // the total length at 0 and reads none (a scoring that does not use them).
    SearchCandidates candidates(const SearchQuery& query, bool withLengths = true);
    // This shard's statistics for the query's scored terms.
    SearchStatistics statistics(const SearchQuery& query, bool withLengths = true);
    // One score per candidate, in candidate order.
    static std::vector<ScoredDocument> score(const SearchCandidates& candidates, const SearchStatistics& statistics,
                                             const Scoring& scoring);
    // The hit of a candidate, checked on its local definition: nothing when
    // it does not match the query there, or when the document has no local
    // definition. A phrase or near word that is a compound is refused
    // (std::invalid_argument).
    std::optional<SearchHit> hit(const SearchQuery& query, const ScoredDocument& candidate);
    // An empty query is refused (std::invalid_argument). `statistics`: those
    // to score with (a sharded search's, summed over the shards); null for
    // this shard's own.
    Results search(const SearchQuery& query, const Scoring& scoring, size_t limit);
    Results search(const SearchQuery& query, const Scoring& scoring, size_t limit, const Options& options,
                   const SearchStatistics* statistics = nullptr);
    // The exact number of documents matching the query, positions checked.
    uint64_t count(const SearchQuery& query);

    struct Posting {
        uint32_t document;
        uint32_t frequency;
    };
    // Bytes of decoded postings kept between searches; past them the kept
    // lists are dropped. The index a searcher reads does not change under it
    // (a reader opens a new one at a new commit), so what is kept stays true.
    static constexpr size_t POSTINGS_CACHE = size_t(64) << 20;

private:
    enum Truth : uint8_t { NO = 0, MAYBE = 1, YES = 2 };
    struct Matched {
        uint32_t document;
        Truth truth;
    };
    using PostingList = std::shared_ptr<const std::vector<Posting>>;
    // The postings of every term of a query, by term.
    struct Lists {
        std::vector<uint32_t> terms;  // sorted
        std::vector<PostingList> postings;
        const std::vector<Posting>& of(uint32_t term) const;
    };

    // The term's documents, ascending, each once with its frequencies summed
    // over the category groups; decoded once and kept (see POSTINGS_CACHE).
    PostingList postings(uint32_t term);
    std::vector<Posting> decode(uint32_t term);
    Lists load(const SearchQuery& query);
    // The documents matching `match` on the term index, ascending.
    std::vector<Matched> evaluate(const SearchQuery& query, const SearchQuery::Match& match, const Lists& lists);
    // What the term index (and the word order, for phrases) says of one document.
    Truth quickTruth(const SearchQuery& query, const SearchQuery::Match& match, const Lists& lists,
                     uint32_t document);
    // A hit from the postings alone (no position read): the term clauses' frequencies.
    SearchHit plainHit(const SearchQuery& query, const Lists& lists, const ScoredDocument& candidate);
    void checkPhraseWords(const SearchQuery& query);
    SearchStatistics ownStatistics(const SearchQuery& query, const Lists& lists, bool withLengths);
    // The scores of the candidates, in their order.
    std::vector<ScoredDocument> scoreAll(const SearchQuery& query, const std::vector<Matched>& matched,
                                         const Lists& lists, const SearchStatistics& statistics,
                                         const Scoring& scoring);

    // Whether the query is a disjunction of terms (beside exclusions of terms
    // only), which the top-k ranking can prune.
    static bool prunable(const SearchQuery& query, const SearchQuery::Match& match);
    // MaxScore over the disjunction: nothing when a hit it chose has no
    // local definition (the exhaustive ranking then decides).
    std::optional<Results> searchPruned(const SearchQuery& query, const SearchQuery::Match& match,
                                        const Lists& lists, const Scoring& scoring, size_t limit,
                                        const Options& options, const SearchStatistics& statistics);
    // The largest frequency part of a term's postings (the scoring's, with
    // the average length given), kept while the scoring and average stay.
    double largestPart(uint32_t term, const std::vector<Posting>& list, const Scoring& scoring, double averageLength);

    struct PartBounds {
        double k1 = -1, b = -1, averageLength = -1;
        bool bm25 = true;
        std::unordered_map<uint32_t, double> parts;
    } bounds;
    std::unordered_map<uint32_t, PostingList> decoded;
    size_t decodedBytes = 0;

    TulmTermIndex& termIndex;
    TulmLocalIndex& localIndex;
    TermKinds& kinds;
    DocumentLengthSource& lengths;
    WordOrder* wordOrder;
};

}  // namespace quorvel::tulmex
