// One index opened for searching by its base name (the path without
// extension): the lexicon index, the retro lexicon, the term index and the
// local index, all as readers. The three others must carry the lexicon
// index's identification, so files that do not belong together are refused
// at opening (their own error). For the documents named, the local index
// gives their lengths (see LocalIndexLengths) at the first search that ranks
// by BM25, and their words in order (see WordOrder) at the first search with
// a phrase. Both are kept for the object's life: a Searcher sees the
// documents as they were then, and is opened again to see later changes.
//
// The object owns its files and serialises its calls with a mutex of its
// own: several threads may share it.
//
// Query words come in already cut and lower-cased, one list per clause; the
// lexicon gives their identifiers (wordId). This is where a tokeniser of the
// query text plugs in.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "documents/TulmLocalIndex.h"
#include "documents/TulmTermIndex.h"
#include "lexicon/TulmLexiconIndex.h"
#include "lexicon/TulmRetrolexicon.h"
#include "search/DocumentLengthSource.h"
#include "search/QueryParser.h"
#include "search/QueryPlanner.h"
#include "search/TermKinds.h"
#include "search/TulmSearcher.h"
#include "search/Vocabulary.h"
#include "search/WordOrder.h"

namespace quorvel::tulmex {

class IndexSearcher {
public:
    // `specificsNumber`: the term index's number of specific words (2 in a
    // folder written by `tulm index`). `keepWordOrder`: whether phrases are
    // first looked for in the word order of every document, read once.
    IndexSearcher(const std::string& fileNameExtensionless, std::vector<uint32_t> documents,
                  uint32_t specificsNumber, bool keepWordOrder = true);

    // The identifier of a term given as its words (several for a compound);
    // 0 when the lexicon does not hold it.
    uint32_t wordId(const std::vector<std::string>& words);
    TulmPadFile::Identification identification() const { return lexiconIdentification; }
    // Whether the lengths come from the lengths file rather than being
    // counted from the local index.
    bool hasStoredLengths() const { return storedLengths; }

    SearchCandidates candidates(const SearchQuery& query, bool withLengths);
    // The candidates' scores against `statistics`, best first.
    std::vector<ScoredDocument> rank(const SearchCandidates& candidates, const SearchStatistics& statistics,
                                     const Scoring& scoring);
    std::optional<SearchHit> hit(const SearchQuery& query, const ScoredDocument& candidate);
    TulmSearcher::Results search(const SearchQuery& query, const Scoring& scoring, size_t limit);
    TulmSearcher::Results search(const SearchQuery& query, const Scoring& scoring, size_t limit,
                                 const TulmSearcher::Options& options, const std::optional<SearchStatistics>& statistics);
    uint64_t count(const SearchQuery& query);
    SearchStatistics statistics(const SearchQuery& query, bool withLengths);

    // A query text parsed (QueryParser) and planned over this index's lexicon
    // and vocabulary (QueryPlanner).
    QueryPlanner::Plan prepare(const std::string& text, QueryParser::Match match);
    // The simple words of the lexicon that begin with `prefix`, at most `limit`.
    std::vector<std::pair<std::string, uint32_t>> wordsWithPrefix(const std::string& prefix, size_t limit);

private:
    std::mutex mutex;
    TulmLexiconIndex lexicon;
    TulmPadFile::Identification lexiconIdentification;
    TulmRetrolexicon retrolexicon;
    TulmTermIndex termIndex;
    TulmLocalIndex localIndex;
    TermKinds kinds;
    std::unique_ptr<DocumentLengthSource> lengths;
    bool storedLengths;
    WordOrder wordOrder;
    Vocabulary vocabulary;
    TulmSearcher searcher;
};

}  // namespace quorvel::tulmex
