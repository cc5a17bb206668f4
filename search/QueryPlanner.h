// A parsed query (QueryNode) turned into the SearchQuery of one index: each
// word looked up in its lexicon, each prefix expanded over its vocabulary,
// the clauses added and the match expression set. Beside it, one Leaf per
// leaf of the tree, in the order of the text, for the caller to show what
// the query was and where each clause went.
//
//   WORD      one word: a term clause; several (`e-mail`): a phrase;
//   PHRASE    a phrase clause, NEAR a near clause; a word not in the lexicon
//             makes either of them the term clause of identifier 0, which no
//             document holds;
//   PREFIX    the OR of a term clause per word of the vocabulary that begins
//             with it (at most MAX_EXPANSION words: more is refused, with
//             the prefix's position); none: the clause of identifier 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "search/QueryNode.h"
#include "search/SearchQuery.h"

namespace quorvel::tulmex {

class QueryPlanner {
public:
    static constexpr size_t MAX_EXPANSION = 512;

    struct Leaf {
        std::string text;
        QueryNode::Kind kind = QueryNode::Kind::WORD;
        std::vector<std::string> words;   // PREFIX: the prefix
        std::vector<uint32_t> idents;     // per word (PREFIX: per expansion); 0 when not in the lexicon
        uint32_t distance = 0;            // NEAR
        uint32_t position = 0;            // in characters of the query
        bool negated = false;             // under a NOT
        std::vector<uint32_t> clauses;    // its clauses in the SearchQuery
        std::vector<std::string> expansions;  // PREFIX: the words found
    };

    struct Plan {
        SearchQuery query;
        std::vector<Leaf> leaves;
        std::string tree;  // QueryNode::render()
    };

    using WordIds = std::function<uint32_t(const std::vector<std::string>&)>;
    using Expand = std::function<std::vector<std::pair<std::string, uint32_t>>(const std::string&, size_t)>;

    // `wordId`: the identifier of a term given as its words (0 when absent);
    // `expand`: the words beginning with a prefix, at most the count given.
    // A query past SearchQuery::MAX_WORDS words, or a prefix past
    // MAX_EXPANSION words, is refused (std::invalid_argument).
    static Plan plan(const QueryNode& root, const WordIds& wordId, const Expand& expand);

private:
    QueryPlanner(const WordIds& wordId, const Expand& expand) : wordId(wordId), expand(expand) {}
    SearchQuery::Match walk(const QueryNode& node, bool negated);

    const WordIds& wordId;
    const Expand& expand;
    Plan out;
};

}  // namespace quorvel::tulmex
