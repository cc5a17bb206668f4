/*
 * Builds a query clause by clause, checks the boolean expression that joins the clauses, and
 * answers what a search asks about it. addTerm, addPhrase and addNear all go through add(), which
 * hands out clause indices; an expression refers to these indices, so its clauses are added before
 * setMatch() is called. A refused expression leaves the earlier one in place, because check() runs
 * before anything is stored. With no expression set, match() builds the AND from the clauses
 * present at the time of the call, and positiveClauses(), on which scoredTerms() rests, marks them
 * all.
 */
#include "search/SearchQuery.h"

#include <algorithm>
#include <stdexcept>

namespace quorvel::tulmex {

std::string SearchQuery::Match::render() const {
    if (op == Op::CLAUSE) return std::to_string(clause);
    std::string out = op == Op::AND ? "AND(" : op == Op::OR ? "OR(" : "NOT(";
    for (size_t i = 0; i < children.size(); ++i) {
        if (i > 0) out += ", ";
        out += children[i].render();
    }
    return out + ")";
}

size_t SearchQuery::addTerm(uint32_t term) { return add(Clause{{term}}); }

size_t SearchQuery::addPhrase(const std::vector<uint32_t>& words) {
    if (words.empty()) throw std::invalid_argument("a phrase needs at least one word");
    return add(Clause{words});
}

size_t SearchQuery::addNear(const std::vector<uint32_t>& words, uint32_t distance) {
    if (words.empty()) throw std::invalid_argument("a near clause needs at least one word");
    // The distance is dropped here, so that a near of one word equals the term clause of that word
    // and add() finds the duplicate.
    if (words.size() == 1) return add(Clause{words});
    return add(Clause{words, true, distance});
}

size_t SearchQuery::add(Clause clause) {
    // A duplicate returns before the word limit is tested: with 1024 words held, adding an equal
    // clause again still gives its old index.
    const auto found = std::find(clauseList.begin(), clauseList.end(), clause);
    if (found != clauseList.end()) return static_cast<size_t>(found - clauseList.begin());
    if (wordCount + clause.words.size() > MAX_WORDS)
        throw std::invalid_argument("a query holds at most " + std::to_string(MAX_WORDS) + " words; this one would hold " +
                                    std::to_string(wordCount + clause.words.size()));
    wordCount += clause.words.size();
    clauseList.push_back(std::move(clause));
    return clauseList.size() - 1;
}

// `inAnd` tells whether the direct parent is an AND, so a NOT at the root or under an OR is
// refused: AND(0, OR(1, NOT(2))) fails at the NOT although an AND stands further up.
void SearchQuery::check(const Match& match, bool inAnd) const {
    switch (match.op) {
        case Match::Op::CLAUSE:
            if (match.clause >= clauseList.size())
                throw std::invalid_argument("the match names clause " + std::to_string(match.clause) + " of " +
                                            std::to_string(clauseList.size()));
            if (!match.children.empty()) throw std::invalid_argument("a clause of the match has no children");
            return;
        case Match::Op::NOT:
            if (!inAnd) throw std::invalid_argument("a NOT of the match must stand in an AND");
            if (match.children.size() != 1) throw std::invalid_argument("a NOT of the match has one child");
            if (match.children[0].op == Match::Op::NOT) throw std::invalid_argument("a NOT of a NOT");
            check(match.children[0], false);
            return;
        case Match::Op::AND: {
            if (match.children.empty()) throw std::invalid_argument("an AND of the match needs children");
            bool positive = false;
            for (const Match& child : match.children) {
                check(child, true);
                positive = positive || child.op != Match::Op::NOT;
            }
            if (!positive) throw std::invalid_argument("an AND of the match needs a child that is not a NOT");
            return;
        }
        case Match::Op::OR:
            if (match.children.empty()) throw std::invalid_argument("an OR of the match needs children");
            for (const Match& child : match.children) check(child, false);
            return;
    }
}

void SearchQuery::setMatch(Match match) {
    check(match, false);
    matchExpression = std::move(match);
}

SearchQuery::Match SearchQuery::match() const {
    if (matchExpression) return *matchExpression;
    Match all{Match::Op::AND, 0, {}};
    for (uint32_t c = 0; c < clauseList.size(); ++c) all.children.push_back(Match::of(c));
    return all;
}

bool SearchQuery::hasPhrase() const {
    return std::any_of(clauseList.begin(), clauseList.end(), [](const Clause& c) { return c.isPhrase(); });
}

bool SearchQuery::hasPositional() const {
    return std::any_of(clauseList.begin(), clauseList.end(), [](const Clause& c) { return c.isPositional(); });
}

// Only clauses directly under the root count: AND(0, AND(1, 2)) gives false.
bool SearchQuery::isConjunction() const {
    if (!matchExpression) return true;
    const Match& m = *matchExpression;
    if (m.op == Match::Op::CLAUSE) return true;
    if (m.op != Match::Op::AND) return false;
    return std::all_of(m.children.begin(), m.children.end(), [](const Match& c) { return c.op == Match::Op::CLAUSE; });
}

namespace {

// `positive` turns false at a NOT and stays false below it. Marks are never taken back, so OR(0,
// AND(1, NOT(0))) marks both 0 and 1.
void markPositive(const SearchQuery::Match& match, bool positive, std::vector<bool>& out) {
    if (match.op == SearchQuery::Match::Op::CLAUSE) {
        if (positive && match.clause < out.size()) out[match.clause] = true;
        return;
    }
    for (const SearchQuery::Match& child : match.children)
        markPositive(child, positive && match.op != SearchQuery::Match::Op::NOT, out);
}

}  // namespace

std::vector<bool> SearchQuery::positiveClauses() const {
    std::vector<bool> out(clauseList.size(), !matchExpression.has_value());
    if (matchExpression) markPositive(*matchExpression, true, out);
    return out;
}

std::vector<uint32_t> SearchQuery::scoredTerms() const {
    const std::vector<bool> positive = positiveClauses();
    std::vector<uint32_t> terms;
    // Clauses (5), (7, 5) and (9), the last one negated, give 5, 7. The searcher adds up score
    // parts in this order, on its full and its pruned path, so that both sums round alike.
    for (size_t c = 0; c < clauseList.size(); ++c) {
        if (!positive[c]) continue;
        for (uint32_t word : clauseList[c].words)
            if (std::find(terms.begin(), terms.end(), word) == terms.end()) terms.push_back(word);
    }
    return terms;
}

}  // namespace quorvel::tulmex
