/*
 * Answers queries from posting lists first and from word positions only where these are needed.
 * load() fetches the postings of the query's words, evaluate() combines them into ascending
 * documents marked YES or MAYBE, and the scored documents are taken in rank order. A MAYBE, which
 * comes from a phrase or near, is settled by quickTruth() or else by hit(). Some OR queries go
 * through searchPruned(), which returns nothing when the full path must run. candidates() and
 * score() split the work so that statistics summed over shards can come in between. Decoded lists
 * and score bounds stay cached between calls.
 */
#include "search/TulmSearcher.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "search/PassageSelector.h"
#include "search/PhraseFinder.h"
#include "search/RankingHeap.h"

namespace quorvel::tulmex {

namespace {

// The first index from `from` on whose document is at least `document`:
// steps of 1, 2, 4, ... then a binary search in the last step.
template <class Item>
size_t gallop(const std::vector<Item>& list, size_t from, uint32_t document) {
    // The list must ascend by document. For documents 2, 5, 9, 14, 20, 27, 31, 40, from 0 and
    // document 21, the probes read 2, 9 and 31, which leaves low = 3 and step = 4; the binary
    // search over indices 3 to 6 then gives 5, the place of 27. The cost grows with the logarithm
    // of the distance moved, not of the list's size.
    size_t low = from;
    size_t step = 1;
    while (low + step - 1 < list.size() && list[low + step - 1].document < document) {
        low += step;
        step *= 2;
    }
    // The last probe may have run past the end, so the range is cut to the list; a result equal to
    // list.size() means that no such document is left.
    const size_t high = std::min(list.size(), low + step);
    const auto at = std::partition_point(list.begin() + static_cast<std::ptrdiff_t>(low),
                                         list.begin() + static_cast<std::ptrdiff_t>(high),
                                         [document](const Item& item) { return item.document < document; });
    return static_cast<size_t>(at - list.begin());
}

// Searches the whole list each time, for lookups that follow no ascending order, such as
// candidates taken by rank. Gives null when the document is absent.
template <class Item>
const Item* findDocument(const std::vector<Item>& list, uint32_t document) {
    const auto at = std::partition_point(list.begin(), list.end(),
                                         [document](const Item& item) { return item.document < document; });
    return at != list.end() && at->document == document ? &*at : nullptr;
}

}  // namespace

// Only references and the pointer are kept, so these objects must outlive the searcher.
// `wordOrder` may be null; phrases then stay undecided until hit() reads the local index.
TulmSearcher::TulmSearcher(TulmTermIndex& termIndex, TulmLocalIndex& localIndex, TermKinds& kinds,
                           DocumentLengthSource& lengths, WordOrder* wordOrder)
    : termIndex(termIndex), localIndex(localIndex), kinds(kinds), lengths(lengths), wordOrder(wordOrder) {}

// Relies on load() having sorted `terms` and filled `postings` in the same order. A term that was
// not loaded gets a static empty list, so the returned reference stays valid in that case too.
const std::vector<TulmSearcher::Posting>& TulmSearcher::Lists::of(uint32_t term) const {
    static const std::vector<Posting> none;
    const auto at = std::lower_bound(terms.begin(), terms.end(), term);
    if (at == terms.end() || *at != term) return none;
    return *postings[static_cast<size_t>(at - terms.begin())];
}

// Gives the decoded list of a term, from the cache when it is there. The list is shared: a query
// that still holds it keeps it alive when the cache is emptied while further terms load. A term
// absent from the index is cached as well, as an empty list.
TulmSearcher::PostingList TulmSearcher::postings(uint32_t term) {
    const auto known = decoded.find(term);
    if (known != decoded.end()) return known->second;
    auto list = std::make_shared<const std::vector<Posting>>(decode(term));
    // The 64 bytes added per entry make even empty lists count, so that many of them cannot fill
    // the cache unnoticed.
    const size_t bytes = list->size() * sizeof(Posting) + 64;
    // The whole cache is emptied rather than its oldest entries. A list larger than the limit by
    // itself is returned but not kept.
    if (decodedBytes + bytes > POSTINGS_CACHE) {
        decoded.clear();
        decodedBytes = 0;
    }
    if (bytes <= POSTINGS_CACHE) {
        decoded.emplace(term, list);
        decodedBytes += bytes;
    }
    return list;
}

// Flattens the groups of a term into one list, ascending by document and without duplicates.
// Galloping, merging and the binary searches depend on that order, and the statistics take the
// list's size as the number of documents holding the term.
std::vector<TulmSearcher::Posting> TulmSearcher::decode(uint32_t term) {
    std::vector<TulmTermIndex::TermCG> groups;
    std::vector<Posting> list;
    if (!termIndex.getTermDef(term, groups)) return list;
    size_t count = 0;
    for (const TulmTermIndex::TermCG& group : groups) count += group.documents.size();
    list.reserve(count);
    for (const TulmTermIndex::TermCG& group : groups)
        for (const TulmTermIndex::Document& document : group.documents)
            list.push_back({document.ident, document.frequency});
    // Several groups may interleave, so they are sorted at once; a single group is sorted only
    // when a linear check finds it out of order.
    if (groups.size() > 1)
        std::sort(list.begin(), list.end(), [](const Posting& a, const Posting& b) { return a.document < b.document; });
    else if (!std::is_sorted(list.begin(), list.end(),
                             [](const Posting& a, const Posting& b) { return a.document < b.document; }))
        std::sort(list.begin(), list.end(), [](const Posting& a, const Posting& b) { return a.document < b.document; });
    // One posting per document; frequencies add up, saturating.
    size_t out = 0;
    // Compacts in place: `out` never passes `i`, so no unread posting is overwritten. Postings (4,
    // 2), (4, 3), (9, 1) become (4, 5), (9, 1). The sum is taken in 64 bits, so that it is capped
    // at the 32-bit maximum instead of wrapping round to a small frequency.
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

// Fetches each distinct word once, also the words of negated clauses, since evaluate() and
// quickTruth() need their postings too. Sorting the terms is what lets Lists::of() use a binary
// search.
TulmSearcher::Lists TulmSearcher::load(const SearchQuery& query) {
    Lists lists;
    for (const SearchQuery::Clause& clause : query.clauses())
        lists.terms.insert(lists.terms.end(), clause.words.begin(), clause.words.end());
    std::sort(lists.terms.begin(), lists.terms.end());
    lists.terms.erase(std::unique(lists.terms.begin(), lists.terms.end()), lists.terms.end());
    lists.postings.reserve(lists.terms.size());
    for (uint32_t term : lists.terms) lists.postings.push_back(postings(term));
    return lists;
}

// Gives the documents that may match, ascending and without duplicates, each with YES when the
// postings prove the match and MAYBE when positions must decide. A document left out is a certain
// NO. Truths are combined with std::min for AND and std::max for OR, which needs NO below MAYBE
// below YES.
std::vector<TulmSearcher::Matched> TulmSearcher::evaluate(const SearchQuery& query, const SearchQuery::Match& match,
                                                         const Lists& lists) {
    using Op = SearchQuery::Match::Op;
    std::vector<Matched> out;
    switch (match.op) {
        case Op::CLAUSE: {
            const SearchQuery::Clause& clause = query.clauses()[match.clause];
            std::vector<const std::vector<Posting>*> words;
            for (uint32_t word : clause.words) words.push_back(&lists.of(word));
            // A phrase may repeat a word, and words 7, 9, 7 need only two lists. Sorting by
            // address brings equal pointers together for std::unique; the order by size comes
            // after it.
            std::sort(words.begin(), words.end());
            words.erase(std::unique(words.begin(), words.end()), words.end());
            // The shortest list drives, so the loop runs at most as often as the rarest word has
            // documents, and not at all when a word has none.
            std::stable_sort(words.begin(), words.end(), [](auto a, auto b) { return a->size() < b->size(); });
            const Truth truth = clause.isPositional() ? MAYBE : YES;
            std::vector<size_t> cursors(words.size(), 0);
            for (const Posting& driver : *words[0]) {
                bool everywhere = true;
                for (size_t w = 1; w < words.size() && everywhere; ++w) {
                    // Drivers ascend, so each cursor only moves forward and one pass over the
                    // lists is enough.
                    cursors[w] = gallop(*words[w], cursors[w], driver.document);
                    everywhere = cursors[w] < words[w]->size() && (*words[w])[cursors[w]].document == driver.document;
                }
                if (everywhere) out.push_back({driver.document, truth});
            }
            return out;
        }
        case Op::OR: {
            for (const SearchQuery::Match& child : match.children) {
                std::vector<Matched> part = evaluate(query, child, lists);
                // Nothing has been gathered yet, so the child's list is taken over without a
                // merge.
                if (out.empty()) {
                    out = std::move(part);
                    continue;
                }
                std::vector<Matched> merged;
                merged.reserve(out.size() + part.size());
                size_t a = 0, b = 0;
                while (a < out.size() || b < part.size()) {
                    if (b == part.size() || (a < out.size() && out[a].document < part[b].document)) {
                        merged.push_back(out[a++]);
                    } else if (a == out.size() || part[b].document < out[a].document) {
                        merged.push_back(part[b++]);
                    } else {
                        // One certain branch is enough: merging {3 MAYBE, 8 YES} with {3 YES, 5
                        // MAYBE} gives {3 YES, 5 MAYBE, 8 YES}.
                        merged.push_back({out[a].document, std::max(out[a].truth, part[b].truth)});
                        ++a;
                        ++b;
                    }
                }
                out = std::move(merged);
            }
            return out;
        }
        case Op::AND: {
            std::vector<std::vector<Matched>> positive;
            std::vector<const SearchQuery::Match*> negative;
            for (const SearchQuery::Match& child : match.children) {
                // The child of the NOT is kept, not the NOT itself: evaluate() can list the
                // documents to take away but throws on a NOT, whose matches would be nearly the
                // whole collection.
                if (child.op == Op::NOT) negative.push_back(&child.children.at(0));
                else positive.push_back(evaluate(query, child, lists));
            }
            if (positive.empty()) throw std::invalid_argument("an AND of the match needs a child that is not a NOT");
            // The rarest drives; each other list is searched by galloping.
            std::stable_sort(positive.begin(), positive.end(),
                             [](const auto& a, const auto& b) { return a.size() < b.size(); });
            out = std::move(positive[0]);
            for (size_t p = 1; p < positive.size() && !out.empty(); ++p) {
                const std::vector<Matched>& other = positive[p];
                // Survivors are written back into `out` while it is read; `kept` never passes the
                // item being read. Once `other` is used up, no later document can be in both
                // lists, so the loop stops early.
                size_t cursor = 0, kept = 0;
                for (const Matched& item : out) {
                    cursor = gallop(other, cursor, item.document);
                    if (cursor == other.size()) break;
                    if (other[cursor].document == item.document)
                        out[kept++] = {item.document, std::min(item.truth, other[cursor].truth)};
                }
                out.resize(kept);
            }
            for (const SearchQuery::Match* excluded : negative) {
                if (out.empty()) break;
                const std::vector<Matched> other = evaluate(query, *excluded, lists);
                size_t cursor = 0, kept = 0;
                for (const Matched& item : out) {
                    cursor = gallop(other, cursor, item.document);
                    // Only a certain match of the excluded part removes the document. If that part
                    // is a MAYBE, such as a phrase whose words all occur but perhaps not side by
                    // side, the document stays as MAYBE and is settled later. Documents past the
                    // end of `other` must be kept, so this loop has no early break.
                    if (cursor < other.size() && other[cursor].document == item.document) {
                        if (other[cursor].truth == YES) continue;
                        out[kept++] = {item.document, MAYBE};
                    } else {
                        out[kept++] = item;
                    }
                }
                out.resize(kept);
            }
            return out;
        }
        case Op::NOT:
            break;
    }
    throw std::invalid_argument("a NOT of the match must stand in an AND");
}

// Judges a single document from the postings and, for phrases, from `wordOrder`, without reading
// the local index. It can therefore turn a MAYBE of evaluate() into YES or NO cheaply; what
// remains MAYBE is left to hit().
TulmSearcher::Truth TulmSearcher::quickTruth(const SearchQuery& query, const SearchQuery::Match& match,
                                             const Lists& lists, uint32_t document) {
    using Op = SearchQuery::Match::Op;
    switch (match.op) {
        case Op::CLAUSE: {
            const SearchQuery::Clause& clause = query.clauses()[match.clause];
            for (uint32_t word : clause.words)
                if (findDocument(lists.of(word), document) == nullptr) return NO;
            if (!clause.isPositional()) return YES;
            // The count is optional: without an answer the phrase stays MAYBE. Nears do not ask
            // here, as their words may stand in any order.
            if (clause.isPhrase() && wordOrder != nullptr) {
                const std::optional<uint32_t> found = wordOrder->count(document, clause.words);
                if (found) return *found > 0 ? YES : NO;
            }
            return MAYBE;
        }
        case Op::AND: {
            Truth truth = YES;
            for (const SearchQuery::Match& child : match.children) {
                // The result can only fall towards NO, so the first NO ends the walk; in the OR
                // below it can only rise, and the first YES ends it.
                truth = std::min(truth, quickTruth(query, child, lists, document));
                if (truth == NO) return NO;
            }
            return truth;
        }
        case Op::OR: {
            Truth truth = NO;
            for (const SearchQuery::Match& child : match.children) {
                truth = std::max(truth, quickTruth(query, child, lists, document));
                if (truth == YES) return YES;
            }
            return truth;
        }
        case Op::NOT: {
            const Truth inner = quickTruth(query, match.children.at(0), lists, document);
            // An undecided child stays undecided when negated, since either answer is still
            // possible.
            return inner == YES ? NO : inner == NO ? YES : MAYBE;
        }
    }
    return MAYBE;
}

// Without lengths the total is left at 0 and the length source is not asked for it; the average
// length is then 0 as well. Each scored term gets an entry, even one with no documents.
SearchStatistics TulmSearcher::ownStatistics(const SearchQuery& query, const Lists& lists, bool withLengths) {
    SearchStatistics statistics;
    for (uint32_t term : query.scoredTerms()) statistics.documentFrequencies[term] = lists.of(term).size();
    statistics.documentCount = lengths.documentCount();
    statistics.totalLength = withLengths ? lengths.totalLength() : 0;
    return statistics;
}

SearchStatistics TulmSearcher::statistics(const SearchQuery& query, bool withLengths) {
    return ownStatistics(query, load(query), withLengths);
}

// Collects each possible match with its length and the frequencies of the scored terms, so that
// score() can rank it later without the index. The truth of a match is not passed on: for a phrase
// or near, a candidate is only known to hold the words, and hit() tells whether they stand as
// asked.
SearchCandidates TulmSearcher::candidates(const SearchQuery& query, bool withLengths) {
    const Lists lists = load(query);
    SearchCandidates found(query.scoredTerms());
    found.statistics = ownStatistics(query, lists, withLengths);
    const std::vector<uint32_t>& terms = found.terms();
    // This is the case of a query with no clause. Its match would be an AND without children, on
    // which evaluate() throws.
    if (terms.empty()) return found;
    const std::vector<Matched> matched = evaluate(query, query.match(), lists);
    std::vector<uint32_t> frequencies(terms.size());
    std::vector<size_t> cursors(terms.size(), 0);
    for (const Matched& item : matched) {
        for (size_t t = 0; t < terms.size(); ++t) {
            const std::vector<Posting>& list = lists.of(terms[t]);
            // Matched documents ascend, so each term keeps its own cursor from one document to the
            // next. A scored term may be missing, as in an OR, and then has frequency 0.
            cursors[t] = gallop(list, cursors[t], item.document);
            frequencies[t] =
                cursors[t] < list.size() && list[cursors[t]].document == item.document ? list[cursors[t]].frequency : 0;
        }
        found.add(item.document, withLengths ? lengths.length(item.document) : 0, frequencies);
    }
    return found;
}

// Scores candidates against the statistics passed in, which may cover more documents than the
// index they came from. Weights are computed once per term, and each document's parts are added in
// the order of the terms.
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
        for (size_t t = 0; t < terms.size(); ++t) {
            const uint32_t frequency = candidates.frequency(i, t);
            if (frequency == 0) continue;  // adds nothing
            sum += weights[t] * scoring.frequencyPart(frequency, candidates.length(i), averageLength);
        }
        scored.push_back({candidates.document(i), sum});
    }
    return scored;
}

// Works term by term: each posting list is walked once and its parts go into `sums`, whose entries
// lie parallel to `matched`. Lengths are read beforehand, once per document, and stay 0 when the
// scoring does not use them.
std::vector<ScoredDocument> TulmSearcher::scoreAll(const SearchQuery& query, const std::vector<Matched>& matched,
                                                   const Lists& lists, const SearchStatistics& statistics,
                                                   const Scoring& scoring) {
    const size_t n = matched.size();
    std::vector<uint32_t> documentLengths(n, 0);
    if (scoring.usesLengths())
        for (size_t i = 0; i < n; ++i) documentLengths[i] = lengths.length(matched[i].document);
    const double averageLength = statistics.averageLength();
    std::vector<double> sums(n, 0.0);
    for (uint32_t term : query.scoredTerms()) {
        const double weight = scoring.termWeight(statistics.documentFrequency(term), statistics.documentCount);
        size_t at = 0;
        for (const Posting& posting : lists.of(term)) {
            // Both lists ascend, so the search goes on from the last place. A posting may belong
            // to a document that failed the match, which the comparison of documents skips.
            at = gallop(matched, at, posting.document);
            if (at == n) break;
            if (matched[at].document != posting.document) continue;
            sums[at] += weight * scoring.frequencyPart(posting.frequency, documentLengths[at], averageLength);
        }
    }
    std::vector<ScoredDocument> scored;
    scored.reserve(n);
    for (size_t i = 0; i < n; ++i) scored.push_back({matched[i].document, sums[i]});
    return scored;
}

// Positional clauses are checked on simple words only, so a compound among them is refused.
// isSimple() may also throw, for an identifier without a record in the retro lexicon.
void TulmSearcher::checkPhraseWords(const SearchQuery& query) {
    for (const SearchQuery::Clause& clause : query.clauses()) {
        if (!clause.isPositional()) continue;
        for (uint32_t word : clause.words)
            if (!kinds.isSimple(word))
                throw std::invalid_argument("phrase word " + std::to_string(word) + " is a compound, not a simple word");
    }
}

namespace {

// Evaluates the match on the exact clause counts of one document. hit() fills `frequencies` for
// negated clauses too, because a NOT here needs their true counts.
bool holds(const SearchQuery::Match& match, const std::vector<uint32_t>& frequencies) {
    using Op = SearchQuery::Match::Op;
    switch (match.op) {
        case Op::CLAUSE:
            return frequencies[match.clause] > 0;
        case Op::AND:
            return std::all_of(match.children.begin(), match.children.end(),
                               [&](const SearchQuery::Match& child) { return holds(child, frequencies); });
        case Op::OR:
            return std::any_of(match.children.begin(), match.children.end(),
                               [&](const SearchQuery::Match& child) { return holds(child, frequencies); });
        case Op::NOT:
            return !holds(match.children.at(0), frequencies);
    }
    return false;
}

}  // namespace

// Reads the local index of one document to confirm the match and to build the passage. Gives
// nothing when the document has no local definition or does not match, so it also serves as the
// final check behind a MAYBE. The score is copied from the candidate and plays no part in the
// decision.
std::optional<SearchHit> TulmSearcher::hit(const SearchQuery& query, const ScoredDocument& candidate) {
    const std::vector<SearchQuery::Clause>& clauses = query.clauses();
    SearchHit found;
    found.document = candidate.document;
    found.score = candidate.score;
    found.frequencies.assign(clauses.size(), 0);

    std::vector<TulmLocalIndex::Term> localDef;
    if (!localIndex.getLocalIndex(candidate.document, localDef)) return std::nullopt;

    const std::vector<bool> positive = query.positiveClauses();
    // With no expression every clause is required, so the first missing one can end the work
    // early. With an expression all counts must be known before holds() can decide.
    const bool conjunction = !query.hasMatch();
    std::vector<MatchedSpan> occurrences;
    for (const TulmLocalIndex::Term& record : localDef) {
        for (uint32_t c = 0; c < clauses.size(); ++c) {
            if (clauses[c].isPositional() || clauses[c].words[0] != record.term) continue;
            found.frequencies[c] += static_cast<uint32_t>(record.localisation.size());
            // An occurrence of a negated clause is counted but kept out of the passage, which
            // should show only what made the document match.
            if (!positive[c]) continue;
            for (const TulmLocalIndex::Localisation& place : record.localisation)
                occurrences.push_back({place.position, place.length, c});
        }
    }
    // Tested before the phrases, so that a missing term saves the building of the PhraseFinder.
    if (conjunction)
        for (uint32_t c = 0; c < clauses.size(); ++c)
            if (!clauses[c].isPositional() && found.frequencies[c] == 0) return std::nullopt;
    if (query.hasPositional()) {
        checkPhraseWords(query);
        std::vector<uint32_t> positionalWords;
        for (const SearchQuery::Clause& clause : clauses)
            if (clause.isPositional()) positionalWords.insert(positionalWords.end(), clause.words.begin(), clause.words.end());
        // One finder is built over the words of all positional clauses and then asked once per
        // clause.
        const PhraseFinder finder(localDef, kinds, positionalWords);
        for (uint32_t c = 0; c < clauses.size(); ++c) {
            if (!clauses[c].isPositional()) continue;
            std::vector<MatchedSpan> places = clauses[c].isNear()
                                                  ? finder.findNear(clauses[c].words, clauses[c].distance, c)
                                                  : finder.find(clauses[c].words, c);
            if (places.empty() && conjunction) return std::nullopt;
            found.frequencies[c] = static_cast<uint32_t>(places.size());
            if (positive[c]) occurrences.insert(occurrences.end(), places.begin(), places.end());
        }
    }
    if (!conjunction && !holds(query.match(), found.frequencies)) return std::nullopt;

    PassageSelector::Passage passage = PassageSelector::best(std::move(occurrences));
    found.windowStart = passage.start;
    found.windowEnd = passage.end;
    found.spans = std::move(passage.spans);
    return found;
}

// Builds a hit without reading positions: term frequencies come from the postings, while phrases
// and nears keep frequency 0 and the window and spans keep their defaults. It does not check the
// match, so callers pass only documents already known to match.
SearchHit TulmSearcher::plainHit(const SearchQuery& query, const Lists& lists, const ScoredDocument& candidate) {
    SearchHit found;
    found.document = candidate.document;
    found.score = candidate.score;
    const std::vector<SearchQuery::Clause>& clauses = query.clauses();
    found.frequencies.assign(clauses.size(), 0);
    for (size_t c = 0; c < clauses.size(); ++c) {
        if (clauses[c].isPositional()) continue;
        if (const Posting* posting = findDocument(lists.of(clauses[c].words[0]), candidate.document))
            found.frequencies[c] = posting->frequency;
    }
    return found;
}

TulmSearcher::Results TulmSearcher::search(const SearchQuery& query, const Scoring& scoring, size_t limit) {
    return search(query, scoring, limit, Options{}, nullptr);
}

namespace {

// True when the postings alone can decide the expression. A NOT gives false even over terms, so
// nested negations are left to the full path.
bool termClauses(const SearchQuery& query, const SearchQuery::Match& match) {
    if (match.op == SearchQuery::Match::Op::CLAUSE) return !query.clauses()[match.clause].isPositional();
    if (match.op == SearchQuery::Match::Op::NOT) return false;
    return std::all_of(match.children.begin(), match.children.end(),
                       [&](const SearchQuery::Match& child) { return termClauses(query, child); });
}

bool disjunctionOfTerms(const SearchQuery& query, const SearchQuery::Match& match) {
    if (match.op != SearchQuery::Match::Op::OR) return false;
    return std::all_of(match.children.begin(), match.children.end(), [&](const SearchQuery::Match& child) {
        return child.op == SearchQuery::Match::Op::CLAUSE && !query.clauses()[child.clause].isPositional();
    });
}

}  // namespace

// Accepts OR(0, 1) and AND(OR(0, 1), NOT(2)) when the clauses are terms; AND(0, 1) is turned away
// because its children are bare clauses. With exactly one positive OR, a document in any scored
// term's list satisfies it, and negated parts made of terms can be settled by quickTruth() without
// a MAYBE.
bool TulmSearcher::prunable(const SearchQuery& query, const SearchQuery::Match& match) {
    if (disjunctionOfTerms(query, match)) return true;
    if (match.op != SearchQuery::Match::Op::AND) return false;
    size_t positive = 0;
    for (const SearchQuery::Match& child : match.children) {
        if (child.op == SearchQuery::Match::Op::NOT) {
            if (!termClauses(query, child.children.at(0))) return false;
        } else if (disjunctionOfTerms(query, child)) {
            ++positive;
        } else {
            return false;
        }
    }
    return positive == 1;
}

// Gives the largest frequency part over the postings of a term, an upper limit for what the term
// adds to a document before its weight. The first call walks the whole list, and later searches
// reuse the result.
double TulmSearcher::largestPart(uint32_t term, const std::vector<Posting>& list, const Scoring& scoring,
                                 double averageLength) {
    const bool bm25 = scoring.model() == Scoring::Model::Bm25;
    // A part depends on the model, its parameters and the average length, so a change in one of
    // them drops all stored maxima. A stale maximum that is too small would make the pruning lose
    // hits.
    if (bounds.k1 != scoring.k1() || bounds.b != scoring.b() || bounds.averageLength != averageLength ||
        bounds.bm25 != bm25) {
        bounds = PartBounds{scoring.k1(), scoring.b(), averageLength, bm25, {}};
    }
    const auto known = bounds.parts.find(term);
    if (known != bounds.parts.end()) return known->second;
    double largest = 0;
    for (const Posting& posting : list) {
        const uint32_t length = scoring.usesLengths() ? lengths.length(posting.document) : 0;
        largest = std::max(largest, scoring.frequencyPart(posting.frequency, length, averageLength));
    }
    bounds.parts.emplace(term, largest);
    return largest;
}

// MaxScore: the terms in ascending order of their bounds (weight times the
// largest frequency part of their postings); the first ones, whose bounds
// together cannot reach the k-th best score so far, are not essential: a
// document holding only them cannot enter the top k, so only the documents of
// the essential terms are visited, and a document is dropped as soon as its
// essential part and the bounds left cannot reach that score. Every document
// kept is scored term by term in the query's order, as the exhaustive ranking
// scores it, so both give the same scores and, ties going to the smaller
// document, the same hits.
std::optional<TulmSearcher::Results> TulmSearcher::searchPruned(const SearchQuery& query,
                                                                const SearchQuery::Match& match, const Lists& lists,
                                                                const Scoring& scoring, size_t limit,
                                                                const Options& options,
                                                                const SearchStatistics& statistics) {
    const std::vector<uint32_t> terms = query.scoredTerms();
    const size_t m = terms.size();
    const double averageLength = statistics.averageLength();
    struct Term {
        const std::vector<Posting>* list;
        double weight;
        double bound;
        size_t cursor;
    };
    std::vector<Term> byTerm;
    byTerm.reserve(m);
    uint64_t postingsTotal = 0;
    for (uint32_t term : terms) {
        const std::vector<Posting>& list = lists.of(term);
        const double weight = scoring.termWeight(statistics.documentFrequency(term), statistics.documentCount);
        // Written as a negation so that a NaN weight is turned away too; search() then takes the
        // full path.
        if (!(weight >= 0)) return std::nullopt;  // bounds need contributions of at least 0
        byTerm.push_back({&list, weight, weight * largestPart(term, list, scoring, averageLength), 0});
        postingsTotal += list.size();
    }
    std::vector<size_t> order(m);
    for (size_t i = 0; i < m; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return byTerm[a].bound < byTerm[b].bound; });
    // Bounds 0.5, 1.2 and 3.0 give below = 0, 0.5, 1.7, 4.7. With a threshold of 2.0 the first two
    // terms together cannot reach it, so only the third stays essential.
    std::vector<double> below(m + 1, 0.0);  // below[i]: the bounds of order[0 .. i-1] summed
    for (size_t i = 0; i < m; ++i) below[i + 1] = below[i] + byTerm[order[i]].bound;

    const bool excludes = match.op == SearchQuery::Match::Op::AND;
    auto worstFirst = [](const ScoredDocument& a, const ScoredDocument& b) { return ScoredDocument::ranksBefore(a, b); };
    std::vector<ScoredDocument> best;  // a heap, the worst of the best on top
    // The reservation is capped at 65536 entries, so a huge limit does not allocate memory before
    // any hit exists.
    best.reserve(std::min<size_t>(limit, 1 << 16) + 1);
    // Until `limit` documents are held nothing compares below minus infinity, so no document is
    // dropped and all terms are essential.
    double threshold = -std::numeric_limits<double>::infinity();
    size_t essential = 0;  // order[essential ..] are the essential terms
    bool skipped = false;
    uint64_t matchedCount = 0;
    // Below this a sum of bounds cannot reach the threshold, whatever the rounding.
    auto unreachable = [&](double bound) { return bound < threshold - 1e-9 * std::abs(threshold); };
    std::vector<double> contribution(m, 0.0);
    while (essential < m) {
        uint32_t document = std::numeric_limits<uint32_t>::max();
        // The next document is the smallest one under the cursors of the essential terms. The
        // cursors of the others lag behind and are moved only when a document needs them.
        for (size_t i = essential; i < m; ++i) {
            const Term& t = byTerm[order[i]];
            if (t.cursor < t.list->size()) document = std::min(document, (*t.list)[t.cursor].document);
        }
        if (document == std::numeric_limits<uint32_t>::max()) break;
        const uint32_t length = scoring.usesLengths() ? lengths.length(document) : 0;
        std::fill(contribution.begin(), contribution.end(), 0.0);
        double partial = 0;
        for (size_t i = essential; i < m; ++i) {
            Term& t = byTerm[order[i]];
            if (t.cursor < t.list->size() && (*t.list)[t.cursor].document == document) {
                const double part = t.weight * scoring.frequencyPart((*t.list)[t.cursor].frequency, length, averageLength);
                contribution[order[i]] = part;
                partial += part;
                ++t.cursor;
            }
        }
        bool dropped = false;
        // Goes from the largest remaining bound to the smallest, testing before each lookup
        // whether the rest can still suffice. With the bounds 0.5 and 1.2 and threshold 2.0, a
        // partial of 0.2 is dropped at once (1.9); a partial of 0.6 passes (2.3), and is dropped
        // after the second term proves absent (1.1).
        for (size_t i = essential; i-- > 0;) {
            if (unreachable(partial + below[i + 1])) {
                dropped = true;
                break;
            }
            Term& t = byTerm[order[i]];
            t.cursor = gallop(*t.list, t.cursor, document);
            if (t.cursor < t.list->size() && (*t.list)[t.cursor].document == document) {
                const double part = t.weight * scoring.frequencyPart((*t.list)[t.cursor].frequency, length, averageLength);
                contribution[order[i]] = part;
                partial += part;
            }
        }
        // A dropped document is never tested against the match, so the count of matches is no
        // longer exact.
        if (dropped) {
            skipped = true;
            continue;
        }
        // Only the AND form can exclude; in a plain OR, holding one essential term is already a
        // match. The test comes after the bounds, so dropped documents do not pay for it.
        if (excludes && quickTruth(query, match, lists, document) != YES) continue;
        ++matchedCount;
        // `partial` was added up in the order of the bounds and may differ in its last bits, so
        // the score is summed afresh in the query's order.
        double score = 0;
        for (size_t t = 0; t < m; ++t)
            if (contribution[t] != 0.0) score += contribution[t];
        const ScoredDocument scored{document, score};
        if (best.size() < limit) {
            best.push_back(scored);
            std::push_heap(best.begin(), best.end(), worstFirst);
        } else if (ScoredDocument::ranksBefore(scored, best.front())) {
            std::pop_heap(best.begin(), best.end(), worstFirst);
            best.back() = scored;
            std::push_heap(best.begin(), best.end(), worstFirst);
        } else {
            // The heap is unchanged, so the threshold is too and needs no update.
            continue;
        }
        if (best.size() == limit) {
            threshold = best.front().score;
            // A better k-th score may make further terms non-essential. When none is left, the
            // outer loop ends, since no unvisited document can still enter the top.
            while (essential < m && unreachable(below[essential + 1])) {
                ++essential;
                skipped = true;
            }
        }
    }
    std::sort(best.begin(), best.end(), ScoredDocument::ranksBefore);
    Results results;
    results.statistics = statistics;
    results.exact = !skipped;
    // After skipping, the figure is an upper limit: with 1200 postings over 1000 documents it is
    // 1000. `exact` tells the caller which kind of number it is.
    results.candidates = skipped ? std::min<uint64_t>(postingsTotal, lengths.documentCount()) : matchedCount;
    for (const ScoredDocument& candidate : best) {
        if (!options.positions) {
            results.hits.push_back(plainHit(query, lists, candidate));
            continue;
        }
        std::optional<SearchHit> next = hit(query, candidate);
        // A candidate that the local index does not confirm leaves a gap which a dropped document
        // might have filled, so the whole pruned result is given up for the full path.
        if (!next) return std::nullopt;
        results.hits.push_back(std::move(*next));
    }
    return results;
}

TulmSearcher::Results TulmSearcher::search(const SearchQuery& query, const Scoring& scoring, size_t limit,
                                           const Options& options, const SearchStatistics* given) {
    if (query.empty()) throw std::invalid_argument("the query has no clause");
    const Lists lists = load(query);
    Results results;
    // Statistics passed in replace the index's own, which lets one shard score as part of the
    // whole collection.
    results.statistics = given != nullptr ? *given : ownStatistics(query, lists, scoring.usesLengths());
    const SearchQuery::Match match = query.match();
    // Counting needs every match, which pruning skips. A limit of 0 must stay out as well, because
    // searchPruned() would read the top of an empty heap.
    if (!options.exhaustive && !options.count && limit > 0 && prunable(query, match))
        if (std::optional<Results> pruned = searchPruned(query, match, lists, scoring, limit, options, results.statistics))
            return std::move(*pruned);
    const std::vector<Matched> matched = evaluate(query, match, lists);
    results.candidates = matched.size();
    const bool unsure = std::any_of(matched.begin(), matched.end(), [](const Matched& m) { return m.truth != YES; });
    results.exact = !unsure;
    // The check is made only when positions have to decide; when the postings settle everything,
    // the retro lexicon is not read here.
    if (unsure) checkPhraseWords(query);

    RankingHeap ranking(scoreAll(query, matched, lists, results.statistics, scoring));
    // Candidates are settled one at a time, so the costly checks run only for those taken from the
    // ranking: with a limit of 10 and three that fail, 13 are examined.
    while (results.hits.size() < limit && !ranking.empty()) {
        const ScoredDocument candidate = ranking.pop();
        // The pointer cannot be null, because each ranked document was scored from `matched`.
        Truth truth = findDocument(matched, candidate.document)->truth;
        if (truth == MAYBE) truth = quickTruth(query, match, lists, candidate.document);
        if (truth == NO) continue;
        // A document still MAYBE goes to hit() even when no positions were asked for, since only
        // its word places can decide.
        if (truth == YES && !options.positions) {
            results.hits.push_back(plainHit(query, lists, candidate));
            continue;
        }
        std::optional<SearchHit> next = hit(query, candidate);
        if (next) results.hits.push_back(std::move(*next));
    }
    // Without undecided documents the size of `matched` is already the exact count. Otherwise each
    // one is settled here, including those below the limit, which may read many local definitions.
    if (options.count && unsure) {
        uint64_t counted = 0;
        for (const Matched& item : matched) {
            Truth truth = item.truth;
            if (truth == MAYBE) truth = quickTruth(query, match, lists, item.document);
            if (truth == MAYBE) truth = hit(query, {item.document, 0}) ? YES : NO;
            counted += truth == YES;
        }
        results.candidates = counted;
        results.exact = true;
    }
    return results;
}

// Counts the matches without scoring or ranking, settling each MAYBE by the cheap test first and
// by hit() last. The score of 0 passed to hit() is only a filler.
uint64_t TulmSearcher::count(const SearchQuery& query) {
    if (query.empty()) throw std::invalid_argument("the query has no clause");
    const Lists lists = load(query);
    const SearchQuery::Match match = query.match();
    const std::vector<Matched> matched = evaluate(query, match, lists);
    uint64_t counted = 0;
    bool checked = false;
    for (const Matched& item : matched) {
        Truth truth = item.truth;
        if (truth == MAYBE) {
            // The words are the same for each document, so they are checked once, at the first
            // MAYBE.
            if (!checked) checkPhraseWords(query);
            checked = true;
            truth = quickTruth(query, match, lists, item.document);
        }
        if (truth == MAYBE) truth = hit(query, {item.document, 0}) ? YES : NO;
        counted += truth == YES;
    }
    return counted;
}

}  // namespace quorvel::tulmex
