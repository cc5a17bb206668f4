// A query as term identifiers, whatever cut its text into words: a list of
// clauses, every one of them required.
//
//   term    one term identifier, a simple word or a stored compound, found
//           through the term index;
//   phrase  two or more simple-word identifiers that must occur as
//           consecutive words of the document (no other simple word between
//           them), checked on the positions of the local index.
//
// A clause equal to one already in the query is not added again: a word
// repeated in a query counts once. A phrase of one word is a term clause.
// Identifier 0 (not in the lexicon) is a clause no document holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::tulmex {

class SearchQuery {
public:
    // The words a query may hold, over all its clauses: a bound on the work
    // of its phrases.
    static constexpr size_t MAX_WORDS = 1024;

    struct Clause {
        std::vector<uint32_t> words;  // one term, or the words of a phrase in order
        bool isPhrase() const { return words.size() > 1; }
        bool operator==(const Clause&) const = default;
    };

    // Adds a clause and returns its index; the index of the equal clause
    // when the query holds it already. An empty phrase, and a clause that
    // would take the query past MAX_WORDS words, are refused
    // (std::invalid_argument).
    size_t addTerm(uint32_t term);
    size_t addPhrase(const std::vector<uint32_t>& words);

    const std::vector<Clause>& clauses() const { return clauseList; }
    bool empty() const { return clauseList.empty(); }
    bool hasPhrase() const;
    // The distinct terms that are scored, in order of first appearance: the
    // term of every term clause and every word of every phrase.
    std::vector<uint32_t> scoredTerms() const;

private:
    size_t add(Clause clause);

    std::vector<Clause> clauseList;
    size_t wordCount = 0;  // over all clauses
};

}  // namespace quorvel::tulmex
