/*
 * Parses a query text into a QueryNode tree in three steps that parse() runs in order. lex() cuts
 * the whole text into tokens closed by an END token; parseOr(), parseAnd(), parseSequence() and
 * parseUnary() descend through them, sharing the cursor `next`; check() then refuses a tree that
 * has nothing to match. A term without a word is not an error by itself: it comes back as nullopt
 * and its parent leaves it out. Errors are thrown as QuerySyntaxError with a position in
 * characters, not bytes.
 */
#include "search/QueryParser.h"

#include <algorithm>

#include "pipeline/Tokeniser.h"
#include "pipeline/UnicodeTable.h"

namespace quorvel::tulmex {

namespace {

bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

std::string trimmed(std::string_view piece, const std::vector<bool>& space, size_t base) {
    size_t from = 0, to = piece.size();
    while (from < to && space[base + from]) ++from;
    while (to > from && space[base + to - 1]) --to;
    return std::string(piece.substr(from, to - from));
}

}  // namespace

QueryParser::QueryParser(std::string_view text, Match match) : text(text), match(match) {
    // One entry per byte and one more for the end, where the END token lies. In `é a` the bytes 0,
    // 2 and 3 map to characters 0, 1 and 2, and the end to 3.
    characters.resize(text.size() + 1);
    uint32_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        characters[i] = count;
        if (!isContinuation(text[i])) ++count;
    }
    characters[text.size()] = count;
}

// Does not return, which callers rely on: phrase() and near() go on to use offsets that would be
// npos if this did not throw. Characters are numbered from 0.
void QueryParser::fail(const std::string& what, size_t offset) const {
    const uint32_t position = characterAt(std::min(offset, text.size()));
    throw QuerySyntaxError(what + " at character " + std::to_string(position), position);
}

bool QueryParser::isSpace(size_t i, size_t* length) const {
    char32_t cp = 0;
    const int n = Tokeniser::decode(text.substr(i), cp);
    // Bytes that do not decode advance by one and are no space, so a scan over a broken text still
    // ends.
    if (length != nullptr) *length = n > 0 ? static_cast<size_t>(n) : 1;
    return n > 0 && (UnicodeTable::flags(cp) & UnicodeTable::SPACE) != 0;
}

std::vector<std::string> QueryParser::words(std::string_view piece) const {
    const Tokeniser::Tokens found = Tokeniser::tokens(piece);
    std::vector<std::string> out;
    out.reserve(found.list.size());
    for (size_t i = 0; i < found.list.size(); ++i) out.emplace_back(found.word(i));
    return out;
}

// Reads from the opening quote and leaves `i` after the closing one, or after the digits of a `~`.
// A backslash has no effect here: the next quote ends the phrase.
QueryParser::Token QueryParser::phrase(size_t& i) {
    const size_t open = i;
    const size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) fail("unmatched quote", open);
    Token token{Token::Type::LEAF, open, {}};
    QueryNode& leaf = token.leaf;
    const std::string_view inside = text.substr(open + 1, close - open - 1);
    std::vector<bool> space(text.size(), false);
    for (size_t k = open + 1; k < close;) {
        size_t n = 1;
        space[k] = isSpace(k, &n);
        // Each byte of a multi-byte space is marked, as trimmed() goes back from the end byte by
        // byte.
        for (size_t j = 1; j < n && k + j < close; ++j) space[k + j] = space[k];
        k += n;
    }
    leaf.text = "\"" + trimmed(inside, space, open + 1) + "\"";
    leaf.words = words(inside);
    leaf.position = characterAt(open);
    leaf.kind = leaf.words.size() > 1 ? QueryNode::Kind::PHRASE : QueryNode::Kind::WORD;
    i = close + 1;
    if (i < text.size() && text[i] == '~') {
        size_t end = i + 1;
        uint64_t distance = 0;
        // Stopping once the limit is passed keeps a long row of digits from overflowing; the value
        // is refused just below.
        while (end < text.size() && text[end] >= '0' && text[end] <= '9' && distance <= MAX_NEAR)
            distance = distance * 10 + static_cast<uint64_t>(text[end++] - '0');
        if (end == i + 1) fail("~ after a phrase needs a whole number of words (\"a b\"~3)", i);
        if (distance > MAX_NEAR) fail("the distance of ~ is larger than " + std::to_string(MAX_NEAR), i);
        leaf.text += std::string(text.substr(i, end - i));
        // With fewer than two words there is nothing to be near: `"a"~3` stays a WORD, though its
        // distance was still checked.
        if (leaf.words.size() > 1) {
            leaf.kind = QueryNode::Kind::NEAR;
            leaf.distance = static_cast<uint32_t>(distance);
        }
        i = end;
    }
    return token;
}

QueryParser::Token QueryParser::near(size_t& i) {
    const size_t open = i;
    const size_t close = text.find(')', open + 5);
    if (close == std::string_view::npos) fail("NEAR( is not closed", open);
    const std::string_view inside = text.substr(open + 5, close - open - 5);
    if (inside.find_first_of("\"(") != std::string_view::npos)
        fail("NEAR( holds words only (NEAR(a b, 3))", open + 5 + inside.find_first_of("\"("));
    Token token{Token::Type::LEAF, open, {}};
    QueryNode& leaf = token.leaf;
    leaf.kind = QueryNode::Kind::NEAR;
    leaf.position = characterAt(open);
    leaf.text = std::string(text.substr(open, close + 1 - open));
    // Only the last comma introduces the distance: NEAR(a, b, 3) passes `a, b` to the tokeniser,
    // while NEAR(a, b) is refused because `b` is not a number.
    const size_t comma = inside.rfind(',');
    leaf.distance = DEFAULT_NEAR;
    std::string_view listed = inside;
    if (comma != std::string_view::npos) {
        listed = inside.substr(0, comma);
        const size_t at = open + 5 + comma + 1;
        size_t k = at;
        while (k < close && (text[k] == ' ' || text[k] == '\t')) ++k;
        const size_t digits = k;
        uint64_t distance = 0;
        while (k < close && text[k] >= '0' && text[k] <= '9' && distance <= MAX_NEAR)
            distance = distance * 10 + static_cast<uint64_t>(text[k++] - '0');
        while (k < close && (text[k] == ' ' || text[k] == '\t')) ++k;
        if (k == digits || k != close) fail("NEAR needs a whole number of words after its comma (NEAR(a b, 3))", at);
        if (distance > MAX_NEAR) fail("the distance of NEAR is larger than " + std::to_string(MAX_NEAR), at);
        leaf.distance = static_cast<uint32_t>(distance);
    }
    leaf.words = words(listed);
    if (leaf.words.size() < 2) fail("NEAR needs at least two words", open);
    i = close + 1;
    return token;
}

// Reads a term up to a space, a quote or a `)` it did not open. lex() deals with those first, so
// at least one character is consumed here and its loop advances.
QueryParser::Token QueryParser::bare(size_t& i) {
    const size_t start = i;
    std::string raw;
    bool escaped = false;
    bool star = false;  // the last character is a `*` not escaped
    int depth = 0;
    while (i < text.size()) {
        const char c = text[i];
        size_t n = 1;
        if (c == '\\' && i + 1 < text.size()) {
            size_t m = 1;
            // Called for the length only: the whole character after the backslash is taken as it
            // is, however many bytes it has. A backslash that ends the text is kept as an ordinary
            // character.
            isSpace(i + 1, &m);
            raw.append(text.substr(i + 1, m));
            escaped = true;
            star = false;
            i += 1 + m;
            continue;
        }
        if (c == '"' || isSpace(i, &n)) break;
        // Parentheses opened inside the term belong to it: in `(f(x))` the term is `f(x)` and the
        // last `)` closes the group.
        if (c == ')' && depth == 0) break;
        if (c == '(') ++depth;
        if (c == ')') --depth;
        star = c == '*';
        raw.append(text.substr(i, n));
        i += n;
    }
    // Operators are recognised in capitals only, and one escape anywhere makes an ordinary term of
    // them, as in `\AND`.
    if (!escaped && (raw == "AND" || raw == "OR" || raw == "NOT")) {
        return {raw == "AND" ? Token::Type::AND : raw == "OR" ? Token::Type::OR : Token::Type::NOT, start, {}};
    }
    Token token{Token::Type::LEAF, start, {}};
    QueryNode& leaf = token.leaf;
    leaf.text = raw;
    leaf.position = characterAt(start);
    if (star) {
        std::string prefix = raw;
        while (!prefix.empty() && prefix.back() == '*') prefix.pop_back();
        leaf.words = words(prefix);
        if (leaf.words.empty()) fail("a prefix needs at least one letter or digit before its *", start);
        if (leaf.words.size() > 1)
            fail("a prefix is one word, and '" + prefix + "' holds " + std::to_string(leaf.words.size()), start);
        leaf.kind = QueryNode::Kind::PREFIX;
        return token;
    }
    leaf.words = words(raw);
    leaf.kind = QueryNode::Kind::WORD;
    return token;
}

// A `-` negates only where a term begins and something follows it directly: `a -b` gives a MINUS,
// whereas in `e-mail` bare() has already consumed the hyphen, and `--a` is read as a term.
void QueryParser::lex() {
    size_t i = 0;
    while (true) {
        size_t n = 1;
        while (i < text.size() && isSpace(i, &n)) i += n;
        if (i >= text.size()) break;
        const char c = text[i];
        if (c == '(') {
            tokens.push_back({Token::Type::LPAREN, i, {}});
            ++i;
        } else if (c == ')') {
            tokens.push_back({Token::Type::RPAREN, i, {}});
            ++i;
        } else if (c == '"') {
            tokens.push_back(phrase(i));
        } else if (c == '-' && i + 1 < text.size() && text[i + 1] != '-' && text[i + 1] != ')' && !isSpace(i + 1)) {
            tokens.push_back({Token::Type::MINUS, i, {}});
            ++i;
        } else if (text.substr(i, 5) == "NEAR(") {
            tokens.push_back(near(i));
        } else {
            tokens.push_back(bare(i));
        }
    }
    // No rule steps over END, so the cursor stays inside `tokens`.
    tokens.push_back({Token::Type::END, text.size(), {}});
}

bool QueryParser::startsUnary() const {
    const Token::Type type = peek().type;
    return type == Token::Type::LEAF || type == Token::Type::LPAREN || type == Token::Type::NOT ||
           type == Token::Type::MINUS;
}

// Merges children of the same kind, so AND(AND(a, b), c) becomes AND(a, b, c). One level is
// enough, as such children were themselves built here. `items` must not be empty.
QueryNode QueryParser::joined(QueryNode::Kind kind, std::vector<QueryNode> items) {
    QueryNode node;
    node.kind = kind;
    node.position = items.front().position;
    for (QueryNode& item : items) {
        if (item.kind == kind) {
            for (QueryNode& child : item.children) node.children.push_back(std::move(child));
        } else {
            node.children.push_back(std::move(item));
        }
    }
    return node;
}

std::optional<QueryNode> QueryParser::parseUnary() {
    const Token token = peek();
    switch (token.type) {
        case Token::Type::NOT:
        case Token::Type::MINUS: {
            ++next;
            if (!startsUnary())
                fail(token.type == Token::Type::NOT ? "NOT has nothing to negate" : "- has nothing to negate",
                     token.offset);
            std::optional<QueryNode> child = parseUnary();
            if (!child) return std::nullopt;
            QueryNode node;
            node.kind = QueryNode::Kind::NOT;
            node.position = characterAt(token.offset);
            node.children.push_back(std::move(*child));
            return node;
        }
        case Token::Type::LPAREN: {
            ++next;
            std::optional<QueryNode> inner = parseOr();
            // An empty group comes back as nullopt, but its closing parenthesis is still required
            // and consumed.
            if (peek().type != Token::Type::RPAREN) fail("unmatched opening parenthesis", token.offset);
            ++next;
            return inner;
        }
        case Token::Type::LEAF:
            ++next;
            if (token.leaf.words.empty()) return std::nullopt;
            return token.leaf;
        default:
            fail("a term was expected", token.offset);
    }
}

// Reads terms written side by side, with no operator between them. They bind tighter than AND,
// which binds tighter than OR: `a OR b AND c` gives OR(a, AND(b, c)).
std::optional<QueryNode> QueryParser::parseSequence() {
    if (!startsUnary()) {
        const Token& token = peek();
        if (token.type == Token::Type::AND || token.type == Token::Type::OR)
            fail(std::string(token.type == Token::Type::AND ? "AND" : "OR") + " has nothing before it", token.offset);
        return std::nullopt;  // an empty group, or the end
    }
    std::vector<QueryNode> items;
    while (startsUnary())
        if (std::optional<QueryNode> item = parseUnary()) items.push_back(std::move(*item));
    if (items.empty()) return std::nullopt;
    if (items.size() == 1) return std::move(items[0]);
    if (match == Match::ALL) return joined(QueryNode::Kind::AND, std::move(items));
    // When one word is enough to match, the exclusions must still hold for every result, so they
    // are kept out of the OR: `a b -c` gives AND(OR(a, b), NOT(c)). Without a positive term the
    // AND holds exclusions alone, and check() decides whether something beside it can match.
    std::vector<QueryNode> positive, negative;
    for (QueryNode& item : items) (item.kind == QueryNode::Kind::NOT ? negative : positive).push_back(std::move(item));
    if (negative.empty()) return joined(QueryNode::Kind::OR, std::move(positive));
    std::vector<QueryNode> all;
    if (positive.size() == 1) all.push_back(std::move(positive[0]));
    if (positive.size() > 1) all.push_back(joined(QueryNode::Kind::OR, std::move(positive)));
    for (QueryNode& item : negative) all.push_back(std::move(item));
    return joined(QueryNode::Kind::AND, std::move(all));
}

std::optional<QueryNode> QueryParser::parseAnd() {
    std::vector<QueryNode> items;
    if (std::optional<QueryNode> first = parseSequence()) items.push_back(std::move(*first));
    while (peek().type == Token::Type::AND) {
        const size_t at = peek().offset;
        ++next;
        if (!startsUnary()) fail("AND has nothing after it", at);
        // An operand that holds no word is left out: `a AND ()` parses as `a`.
        if (std::optional<QueryNode> item = parseSequence()) items.push_back(std::move(*item));
    }
    if (items.empty()) return std::nullopt;
    if (items.size() == 1) return std::move(items[0]);
    return joined(QueryNode::Kind::AND, std::move(items));
}

std::optional<QueryNode> QueryParser::parseOr() {
    std::vector<QueryNode> items;
    if (std::optional<QueryNode> first = parseAnd()) items.push_back(std::move(*first));
    while (peek().type == Token::Type::OR) {
        const size_t at = peek().offset;
        ++next;
        if (!startsUnary()) fail("OR has nothing after it", at);
        if (std::optional<QueryNode> item = parseAnd()) items.push_back(std::move(*item));
    }
    if (items.empty()) return std::nullopt;
    if (items.size() == 1) return std::move(items[0]);
    return joined(QueryNode::Kind::OR, std::move(items));
}

// Tells whether the node can match something by itself, and throws where an exclusion has nothing
// to lean on. A NOT gives false and leaves the decision to its parent: `a -b` passes under its
// AND, `a OR -b` is refused.
bool QueryParser::check(const QueryNode& node) const {
    switch (node.kind) {
        case QueryNode::Kind::NOT:
            if (!check(node.children[0]))
                throw QuerySyntaxError("NOT at character " + std::to_string(node.position) +
                                           " excludes an exclusion: name the words to keep instead",
                                       node.position);
            return false;
        case QueryNode::Kind::AND: {
            bool positive = false;
            // check(child) comes first so that it runs on every child; with the operands swapped,
            // an error after the first positive child would go unseen.
            for (const QueryNode& child : node.children) positive = check(child) || positive;
            return positive;
        }
        case QueryNode::Kind::OR:
            for (const QueryNode& child : node.children)
                if (!check(child))
                    throw QuerySyntaxError("an alternative of OR only excludes (NOT or -) at character " +
                                               std::to_string(child.position) + ": give it a word to match",
                                           child.position);
            return true;
        default:
            return true;
    }
}

QueryNode QueryParser::parse(std::string_view text, Match match) {
    QueryParser parser(text, match);
    parser.lex();
    std::optional<QueryNode> root = parser.parseOr();
    const Token& rest = parser.peek();
    if (rest.type == Token::Type::RPAREN) parser.fail("unmatched closing parenthesis", rest.offset);
    if (rest.type != Token::Type::END) parser.fail("unexpected text", rest.offset);
    if (!root) {
        // No tree means that no term held a word: a text of spaces alone and one with signs such
        // as `()` get different messages.
        bool blank = true;
        for (size_t i = 0; i < text.size() && blank;) {
            size_t n = 1;
            blank = parser.isSpace(i, &n);
            i += n;
        }
        if (blank) throw QuerySyntaxError("no word to search", 0);
        size_t from = 0, to = text.size();
        while (from < to && (text[from] == ' ' || text[from] == '\t' || text[from] == '\n')) ++from;
        while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t' || text[to - 1] == '\n')) --to;
        throw QuerySyntaxError("no word in the search term '" + std::string(text.substr(from, to - from)) + "'", 0);
    }
    // A lone NOT, or an AND of exclusions, passes the inner checks and is refused only here, where
    // no parent can add a term to match.
    if (!parser.check(*root))
        throw QuerySyntaxError("the query only excludes (NOT or -) at character " + std::to_string(root->position) +
                                   ": give it a word to match",
                               root->position);
    return std::move(*root);
}

}  // namespace quorvel::tulmex
