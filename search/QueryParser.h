// The query language: a query text parsed into a QueryNode tree.
//
//   query    := or
//   or       := and ("OR" and)*
//   and      := sequence ("AND" sequence)*
//   sequence := unary unary*             (the implicit operator, see Match)
//   unary    := "NOT" unary | "-" unary | primary
//   primary  := "(" or ")" | word | prefix | phrase | near
//   word     := a run of characters up to white space, a double quote or a
//               closing parenthesis that it did not open itself (`f(x)` is one
//               run); the tokeniser cuts it into words, and several words must
//               follow each other as in a phrase (`e-mail`). A backslash makes
//               the next character an ordinary one (`\-cat`, `\OR`, `\*`).
//   prefix   := a word ending in `*`: one word, at least one character
//   phrase   := '"' words '"'             ("a b"~k: NEAR(a b, k))
//   near     := "NEAR(" words ["," k] ")" (k a whole number, 10 when not given)
//
// AND, OR and NOT are operators in capitals only; `-` makes a NOT when it
// begins a term and a character other than white space, `-` or `)` follows
// it. NOT binds tightest, then the implicit operator, then AND, then OR.
//
// The implicit operator between terms is AND with Match::ALL (every term must
// hold, as `tulm search` has always read a query) and OR with Match::ANY (any
// term may hold; the documents are ranked by BM25): there a NOT, `-` or NOT
// beside the alternatives excludes from all of them.
//
// A part holding no word (`!!!`) is left out, as the tokeniser finds nothing
// to look for there. What the text cannot mean is refused with a
// QuerySyntaxError (a std::invalid_argument) whose message gives the position
// in characters: a quote or parenthesis not closed, a closing parenthesis not
// opened, an operator with nothing to join or negate, a query or an OR
// alternative that only excludes, an empty or multi-word prefix, a malformed
// NEAR, a query holding no word at all.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "search/QueryNode.h"

namespace quorvel::tulmex {

class QuerySyntaxError : public std::invalid_argument {
public:
    QuerySyntaxError(const std::string& message, uint32_t position)
        : std::invalid_argument(message), where(position) {}
    // In characters of the query.
    uint32_t position() const { return where; }

private:
    uint32_t where;
};

class QueryParser {
public:
    enum class Match { ALL, ANY };
    static constexpr uint32_t DEFAULT_NEAR = 10;
    static constexpr uint32_t MAX_NEAR = 1u << 20;

    // The tree of `text` (UTF-8). A text of no word at all is refused
    // ("no word to search" for a blank one).
    static QueryNode parse(std::string_view text, Match match = Match::ALL);

private:
    struct Token {
        enum class Type { END, LPAREN, RPAREN, AND, OR, NOT, MINUS, LEAF };
        Type type = Type::END;
        size_t offset = 0;  // bytes
        QueryNode leaf;     // LEAF; no word when the part held none
    };

    QueryParser(std::string_view text, Match match);
    void lex();
    Token phrase(size_t& i);
    Token near(size_t& i);
    Token bare(size_t& i);
    bool isSpace(size_t i, size_t* length = nullptr) const;
    uint32_t characterAt(size_t offset) const { return characters[offset]; }
    [[noreturn]] void fail(const std::string& what, size_t offset) const;
    std::vector<std::string> words(std::string_view piece) const;

    bool startsUnary() const;
    const Token& peek() const { return tokens[next]; }
    // Each gives nothing for a part that holds no word.
    std::optional<QueryNode> parseOr();
    std::optional<QueryNode> parseAnd();
    std::optional<QueryNode> parseSequence();
    std::optional<QueryNode> parseUnary();
    static QueryNode joined(QueryNode::Kind kind, std::vector<QueryNode> items);
    // Whether a document matching `node` holds one of its positive words;
    // refuses an OR alternative that only excludes.
    bool check(const QueryNode& node) const;

    std::string_view text;
    Match match;
    std::vector<uint32_t> characters;  // by byte offset (one more than the bytes)
    std::vector<Token> tokens;
    size_t next = 0;
};

}  // namespace quorvel::tulmex
