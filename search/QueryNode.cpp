/*
 * Turns a query tree into one line of text that shows its structure, calling itself on the
 * children of AND, OR and NOT.
 */
#include "search/QueryNode.h"

namespace quorvel::tulmex {

namespace {

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

}  // namespace

std::string QueryNode::render() const {
    switch (kind) {
        case Kind::WORD:
            // A WORD cut into several words is quoted like a phrase, since its words must follow
            // each other too.
            return words.size() == 1 ? words[0] : "\"" + joined(words) + "\"";
        case Kind::PHRASE:
            return "\"" + joined(words) + "\"";
        case Kind::NEAR:
            return "NEAR(" + joined(words) + ", " + std::to_string(distance) + ")";
        case Kind::PREFIX:
            return joined(words) + "*";
        case Kind::AND:
        case Kind::OR:
        case Kind::NOT: {
            std::string out = kind == Kind::AND ? "AND(" : kind == Kind::OR ? "OR(" : "NOT(";
            for (size_t i = 0; i < children.size(); ++i) {
                if (i > 0) out += ", ";
                out += children[i].render();
            }
            return out + ")";
        }
    }
    // Reached only by a value outside the enumeration, as each kind returns above.
    return "";
}

}  // namespace quorvel::tulmex
