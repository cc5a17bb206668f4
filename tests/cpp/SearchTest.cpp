// The search over real index files: BM25 order against scores worked out from
// the formula, phrases on positions, repeated clauses, ties, passages on a
// frequent word, shards that rank as one index, lengths without compounds,
// and the refusals.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "TestSupport.h"
#include "core/FileException.h"
#include "documents/TulmLocalIndex.h"
#include "documents/TulmTermIndex.h"
#include "lexicon/TulmLexiconIndex.h"
#include "search/IndexSearcher.h"
#include "search/LocalIndexLengths.h"
#include "search/PassageSelector.h"
#include "search/PhraseFinder.h"
#include "search/RankingHeap.h"
#include "search/WordOrder.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::messageOf;
using quorvel::tulmex::testkit::TempDir;

namespace {

using Id = TulmPadFile::Identification;
using Words = std::vector<std::string>;

// ---------------------------------------------------------------- fixture

// A small index written as `tulm index` writes one: words are runs of letters
// and digits, lower-cased, category 3 when capitalised and 1 otherwise, at
// byte offsets; each compound listed is indexed wherever its words follow one
// another with only spaces between them.
struct Occurrence {
    // One element for a simple word, several for a compound. The size of this vector is the one
    // thing that tells the two apart here.
    Words words;
    uint8_t cg;
    // Byte offset of the first letter in the text, not a word number; spaces and line breaks count
    // towards it.
    uint32_t position;
    // Length in bytes from the first letter to the end of the last. For a compound it takes in the
    // spaces between its words, so "list comprehension" is 18 long.
    uint32_t length;
};

// Works in two passes: the simple words in text order, then the compounds matched over that list
// and appended after it. The result is therefore not sorted by position once there are compounds;
// writeIndex sorts it again before it writes the local definitions. A text without letters or
// digits gives an empty list.
std::vector<Occurrence> occurrencesOf(const std::string& text, const std::vector<Words>& compounds) {
    std::vector<Occurrence> words;
    for (size_t i = 0; i < text.size();) {
        // The cast matters: std::isalnum has undefined behaviour on a negative char, which bytes
        // above 127 may be.
        if (!std::isalnum(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        size_t end = i;
        std::string word;
        while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end])))
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(text[end++])));
        // The category is read from the text, because `word` has already been lower-cased and no
        // longer shows the capital.
        const uint8_t cg = std::isupper(static_cast<unsigned char>(text[i])) ? 3 : 1;
        words.push_back({{word}, cg, uint32_t(i), uint32_t(end - i)});
        i = end;
    }
    // Compounds are added to this copy while the matching below reads `words` alone, so a compound
    // can never become part of another compound.
    std::vector<Occurrence> all = words;
    for (const Words& compound : compounds) {
        // Written as a sum on the left because the sizes are unsigned: with `words.size() -
        // compound.size()` a text shorter than the compound would wrap round to a huge bound.
        for (size_t i = 0; i + compound.size() <= words.size(); ++i) {
            bool found = true;
            for (size_t k = 0; k < compound.size() && found; ++k) {
                found = words[i + k].words[0] == compound[k];
                if (found && k > 0) {
                    const Occurrence& left = words[i + k - 1];
                    // The text between the end of the left word and the start of this one. A line
                    // break or a comma in it rejects the match, so "list\ncomprehension" gives two
                    // simple words and no compound, while any number of spaces is accepted.
                    const std::string gap = text.substr(left.position + left.length,
                                                        words[i + k].position - left.position - left.length);
                    found = gap.find_first_not_of(' ') == std::string::npos;
                }
            }
            if (!found) continue;
            const Occurrence& last = words[i + compound.size() - 1];
            // A compound takes the category and the start of its first word and runs to the end of
            // its last. It begins on the same byte as that first word, which the sort in
            // writeIndex has to allow for.
            all.push_back({compound, words[i].cg, words[i].position, last.position + last.length - words[i].position});
        }
    }
    return all;
}

// Writes the three parts in a fixed order: the lexicon gives the word identifiers, and its
// identification is then stored with the term index and the local index. Each writer lives in its
// own block, so it is destroyed before the next one is opened and before a test opens the files
// for reading.
void writeIndex(const std::string& base, const std::map<uint32_t, std::string>& documents,
                const std::vector<Words>& compounds = {}) {
    std::map<uint32_t, std::vector<Occurrence>> texts;
    for (const auto& [doc, text] : documents) texts[doc] = occurrencesOf(text, compounds);

    std::map<Words, uint32_t> ids;
    Id ident;
    {
        TulmLexiconIndex lexicon(base, true, true, 64, 64);
        // addWord runs for each occurrence, also for words already added; emplace keeps the
        // identifier of the first call and ignores the later ones.
        for (const auto& [doc, occurrences] : texts)
            for (const Occurrence& o : occurrences) ids.emplace(o.words, lexicon.addWord(o.words));
        // Taken after the last addWord, as the other two files must carry the identification of
        // the finished lexicon. A word added later makes the set refused at opening, as
        // FilesThatDoNotBelongTogetherAreRefusedAtOpening shows.
        ident = lexicon.getIdentification();
    }
    const uint32_t block = std::max<uint32_t>(64, ident.lexicon_words_nb + 1);

    // term -> cg -> document -> frequency
    std::map<uint32_t, std::map<uint8_t, std::map<uint32_t, uint32_t>>> postings;
    // Compounds are counted here along with the simple words, so this total can be larger than the
    // sum of the document lengths, which leaves compounds out.
    uint32_t occurrenceCount = 0;
    for (const auto& [doc, occurrences] : texts)
        for (const Occurrence& o : occurrences) {
            // The nested maps keep terms, categories and documents in ascending order, so the
            // postings below are written sorted without a separate sort.
            ++postings[ids.at(o.words)][o.cg][doc];
            ++occurrenceCount;
        }
    {
        TulmTermIndex terms(base, true, Id(), 2, block);
        for (const auto& [term, groups] : postings) {
            std::vector<TulmTermIndex::TermCG> def;
            for (const auto& [cg, docs] : groups) {
                // The group starts at frequency 0 and grows with each document, so its total
                // equals the sum of its documents' frequencies. For "cat" in kAnimals category 3
                // has document 5 once, and category 1 has 2 + 1 + 1 + 2 = 6.
                TulmTermIndex::TermCG group(cg, 0);
                for (const auto& [doc, frequency] : docs) {
                    group.documents.emplace_back(doc, frequency);
                    group.frequency += frequency;
                }
                def.push_back(group);
            }
            terms.setTermDef(term, def, ident, {uint32_t(documents.size()), occurrenceCount});
        }
    }
    {
        TulmLocalIndex local(base, true, Id(), 64);
        for (const auto& [doc, occurrences] : texts) {
            // One record per (term, category) in order of first occurrence,
            // at most 255 places each.
            std::vector<std::pair<uint32_t, uint8_t>> order;
            // The map finds the places of a key but iterates in key order, so `order` remembers
            // which key came first in the text.
            std::map<std::pair<uint32_t, uint8_t>, std::vector<TulmLocalIndex::Localisation>> places;
            std::vector<Occurrence> sorted = occurrences;
            // Stable, because a compound and its first word start at the same byte: occurrencesOf
            // lists the simple word earlier, and it stays ahead of the compound.
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const Occurrence& a, const Occurrence& b) { return a.position < b.position; });
            for (const Occurrence& o : sorted) {
                // The category is part of the key, so "Cat" and "cat" in one document give two
                // records for the same term.
                const std::pair key{ids.at(o.words), o.cg};
                if (!places.count(key)) order.push_back(key);
                places[key].emplace_back(o.position, o.length);
            }
            std::vector<TulmLocalIndex::Term> def;
            for (const auto& key : order) {
                const auto& list = places[key];
                // Splits a long list into consecutive records of the same term and category: 600
                // places become records of 255, 255 and 90. Anything that reads the definition has
                // to join them again.
                for (size_t from = 0; from < list.size(); from += 255) {
                    TulmLocalIndex::Term record(key.first, key.second);
                    record.localisation.assign(list.begin() + from,
                                               list.begin() + std::min(list.size(), from + 255));
                    def.push_back(record);
                }
            }
            local.setLocalDef(doc, def, ident);
        }
    }
}

std::vector<uint32_t> keysOf(const std::map<uint32_t, std::string>& documents) {
    std::vector<uint32_t> keys;
    for (const auto& entry : documents) keys.push_back(entry.first);
    return keys;
}

std::vector<uint32_t> documentsOf(const std::vector<SearchHit>& hits) {
    std::vector<uint32_t> out;
    for (const SearchHit& hit : hits) out.push_back(hit.document);
    return out;
}

// gtest builds a new fixture object for each test, so the directory and the index written in it
// are not shared between tests. `dir` must stay declared before `base`, whose initialiser calls
// it.
class SearchTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string base = dir.path("idx");

    // Passes every document key to the searcher, so the searches made through this helper use the
    // word order kept in memory. Tests that need the other path build their IndexSearcher
    // themselves.
    std::unique_ptr<IndexSearcher> open(const std::map<uint32_t, std::string>& documents,
                                        const std::vector<Words>& compounds = {}) {
        writeIndex(base, documents, compounds);
        return std::make_unique<IndexSearcher>(base, keysOf(documents), 2);
    }
    // A query of term clauses, one word (or compound) each.
    static SearchQuery terms(IndexSearcher& searcher, const std::vector<Words>& clauses) {
        // A word the lexicon does not hold goes in as identifier 0 and still makes a clause, so
        // the query then matches nothing instead of ignoring that word.
        SearchQuery query;
        for (const Words& words : clauses) query.addTerm(searcher.wordId(words));
        return query;
    }
    // Looks up each word on its own, so a compound identifier cannot get into a phrase this way;
    // APhraseOfACompoundIsRefused has to call addPhrase directly.
    static SearchQuery phrase(IndexSearcher& searcher, const Words& words) {
        std::vector<uint32_t> ids;
        for (const std::string& word : words) ids.push_back(searcher.wordId({word}));
        SearchQuery query;
        query.addPhrase(ids);
        return query;
    }
};

// ---------------------------------------------------------------- ranking

// Five documents; "Cat" at the start of document 5 puts it in a second
// category group of "cat", whose frequencies add up.
const std::map<uint32_t, std::string> kAnimals = {
    {1, "cat dog cat"},                                       // 3 words: cat 2, dog 1
    {2, "cat bird bird bird fish"},                           // 5 words: cat 1
    {3, "dog dog fish"},                                      // 3 words: dog 2
    {4, "cat dog"},                                           // 2 words: cat 1, dog 1
    {5, "Cat cat cat dog bird bird bird bird bird bird bird bird"},  // 12 words: cat 3, dog 1
};

// The BM25 score of "cat dog" in kAnimals, from the formula: N = 5 documents
// of 25 words (average 5); cat and dog are each in 4 of them.
double animalScore(double k1, double b, double tfCat, double tfDog, double length) {
    // One factor serves both words since each is in 4 of the 5 documents: ln(1 + 1.5 / 4.5) =
    // 0.288. The 1 added inside the logarithm keeps it above zero even for a word found in every
    // document.
    const double idf = std::log(1 + (5 - 4 + 0.5) / (4 + 0.5));
    // The length enters only here. With k1 1.2 and b 0.75, document 4 (2 words) gets 0.66,
    // document 1 (3 words) 0.84 and document 5 (12 words) 2.46; a larger value lowers the score.
    // With b = 0 it is k1 for any length.
    const double norm = k1 * (1 - b + b * length / 5.0);
    return idf * tfCat * (k1 + 1) / (tfCat + norm) + idf * tfDog * (k1 + 1) / (tfDog + norm);
}

TEST_F(SearchTest, Bm25RanksAsTheFormulaSaysAndBDecidesTheOrder) {
    auto searcher = open(kAnimals);
    const SearchQuery query = terms(*searcher, {{"cat"}, {"dog"}});
    struct Case {
        double k1, b;
        std::vector<uint32_t> order;
    };
    // Length normalisation puts the long document 5 last; without it (b = 0)
    // its three cats put it first; with full normalisation the shortest
    // document, 4, comes before 1.
    for (const Case& c : {Case{1.2, 0.75, {1, 4, 5}}, Case{1.2, 0.0, {5, 1, 4}}, Case{2.0, 1.0, {4, 1, 5}}}) {
        // Names the parameters in any failure below, as the three cases share the same assertions.
        SCOPED_TRACE("k1 " + std::to_string(c.k1) + " b " + std::to_string(c.b));
        const auto results = searcher->search(query, Scoring::bm25(c.k1, c.b), 10);
        // Documents 1, 4 and 5 hold both words. Document 2 has no "dog" and document 3 no "cat",
        // so neither is a candidate.
        EXPECT_EQ(results.candidates, 3u);
        ASSERT_EQ(documentsOf(results.hits), c.order);
        // The arguments are the counts of "cat" and "dog" and the length. For the first case the
        // scores come to about 0.790, 0.762 and 0.531, which gives the order 1, 4, 5.
        const std::map<uint32_t, double> expected = {
            {1, animalScore(c.k1, c.b, 2, 1, 3)},
            {4, animalScore(c.k1, c.b, 1, 1, 2)},
            {5, animalScore(c.k1, c.b, 3, 1, 12)},
        };
        for (const SearchHit& hit : results.hits) EXPECT_NEAR(hit.score, expected.at(hit.document), 1e-12);
    }
}

TEST_F(SearchTest, CandidatesSumCategoryGroupsAndCountDocumentsOnce) {
    auto searcher = open(kAnimals);
    // The second argument asks for the document lengths to be read. Without it the total length
    // stays 0, as the test with "unicorn" shows.
    const SearchCandidates found = searcher->candidates(terms(*searcher, {{"cat"}, {"dog"}}), true);
    ASSERT_EQ(found.size(), 3u);
    // Candidates are addressed by their place in ascending document order, here 1, 4, 5, so index
    // 2 is document 5. The second index of frequency is the place of the word in the query.
    EXPECT_EQ(found.document(2), 5u);
    EXPECT_EQ(found.frequency(2, 0), 3u);  // "Cat" (category 3) and "cat" twice (category 1)
    EXPECT_EQ(found.length(2), 12u);
    EXPECT_EQ(found.statistics.documentCount, 5u);
    EXPECT_EQ(found.statistics.totalLength, 25u);
    // Document 5 is in both category groups of "cat" but counts once; adding up the groups' sizes
    // would give 5.
    EXPECT_EQ(found.statistics.documentFrequency(searcher->wordId({"cat"})), 4u);
    EXPECT_EQ(found.statistics.documentFrequency(searcher->wordId({"dog"})), 4u);
}

TEST_F(SearchTest, AWordRepeatedInTheQueryCountsOnce) {
    auto searcher = open(kAnimals);
    const uint32_t cat = searcher->wordId({"cat"});
    SearchQuery once;
    once.addTerm(cat);
    SearchQuery twice;
    // addTerm and addPhrase return the index of the clause. Getting 0 again shows that the
    // existing clause was found and no second one added.
    EXPECT_EQ(twice.addTerm(cat), 0u);
    EXPECT_EQ(twice.addTerm(cat), 0u);
    EXPECT_EQ(twice.addPhrase({cat}), 0u);  // a phrase of one word is the same clause
    EXPECT_EQ(twice.clauses().size(), 1u);

    const auto a = searcher->search(once, Scoring::bm25(), 10);
    const auto b = searcher->search(twice, Scoring::bm25(), 10);
    ASSERT_EQ(documentsOf(a.hits), documentsOf(b.hits));
    // Compared for exact equality, since both queries reduce to the same single clause and so to
    // the same arithmetic.
    for (size_t i = 0; i < a.hits.size(); ++i) EXPECT_EQ(a.hits[i].score, b.hits[i].score);

    // A phrase word that is also a term clause is scored once.
    SearchQuery mixed;
    mixed.addTerm(cat);
    mixed.addPhrase({cat, searcher->wordId({"dog"})});
    EXPECT_EQ(mixed.scoredTerms(), (std::vector<uint32_t>{cat, searcher->wordId({"dog"})}));
}

// Comparisons with NaN are false, so a plain `>` on scores would not order it consistently; it
// needs a place of its own, after every real score. Documents 2, 5 and 7 tie at 1.0 and come out
// by number. The limits 0 and 10 check an empty result and a limit beyond the six entries.
TEST(RankingHeapTest, HigherScoreFirstThenSmallerDocumentAndNotANumberLast) {
    const std::vector<ScoredDocument> scored = {
        {5, 1.0}, {2, 1.0}, {9, 2.0}, {3, std::nan("")}, {1, 0.5}, {7, 1.0},
    };
    struct Case {
        size_t k;
        std::vector<uint32_t> expected;
    };
    for (const Case& c : {Case{0, {}}, Case{1, {9}}, Case{3, {9, 2, 5}}, Case{6, {9, 2, 5, 7, 1, 3}},
                          Case{10, {9, 2, 5, 7, 1, 3}}}) {
        std::vector<uint32_t> got;
        for (const ScoredDocument& s : RankingHeap::best(scored, c.k)) got.push_back(s.document);
        EXPECT_EQ(got, c.expected) << "k " << c.k;
    }
}

TEST_F(SearchTest, EqualScoresGoToTheSmallerDocumentAndTheLimitCuts) {
    // Document 6 has "cat" twice and leads. The other three are equal in count and length, so
    // their scores tie and the document number decides.
    auto searcher = open({{8, "cat fish"}, {3, "cat fish"}, {5, "cat fish"}, {6, "cat cat fish"}});
    const SearchQuery query = terms(*searcher, {{"cat"}});
    EXPECT_EQ(documentsOf(searcher->search(query, Scoring::bm25(), 10).hits), (std::vector<uint32_t>{6, 3, 5, 8}));
    const auto two = searcher->search(query, Scoring::bm25(), 2);
    EXPECT_EQ(documentsOf(two.hits), (std::vector<uint32_t>{6, 3}));
    // The count covers all matching documents, not just the two that the limit lets through.
    EXPECT_EQ(two.candidates, 4u);
    EXPECT_TRUE(searcher->search(query, Scoring::bm25(), 0).hits.empty());
}

TEST_F(SearchTest, AHitIsCheckedOnThePositionsOfEveryClause) {
    auto searcher = open(kAnimals);
    const SearchQuery query = terms(*searcher, {{"cat"}, {"dog"}});
    EXPECT_FALSE(searcher->hit(query, {2, 1.0}));   // no dog in document 2
    EXPECT_FALSE(searcher->hit(query, {99, 1.0}));  // no document 99: nothing to check on
    // The score is passed in and handed back unchanged, which is why an arbitrary 2.5 comes out
    // again; hit adds the frequencies and spans it reads from the positions.
    const std::optional<SearchHit> hit = searcher->hit(query, {4, 2.5});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->score, 2.5);
    EXPECT_EQ(hit->frequencies, (std::vector<uint32_t>{1, 1}));
    // Each span is start, length and clause index. In "cat dog" the cat is at byte 0 for clause 0
    // and the dog at byte 4 for clause 1.
    EXPECT_EQ(hit->spans, (std::vector<MatchedSpan>{{0, 3, 0}, {4, 3, 1}}));
}

// ---------------------------------------------------------------- phrases

TEST_F(SearchTest, APhraseMatchesConsecutiveWordsOnly) {
    const std::map<uint32_t, std::string> documents = {
        {10, "see also the manual"},
        {11, "see the also"},                    // a word between them
        {12, "also see"},                        // the wrong order
        {13, "see\n\nalso"},                     // line breaks are not words
        {14, "list comprehension see also"},     // a compound over other words
        {15, "see see also also see also"},
        {16, "manual"},
        // Words spread more thinly than the bitmap of starts allows.
        {17, "see" + std::string(100000, ' ') + "also"},
        // The word after "see" is 70 bits further, in the bitmap's next word.
        {18, std::string(60, ' ') + "see" + std::string(70, ' ') + "also see"},
    };
    // In document 10 the compound "also the" puts a second record at the position of "also". A
    // finder that took it for a word would see something between "also" and "the" and miss the
    // phrase.
    writeIndex(base, documents, {{"list", "comprehension"}, {"also", "the"}});
    // Named documents have their word order kept in memory; the others are
    // checked on their local definitions.
    IndexSearcher named(base, keysOf(documents), 2);
    IndexSearcher unnamed(base, {}, 2);
    struct Case {
        Words words;
        std::vector<uint32_t> hits;
    };
    for (const Case& c : {
             Case{{"see", "also"}, {10, 13, 14, 15, 17, 18}},
             Case{{"also", "see"}, {12, 15, 18}},
             Case{{"see", "also", "the"}, {10}},  // "also the" is a compound too: it does not break the phrase
             Case{{"list", "comprehension"}, {14}},
             Case{{"comprehension", "see", "also"}, {14}},
             Case{{"the", "manual"}, {10}},
             Case{{"manual", "see"}, {}},
         }) {
        // Both ways of checking a phrase must give the same documents for each case.
        for (IndexSearcher* searcher : {&named, &unnamed}) {
            const SearchQuery query = phrase(*searcher, c.words);
            // A set, because the ranking is not the subject here. The limit of 10 is above the 9
            // documents, so no match is cut off.
            std::set<uint32_t> got;
            for (const SearchHit& hit : searcher->search(query, Scoring::bm25(), 10).hits) got.insert(hit.document);
            EXPECT_EQ(got, std::set<uint32_t>(c.hits.begin(), c.hits.end()))
                << c.words[0] << " " << c.words[1] << (searcher == &named ? " (named)" : " (unnamed)");
        }
    }
}

TEST_F(SearchTest, APhraseHitCountsItsOccurrencesAndMarksWholePhrases) {
    auto searcher = open({{1, "see see also also see also"}, {2, "see the also"}});
    const SearchQuery query = phrase(*searcher, {"see", "also"});
    const auto results = searcher->search(query, Scoring::bm25(), 10);
    ASSERT_EQ(results.hits.size(), 1u);
    EXPECT_EQ(results.candidates, 2u);  // both hold the words; the phrase decides
    const SearchHit& hit = results.hits[0];
    EXPECT_EQ(hit.frequencies, std::vector<uint32_t>{2});
    // The words start at bytes 0, 4, 8, 13, 18 and 22. The phrase begins at the second "see" and
    // at the last one, and each span is 3 + 1 + 4 = 8 long. The "see" at 0 and the "also" at 13
    // belong to no whole phrase and are left unmarked.
    EXPECT_EQ(hit.spans, (std::vector<MatchedSpan>{{4, 8, 0}, {18, 8, 0}}));
    EXPECT_EQ(hit.windowStart, 4u);
    // The end is exclusive: the last span starts at 18 and is 8 long.
    EXPECT_EQ(hit.windowEnd, 26u);
}

TEST_F(SearchTest, APhraseOfACompoundIsRefused) {
    auto searcher = open({{1, "list comprehension here"}}, {{"list", "comprehension"}});
    SearchQuery query;
    // Outside the try on purpose: the query takes bare identifiers and accepts this one. The
    // refusal comes from the search, which can tell a compound from a simple word.
    query.addPhrase({searcher->wordId({"list", "comprehension"}), searcher->wordId({"here"})});
    try {
        searcher->search(query, Scoring::bm25(), 10);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "phrase word " + std::to_string(searcher->wordId({"list", "comprehension"})) +
                      " is a compound, not a simple word");
    }
}

// Every occurrence of `phrase` worked out from the words of `text` in order
// (compounds left out): (start of the first word, up to the end of the last).
std::vector<MatchedSpan> phraseByBruteForce(const std::string& text, const Words& phrase, uint32_t clause) {
    // Splits the text again without compounds and reads nothing from the index, so the expected
    // spans do not depend on the code they are compared with.
    const std::vector<Occurrence> words = occurrencesOf(text, {});
    std::vector<MatchedSpan> found;
    // Moves on by one word after a match too, so overlapping occurrences count: "a a" is found 4
    // times in "a a a a a". A phrase longer than the text never enters the loop.
    for (size_t i = 0; i + phrase.size() <= words.size(); ++i) {
        size_t k = 0;
        while (k < phrase.size() && words[i + k].words[0] == phrase[k]) ++k;
        if (k < phrase.size()) continue;
        const Occurrence& last = words[i + phrase.size() - 1];
        found.push_back({words[i].position, last.position + last.length - words[i].position, clause});
    }
    return found;
}

// Documents over the words a, b and c (and the compound "a b", which does not
// count as a word), each phrase of one to four of those words and two with a
// word no document holds: the positions found, and the count of the word
// order kept in memory, equal those worked out from the text.
TEST_F(SearchTest, APhraseIsFoundWhereverItsWordsFollowOneAnother) {
    std::map<uint32_t, std::string> documents = {
        {1, "a b a b a b c"},
        {2, "a a a a a"},
        {3, "b a b a a b a b a b b a"},
        {4, "c"},
        {5, "a  b\n\nc a b c a b"},
        {6, "a b" + std::string(100000, ' ') + "c a"},                    // thin: a sorted list of starts
        {7, std::string(70, ' ') + "a" + std::string(60, ' ') + "b a"},  // across the bitmap's words
    };
    // A fixed seed, so a failing document comes up again on the next run.
    std::mt19937 random(7);
    for (uint32_t doc = 8; doc < 40; ++doc) {
        std::string text;
        const uint32_t count = 1 + random() % 14;
        // One to three spaces before each word, so byte distances vary while the word order is
        // what decides. The compound "a b" is still indexed, as the gap holds only spaces.
        for (uint32_t w = 0; w < count; ++w) text += std::string(1 + random() % 3, ' ') + "abc"[random() % 3];
        documents[doc] = text;
    }
    writeIndex(base, documents, {{"a", "b"}});
    // Opens the files below the level of IndexSearcher, so that PhraseFinder and WordOrder can
    // each be compared directly with the brute-force list.
    TulmLexiconIndex lexicon(base, false, false, 0, 0);
    const Id ident = lexicon.getIdentification();
    TulmRetrolexicon retrolexicon(base, false, ident, 0);
    TulmLocalIndex local(base, false, ident, 0);
    TermKinds kinds(retrolexicon);
    WordOrder order(local, kinds, keysOf(documents));

    // "d" is in no document and so not in the lexicon. It is tried both after a known word and
    // alone, and must give no span and a count of 0.
    std::vector<Words> phrases = {{"a", "d"}, {"d"}};
    for (size_t size = 1; size <= 4; ++size) {
        // Counts n in base 3, each digit choosing a letter, which gives 3 + 9 + 27 + 81 = 120
        // phrases. The lowest digit comes first: for size 2, n = 5 has the digits 2 and 1 and
        // makes "c b".
        for (uint32_t n = 0, total = uint32_t(std::pow(3, size)); n < total; ++n) {
            Words phrase;
            for (uint32_t rest = n, k = 0; k < size; ++k, rest /= 3) phrase.push_back(std::string(1, "abc"[rest % 3]));
            phrases.push_back(phrase);
        }
    }
    size_t matched = 0;
    for (const auto& [doc, text] : documents) {
        std::vector<TulmLocalIndex::Term> def;
        ASSERT_TRUE(local.getLocalIndex(doc, def));
        for (const Words& phrase : phrases) {
            std::vector<uint32_t> ids;
            for (const std::string& word : phrase) ids.push_back(lexicon.getWordId({word}));
            // The clause number 3 has no meaning of its own; being other than 0, it shows that the
            // finder copies the number it is given into each span.
            const std::vector<MatchedSpan> expected = phraseByBruteForce(text, phrase, 3);
            const PhraseFinder finder(def, kinds, ids);
            std::string named;
            for (const std::string& word : phrase) named += word + " ";
            EXPECT_EQ(finder.find(ids, 3), expected) << "document " << doc << ", phrase " << named;
            // The optional must hold a value for a document whose word order is kept, even when
            // the phrase is absent: 0 is an answer, an empty optional is not.
            EXPECT_EQ(order.count(doc, ids), std::optional<uint32_t>(uint32_t(expected.size())))
                << "document " << doc << ", phrase " << named;
            matched += !expected.empty();
        }
    }
    EXPECT_GT(matched, documents.size());  // the table is not all misses
}

// One word 1,000,000 times, and a phrase of 1,000 copies of it: it starts at
// every word but the last 999. Trying every start word by word took more
// than a minute here; a walk linear in the positions read takes a moment.
TEST_F(SearchTest, ALongPhraseOfAWordRepeatedAllThroughADocumentIsFound) {
    std::string text;
    // Two bytes a word, so the word numbered k starts at byte 2k.
    for (int k = 0; k < 1000000; ++k) text += "w ";
    const std::map<uint32_t, std::string> documents = {{1, text}, {2, "w w w"}};
    writeIndex(base, documents);
    // Runs once with the word order in memory and once on the local definitions, as the two walk
    // the positions in different code and either could turn quadratic.
    for (const bool keepWordOrder : {true, false}) {
        IndexSearcher searcher(base, keysOf(documents), 2, keepWordOrder);
        SearchQuery query;
        // Repeated words count towards the limit of a query, so 1,000 copies stay just under
        // SearchQuery::MAX_WORDS, which is 1,024.
        query.addPhrase(std::vector<uint32_t>(1000, searcher.wordId({"w"})));
        const auto results = searcher.search(query, Scoring::bm25(), 10);
        ASSERT_EQ(documentsOf(results.hits), std::vector<uint32_t>{1});
        // 1,000,000 - 1,000 + 1 possible starts. Document 2, with three words, is too short to
        // match.
        EXPECT_EQ(results.hits[0].frequencies, std::vector<uint32_t>{999001});
        ASSERT_FALSE(results.hits[0].spans.empty());
        EXPECT_EQ(results.hits[0].spans[0].length, 1999u);  // 1,000 words of one letter, a space apart
    }
}

// ---------------------------------------------------------------- passages

TEST_F(SearchTest, APassageOnAFrequentWordFindsTheWindowWithEveryClause) {
    // 20,000 "the" (78 records of at most 255 places) and one "cat" far in.
    std::string text;
    // "cat " goes in before the "the" of that step, so there are still 20,000 of them, and 15,000
    // four-byte words put the cat at byte 60,000.
    for (int i = 0; i < 20000; ++i) text += i == 15000 ? "cat the " : "the ";
    auto searcher = open({{1, text}, {2, "the end"}});
    const SearchQuery query = terms(*searcher, {{"the"}, {"cat"}});
    const auto results = searcher->search(query, Scoring::bm25(), 10);
    ASSERT_EQ(results.hits.size(), 1u);
    const SearchHit& hit = results.hits[0];
    EXPECT_EQ(hit.frequencies, (std::vector<uint32_t>{20000, 1}));
    // The window starts at the earliest "the" whose 160 positions reach the
    // end of the cat (at 60,000, 3 long): the 39th "the" before it, at
    // 59,844. It holds those 39 and the cat; the next window, as full, is
    // later.
    const uint32_t cat = 15000 * 4;
    ASSERT_EQ(hit.spans.size(), 40u);
    // A start at 59,840 would reach only 60,000 and cut off the cat, which ends at 60,003; 59,844
    // reaches 60,004.
    EXPECT_EQ(hit.windowStart, cat - 39 * 4);
    EXPECT_EQ(hit.spans.front(), (MatchedSpan{cat - 39 * 4, 3, 0}));
    EXPECT_EQ(hit.windowEnd, cat + 3);
    EXPECT_NE(std::find(hit.spans.begin(), hit.spans.end(), MatchedSpan{cat, 3, 1}), hit.spans.end());
}

// ---------------------------------------------------------------- shards

TEST_F(SearchTest, ShardsWithSummedStatisticsRankAsOneIndex) {
    writeIndex(base, kAnimals);
    IndexSearcher whole(base, keysOf(kAnimals), 2);
    const std::string baseA = dir.path("a"), baseB = dir.path("b");
    // Documents 1 and 2 go to the first shard and 3, 4 and 5 to the second. Document numbers stay
    // the same in both, so the merged list can be compared with the whole index directly.
    const std::map<uint32_t, std::string> partA = {kAnimals.begin(), std::next(kAnimals.begin(), 2)};
    const std::map<uint32_t, std::string> partB = {std::next(kAnimals.begin(), 2), kAnimals.end()};
    writeIndex(baseA, partA);
    writeIndex(baseB, partB);
    IndexSearcher a(baseA, keysOf(partA), 2), b(baseB, keysOf(partB), 2);

    // Each shard has its own lexicon: the same words get their own identifiers.
    const SearchCandidates fromA = a.candidates(terms(a, {{"cat"}, {"dog"}}), true);
    const SearchCandidates fromB = b.candidates(terms(b, {{"cat"}, {"dog"}}), true);
    // Sums to 2 + 3 documents and 8 + 17 words; "cat" is in 2 + 2 documents and "dog" in 1 + 3 - 0
    // of the two shards' lists, 4 each, as in the whole index.
    SearchStatistics global;
    for (const SearchCandidates* shard : {&fromA, &fromB}) {
        SearchStatistics s;  // re-keyed by the word, here by its position in the query
        s.documentCount = shard->statistics.documentCount;
        s.totalLength = shard->statistics.totalLength;
        for (size_t t = 0; t < shard->terms().size(); ++t)
            s.documentFrequencies[uint32_t(t)] = shard->statistics.documentFrequency(shard->terms()[t]);
        global.add(s);
    }
    // The way back: turns the shared keys 0 and 1 into this shard's own identifiers, while the
    // document count and total length stay global.
    auto forShard = [&](const SearchCandidates& shard) {
        SearchStatistics s = global;
        // Without this the keys 0 and 1 would stay in the map and could be read as word
        // identifiers.
        s.documentFrequencies.clear();
        for (size_t t = 0; t < shard.terms().size(); ++t)
            s.documentFrequencies[shard.terms()[t]] = global.documentFrequency(uint32_t(t));
        return s;
    };
    // Ranked on the global figures. On its own figures the first shard has "cat" in 2 of 2
    // documents, which would weigh it ln(1.2) = 0.18 and not 0.288, and the scores of the two
    // shards could not be compared.
    std::vector<ScoredDocument> merged = a.rank(fromA, forShard(fromA), Scoring::bm25());
    const std::vector<ScoredDocument> second = b.rank(fromB, forShard(fromB), Scoring::bm25());
    merged.insert(merged.end(), second.begin(), second.end());
    // Puts the two ranked lists into one order by the same rule as a search, higher score first
    // and then the smaller document.
    std::sort(merged.begin(), merged.end(), ScoredDocument::ranksBefore);

    const auto one = whole.search(terms(whole, {{"cat"}, {"dog"}}), Scoring::bm25(), 10);
    ASSERT_EQ(merged.size(), one.hits.size());
    for (size_t i = 0; i < merged.size(); ++i) {
        EXPECT_EQ(merged[i].document, one.hits[i].document);
        EXPECT_NEAR(merged[i].score, one.hits[i].score, 1e-12);
    }
    EXPECT_EQ(global.documentCount, 5u);
    EXPECT_EQ(global.totalLength, 25u);
}

// ---------------------------------------------------------------- lengths, misses, refusals

TEST_F(SearchTest, LengthsCountSimpleWordsNotCompounds) {
    writeIndex(base, {{1, "list comprehension and list comprehension"}, {2, "nothing"}},
               {{"list", "comprehension"}});
    TulmLexiconIndex lexicon(base, false, false, 0, 0);
    const Id ident = lexicon.getIdentification();
    TulmRetrolexicon retro(base, false, ident, 0);
    TulmLocalIndex local(base, false, ident, 0);
    TermKinds kinds(retro);
    EXPECT_TRUE(kinds.isSimple(lexicon.getWordId({"list"})));
    EXPECT_FALSE(kinds.isSimple(lexicon.getWordId({"list", "comprehension"})));

    LocalIndexLengths lengths(local, kinds, {2, 1, 2, 7});
    EXPECT_EQ(lengths.documentCount(), 3u);  // 2 listed twice; 7 has no definition
    // Two times "list comprehension" and one "and" make 5 simple words. Counting the two compound
    // occurrences as well would give 7.
    EXPECT_EQ(lengths.length(1), 5u);
    EXPECT_EQ(lengths.length(2), 1u);
    EXPECT_EQ(lengths.length(7), 0u);
    // 5 + 1: document 2 is listed twice but its length is added once, and document 7 adds nothing.
    EXPECT_EQ(lengths.totalLength(), 6u);
}

TEST_F(SearchTest, AWordNotInTheLexiconFindsNothingButTheOthersAreCounted) {
    auto searcher = open(kAnimals);
    EXPECT_EQ(searcher->wordId({"unicorn"}), 0u);
    const SearchQuery query = terms(*searcher, {{"cat"}, {"unicorn"}});
    const SearchCandidates found = searcher->candidates(query, false);
    EXPECT_EQ(found.size(), 0u);
    // The figures for "cat" are gathered even though no document can match. An index searched as a
    // shard has to supply them for the sum over all shards whether or not it has a hit.
    EXPECT_EQ(found.statistics.documentFrequency(searcher->wordId({"cat"})), 4u);
    EXPECT_EQ(found.statistics.totalLength, 0u);  // lengths not read
    EXPECT_TRUE(searcher->search(query, Scoring::bm25(), 10).hits.empty());
}

TEST_F(SearchTest, BadArgumentsAreRefused) {
    auto searcher = open(kAnimals);
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // Each case names the point of refusal: an empty query when it is searched, the others already
    // when the phrase or the scoring is made. NaN needs its own case because it compares false
    // with both bounds, so a test for b < 0 or b > 1 would let it through.
    for (const Case& c : {
             Case{[&] { searcher->search(SearchQuery(), Scoring::bm25(), 10); }, "the query has no clause"},
             Case{[] { SearchQuery().addPhrase({}); }, "a phrase needs at least one word"},
             Case{[] { SearchQuery().addPhrase(std::vector<uint32_t>(SearchQuery::MAX_WORDS + 1, 4)); },
                  "a query holds at most 1024 words; this one would hold 1025"},
             Case{[] {
                      SearchQuery query;
                      query.addPhrase(std::vector<uint32_t>(SearchQuery::MAX_WORDS, 4));  // as many as it may hold
                      query.addPhrase(std::vector<uint32_t>(SearchQuery::MAX_WORDS, 4));  // already there
                      // The message says 1025, which shows that the repeated phrase above added
                      // nothing to the count: 1,024 words plus this one.
                      query.addTerm(5);
                  },
                  "a query holds at most 1024 words; this one would hold 1025"},
             Case{[] { Scoring::bm25(-1, 0.5); }, "k1 must be a finite number of at least 0"},
             Case{[] { Scoring::bm25(INFINITY, 0.5); }, "k1 must be a finite number of at least 0"},
             Case{[] { Scoring::bm25(1.2, 1.5); }, "b must lie between 0 and 1"},
             Case{[] { Scoring::bm25(1.2, NAN); }, "b must lie between 0 and 1"},
         }) {
        try {
            c.call();
            // Not fatal, so the remaining cases still run. An exception of another type is not
            // caught here and fails the test.
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(SearchTest, FilesThatDoNotBelongTogetherAreRefusedAtOpening) {
    writeIndex(base, kAnimals);
    {
        TulmLexiconIndex lexicon(base, true, true, 64, 64);
        lexicon.addWord({"newcomer"});  // the lexicon moves on; the other files stay behind
    }
    // The constructor itself must throw: the term and local indexes still carry the identification
    // taken before "newcomer" was added.
    const std::string message = messageOf([&] { IndexSearcher searcher(base, keysOf(kAnimals), 2); });
    EXPECT_NE(message.find("Incompatible"), std::string::npos) << message;
}

}  // namespace

// ---------------------------------------------------------------- the query language

namespace {

// Reduces results to document and score, so that two result lists can be compared in one step,
// order included.
std::vector<std::pair<uint32_t, double>> ranked(const TulmSearcher::Results& results) {
    std::vector<std::pair<uint32_t, double>> out;
    for (const SearchHit& hit : results.hits) out.emplace_back(hit.document, hit.score);
    return out;
}

}  // namespace

TEST_F(SearchTest, NearFindsEveryWordWithinItsDistanceInAnyOrder) {
    // Zero, one and two words lie between "exit" and "status" in documents 3, 1 and 2, and
    // document 2 has them the other way round. Document 4 lacks "status", so only the exclusion
    // can bring it in.
    auto searcher = open({{1, "exit the status"}, {2, "status x y exit"}, {3, "exit status"}, {4, "exit"}});
    const Scoring scoring = Scoring::bm25();
    const std::vector<std::pair<std::string, std::vector<uint32_t>>> cases = {
        {"NEAR(exit status, 0)", {3}},      {"NEAR(exit status, 1)", {1, 3}},
        {"NEAR(exit status, 2)", {1, 2, 3}}, {"\"status exit\"~0", {3}},
        {"exit -NEAR(exit status, 1)", {2, 4}}, {"\"exit status\" OR NEAR(status exit, 2)", {1, 2, 3}},
    };
    for (const auto& [text, expected] : cases) {
        // With Match::ALL the exclusion case starts from all four documents with "exit" and takes
        // away 1 and 3, which leaves 2 and 4.
        const QueryPlanner::Plan plan = searcher->prepare(text, QueryParser::Match::ALL);
        std::vector<uint32_t> found = documentsOf(searcher->search(plan.query, scoring, 10, {}, std::nullopt).hits);
        // Hits come in order of score, while the expected lists are by document number.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected) << text;
        // The count is made without ranking and must still apply distances, exclusions and
        // alternatives as the search does.
        EXPECT_EQ(searcher->count(plan.query), expected.size()) << text;
    }
}

TEST_F(SearchTest, PrunedRankingAndCountsAgreeWithExhaustiveScoring) {
    const std::vector<std::string> vocabulary = {"exit", "status", "code", "see", "also", "the", "cat", "dog", "files", "filter"};
    std::mt19937 random(5);
    std::map<uint32_t, std::string> documents;
    for (uint32_t doc = 1; doc <= 150; ++doc) {
        std::string text;
        const size_t words = 3 + random() % 28;
        for (size_t w = 0; w < words; ++w) {
            // Skewed: early words of the vocabulary come more often.
            const size_t pick = std::min(random() % vocabulary.size(), random() % vocabulary.size());
            // `pick` is the smaller of two draws, so "exit" comes up in about 19 of 100 and
            // "filter" in about 1. Common and rare words then weigh very differently, which gives
            // the pruning something to skip.
            text += vocabulary[pick] + " ";
        }
        documents[doc] = text;
    }
    auto searcher = open(documents);
    // Covers plain words, alternatives with an exclusion, a prefix that reaches "files" and
    // "filter", a phrase, a distance and brackets, as each may be counted and pruned in its own
    // way.
    const std::vector<std::string> queries = {"exit status code see also", "exit OR cat -dog", "fil*",
                                              "\"see also\" -cat", "NEAR(exit code, 1) dog",
                                              "(cat OR dog) AND NOT \"the cat\"", "the cat dog files filter"};
    // The reference for the comparison: the same search with pruning turned off.
    TulmSearcher::Options exhaustive;
    exhaustive.exhaustive = true;
    for (const std::string& text : queries) {
        for (const QueryParser::Match match : {QueryParser::Match::ALL, QueryParser::Match::ANY}) {
            const SearchQuery query = searcher->prepare(text, match).query;
            for (const Scoring& scoring : {Scoring::bm25(), Scoring::bm25(2.0, 0.3), Scoring::bm25().withIdfFloor(0)}) {
                // The limit of 1,000 is above the 150 documents, so the number of hits is the full
                // number of matches.
                const size_t matching = searcher->search(query, scoring, 1000, exhaustive, std::nullopt).hits.size();
                EXPECT_EQ(searcher->count(query), matching) << text;
                for (size_t limit : {1, 5, 20}) {
                    const TulmSearcher::Results pruned = searcher->search(query, scoring, limit, {}, std::nullopt);
                    // Scores are compared exactly, not within a tolerance: pruning may leave
                    // documents out but must not change the score or the place of one it returns.
                    EXPECT_EQ(ranked(pruned), ranked(searcher->search(query, scoring, limit, exhaustive, std::nullopt)))
                        << text << " limit " << limit;
                    EXPECT_EQ(pruned.hits.size(), std::min(limit, matching)) << text;
                    // When `exact` is set the candidates are the true number of matches. Otherwise
                    // the figure may be too high but never too low, so a caller can treat it as an
                    // upper bound.
                    if (pruned.exact) EXPECT_EQ(pruned.candidates, matching) << text;
                    else EXPECT_GE(pruned.candidates, matching) << text;
                }
            }
        }
    }
}
