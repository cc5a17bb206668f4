// A query as term identifiers, whatever cut its text into words: a list of
// clauses, and how they must hold (the match expression).
//
//   term    one term identifier, a simple word or a stored compound, found
//           through the term index;
//   phrase  two or more simple-word identifiers that must occur as
//           consecutive words of the document (no other simple word between
//           them), checked on the positions of the local index;
//   near    two or more simple-word identifiers that must all occur, in any
//           order, within a span of the document holding at most `distance`
//           other simple words (positions as for phrases).
//
// Without a match expression every clause is required (AND of all of them).
// The expression joins clauses by AND, OR and NOT; a NOT stands inside an AND
// beside a child that matches (a document matching the query holds the words
// of a clause that is not negated).
//
// A clause equal to one already in the query is not added again: a word
// repeated in a query counts once. A phrase or near of one word is a term
// clause. Identifier 0 (not in the lexicon) is a clause no document holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::tulmex {

class SearchQuery {
public:
    // The words a query may hold, over all its clauses: a bound on the work
    // of its phrases.
    static constexpr size_t MAX_WORDS = 1024;

    struct Clause {
        std::vector<uint32_t> words;  // one term, or the words of a phrase in order
        bool near = false;            // several words: within `distance`, any order
        uint32_t distance = 0;
        bool isPhrase() const { return words.size() > 1 && !near; }
        bool isNear() const { return words.size() > 1 && near; }
        // Checked on the positions of the local index.
        bool isPositional() const { return words.size() > 1; }
        bool operator==(const Clause&) const = default;
    };

    struct Match {
        enum class Op { CLAUSE, AND, OR, NOT };
        Op op = Op::CLAUSE;
        uint32_t clause = 0;
        std::vector<Match> children;

        static Match of(uint32_t clause) { return {Op::CLAUSE, clause, {}}; }
        std::string render() const;
        bool operator==(const Match&) const = default;
    };

    // Adds a clause and returns its index; the index of the equal clause
    // when the query holds it already. An empty phrase, and a clause that
    // would take the query past MAX_WORDS words, are refused
    // (std::invalid_argument).
    size_t addTerm(uint32_t term);
    size_t addPhrase(const std::vector<uint32_t>& words);
    size_t addNear(const std::vector<uint32_t>& words, uint32_t distance);

    // Sets the match expression: every clause it names must exist, a NOT
    // must stand in an AND beside a child that is not a NOT, and an AND or
    // OR must have children (std::invalid_argument otherwise).
    void setMatch(Match match);
    bool hasMatch() const { return matchExpression.has_value(); }
    // The expression, or the AND of every clause when none was set.
    Match match() const;

    const std::vector<Clause>& clauses() const { return clauseList; }
    bool empty() const { return clauseList.empty(); }
    bool hasPhrase() const;
    bool hasPositional() const;
    // Whether the query is the AND of its clauses, none negated.
    bool isConjunction() const;
    // Per clause, whether it stands outside every NOT of the expression.
    std::vector<bool> positiveClauses() const;
    // The distinct terms that are scored, in order of first appearance: the
    // term of every term clause and every word of every phrase or near,
    // those of negated clauses left out.
    std::vector<uint32_t> scoredTerms() const;

private:
    size_t add(Clause clause);
    void check(const Match& match, bool inAnd) const;

    std::vector<Clause> clauseList;
    size_t wordCount = 0;  // over all clauses
    std::optional<Match> matchExpression;
};

}  // namespace quorvel::tulmex
