/*
 * Turns a parsed query tree into index clauses by one depth-first walk. Inner nodes become match
 * operators over their children, while each leaf looks its words up through the caller's
 * callbacks, adds clauses to the shared plan and returns a match that refers to them. The match
 * expression is attached only after the walk, when the clauses it refers to have been added.
 */
#include "search/QueryPlanner.h"

#include <algorithm>
#include <stdexcept>

#include "search/QueryParser.h"

namespace quorvel::tulmex {

SearchQuery::Match QueryPlanner::walk(const QueryNode& node, bool negated) {
    using Match = SearchQuery::Match;
    using Kind = QueryNode::Kind;
    if (!node.isLeaf()) {
        Match match;
        match.op = node.kind == Kind::AND ? Match::Op::AND : node.kind == Kind::OR ? Match::Op::OR : Match::Op::NOT;
        // Once below a NOT the flag stays true, so the leaf in NOT (NOT a) is still marked
        // negated.
        for (const QueryNode& child : node.children)
            match.children.push_back(walk(child, negated || node.kind == Kind::NOT));
        return match;
    }
    Leaf leaf;
    leaf.text = node.text;
    leaf.kind = node.kind;
    leaf.words = node.words;
    leaf.distance = node.distance;
    leaf.position = node.position;
    leaf.negated = negated;
    Match match;
    if (node.kind == Kind::PREFIX) {
        // Asks for one word more than allowed: 513 results show the prefix is too broad, while
        // exactly 512 still pass.
        const std::vector<std::pair<std::string, uint32_t>> found = expand(node.words[0], MAX_EXPANSION + 1);
        if (found.size() > MAX_EXPANSION)
            throw QuerySyntaxError("the prefix '" + node.text + "' at character " + std::to_string(node.position) +
                                       " stands for more than " + std::to_string(MAX_EXPANSION) +
                                       " words of the vocabulary: make it longer",
                                   node.position);
        match.op = Match::Op::OR;
        for (const auto& [word, ident] : found) {
            leaf.expansions.push_back(word);
            leaf.idents.push_back(ident);
            const uint32_t clause = static_cast<uint32_t>(out.query.addTerm(ident));
            leaf.clauses.push_back(clause);
            match.children.push_back(Match::of(clause));
        }
        // An OR without children would remain here, so a clause for identifier 0 takes its place;
        // the leaf's idents stay empty.
        if (found.empty()) {
            const uint32_t clause = static_cast<uint32_t>(out.query.addTerm(0));
            leaf.clauses.push_back(clause);
            match = Match::of(clause);
        } else if (found.size() == 1) {
            match = Match::of(leaf.clauses[0]);
        }
    } else {
        size_t clause = 0;
        if (node.words.size() == 1) {
            leaf.idents.push_back(wordId(node.words));
            clause = out.query.addTerm(leaf.idents[0]);
        } else {
            for (const std::string& word : node.words) leaf.idents.push_back(wordId({word}));
            const bool known = std::all_of(leaf.idents.begin(), leaf.idents.end(), [](uint32_t i) { return i != 0; });
            // One unknown word rules out the whole phrase or near, so identifiers 5, 0, 9 give a
            // single clause for 0.
            if (!known) clause = out.query.addTerm(0);
            else if (node.kind == Kind::NEAR) clause = out.query.addNear(leaf.idents, node.distance);
            else clause = out.query.addPhrase(leaf.idents);
        }
        leaf.clauses.push_back(static_cast<uint32_t>(clause));
        match = Match::of(static_cast<uint32_t>(clause));
    }
    out.leaves.push_back(std::move(leaf));
    return match;
}

QueryPlanner::Plan QueryPlanner::plan(const QueryNode& root, const WordIds& wordId, const Expand& expand) {
    QueryPlanner planner(wordId, expand);
    planner.out.tree = root.render();
    SearchQuery::Match match = planner.walk(root, false);
    planner.out.query.setMatch(std::move(match));
    // A member is not moved implicitly on return, so without std::move the plan would be copied.
    return std::move(planner.out);
}

}  // namespace quorvel::tulmex
