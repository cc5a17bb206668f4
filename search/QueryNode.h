// A query as its text says it, before any index is asked: a tree of words,
// phrases, prefixes and NEAR groups joined by AND, OR and NOT. The words are
// those the tokeniser finds (lower case), so that the tree means the same
// over every index; QueryPlanner turns it into term identifiers.
//
//   WORD    one word, or a run of characters holding several words
//           (`e-mail`), which must then follow each other as in a phrase;
//   PHRASE  words in double quotes, one right after the other;
//   NEAR    NEAR(a b, k) or "a b"~k: every word, in any order, within a span
//           of the document holding at most k other words;
//   PREFIX  prefix* : any word of the vocabulary that begins with the word;
//   AND, OR children joined; NOT the documents that do not match its child
//           (only inside an AND beside something that matches).
//
// `position` is where the node begins in the query, in characters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::tulmex {

struct QueryNode {
    enum class Kind { WORD, PHRASE, NEAR, PREFIX, AND, OR, NOT };

    Kind kind = Kind::WORD;
    std::string text;                // a leaf as written (escapes taken away)
    std::vector<std::string> words;  // a leaf's words, lower case; PREFIX: the prefix
    uint32_t distance = 0;           // NEAR: the other words allowed inside the span
    uint32_t position = 0;           // in characters of the query
    std::vector<QueryNode> children;

    bool isLeaf() const { return kind != Kind::AND && kind != Kind::OR && kind != Kind::NOT; }
    // A rendering that shows the structure: AND(a, OR(b, "c d"), NOT(e)),
    // NEAR(a b, 3), pre*.
    std::string render() const;
    bool operator==(const QueryNode&) const = default;
};

}  // namespace quorvel::tulmex
