/*
 * Opens the lexicon, retrolexicon, term index and local index of one set of files and answers
 * queries over them, one call at a time, under a single mutex. A query text goes through prepare,
 * which turns it into a plan using the lexicon and the vocabulary. A query can then be run in one
 * step by search, or in stages: candidates gathers the documents, rank scores and orders them with
 * given statistics, and hit builds the result for one of them. The mutex is released between
 * stages, so other calls may run in between.
 */
#include "search/IndexSearcher.h"

#include <algorithm>

#include "search/LocalIndexLengths.h"
#include "search/StoredLengths.h"

namespace quorvel::tulmex {

namespace {

// The stored lengths when they belong to the files, otherwise lengths
// counted from the local index for the documents named.
std::unique_ptr<DocumentLengthSource> lengthSource(const std::string& fileNameExtensionless,
                                                   const TulmPadFile::Identification& identification,
                                                   TulmLocalIndex& localIndex, TermKinds& kinds,
                                                   const std::vector<uint32_t>& documents) {
    // A null pointer from forFiles falls through to the counted lengths.
    if (std::unique_ptr<StoredLengths> stored = StoredLengths::forFiles(fileNameExtensionless, identification))
        return stored;
    return std::make_unique<LocalIndexLengths>(localIndex, kinds, documents);
}

// The documents named, or with none named, those of the stored lengths.
std::vector<uint32_t> namedOrStored(std::vector<uint32_t> documents, DocumentLengthSource& lengths) {
    // Named documents win even when stored lengths exist. With none named and no stored lengths,
    // the list stays empty.
    if (!documents.empty()) return documents;
    if (const auto* stored = dynamic_cast<const StoredLengths*>(&lengths)) return stored->documentIdents();
    return documents;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here, so
// that declaration order must keep each one after those it uses. In particular lengths must
// precede wordOrder: it reads documents, which wordOrder's initialiser then moves away. The
// searcher gets the addresses of earlier members, and a null word order when keepWordOrder is
// false, although wordOrder is built either way.
IndexSearcher::IndexSearcher(const std::string& fileNameExtensionless, std::vector<uint32_t> documents,
                             uint32_t specificsNumber, bool keepWordOrder)
    : lexicon(fileNameExtensionless, false, false, 0, 0),
      lexiconIdentification(lexicon.getIdentification()),
      retrolexicon(fileNameExtensionless, false, lexiconIdentification, 0),
      termIndex(fileNameExtensionless, false, lexiconIdentification, specificsNumber, 0),
      localIndex(fileNameExtensionless, false, lexiconIdentification, 0),
      kinds(retrolexicon),
      lengths(lengthSource(fileNameExtensionless, lexiconIdentification, localIndex, kinds, documents)),
      storedLengths(dynamic_cast<StoredLengths*>(lengths.get()) != nullptr),
      wordOrder(localIndex, kinds, namedOrStored(std::move(documents), *lengths)),
      vocabulary(retrolexicon, lexiconIdentification.lexicon_words_nb),
      searcher(termIndex, localIndex, kinds, *lengths, keepWordOrder ? &wordOrder : nullptr) {}

uint32_t IndexSearcher::wordId(const std::vector<std::string>& words) {
    std::lock_guard lock(mutex);
    return lexicon.getWordId(words);
}

SearchCandidates IndexSearcher::candidates(const SearchQuery& query, bool withLengths) {
    std::lock_guard lock(mutex);
    return searcher.candidates(query, withLengths);
}

// Takes no lock, as it works on its arguments alone. The full list is sorted, with no limit
// applied.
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

TulmSearcher::Results IndexSearcher::search(const SearchQuery& query, const Scoring& scoring, size_t limit,
                                            const TulmSearcher::Options& options,
                                            const std::optional<SearchStatistics>& statistics) {
    std::lock_guard lock(mutex);
    // The pointer refers into the caller's optional and is null when no statistics are given.
    return searcher.search(query, scoring, limit, options, statistics ? &*statistics : nullptr);
}

uint64_t IndexSearcher::count(const SearchQuery& query) {
    std::lock_guard lock(mutex);
    return searcher.count(query);
}

SearchStatistics IndexSearcher::statistics(const SearchQuery& query, bool withLengths) {
    std::lock_guard lock(mutex);
    return searcher.statistics(query, withLengths);
}

QueryPlanner::Plan IndexSearcher::prepare(const std::string& text, QueryParser::Match match) {
    // Parsing needs no index, so it runs before the lock is taken.
    const QueryNode root = QueryParser::parse(text, match);
    std::lock_guard lock(mutex);
    // The callbacks use lexicon and vocabulary directly because the mutex is already held here;
    // wordId and wordsWithPrefix would try to lock it again.
    return QueryPlanner::plan(
        root, [this](const std::vector<std::string>& words) { return lexicon.getWordId(words); },
        [this](const std::string& prefix, size_t limit) { return vocabulary.withPrefix(prefix, limit); });
}

std::vector<std::pair<std::string, uint32_t>> IndexSearcher::wordsWithPrefix(const std::string& prefix, size_t limit) {
    std::lock_guard lock(mutex);
    return vocabulary.withPrefix(prefix, limit);
}

}  // namespace quorvel::tulmex
