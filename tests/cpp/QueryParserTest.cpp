// The query language's parser: a table of queries and the trees they make in
// both matching modes, and a table of the texts it refuses with the
// character where.
#include <gtest/gtest.h>

#include <string>

#include "search/QueryParser.h"
#include "search/SearchQuery.h"

using namespace quorvel::tulmex;

namespace {

// One row of the table: the query text and the rendering expected from each of the two parses.
// Both trees are compared as strings, so a change in render() breaks rows just as a change in the
// parser does.
struct Parsed {
    const char* query;
    const char* all;
    const char* any;
};

class QueryParserTrees : public testing::TestWithParam<Parsed> {};

TEST_P(QueryParserTrees, RendersTheTreeOfEachMode) {
    const Parsed& c = GetParam();
    EXPECT_EQ(QueryParser::parse(c.query, QueryParser::Match::ALL).render(), c.all) << c.query;
    EXPECT_EQ(QueryParser::parse(c.query, QueryParser::Match::ANY).render(), c.any) << c.query;
}

// The rows pin where the modes part. In "exit OR status code" the implicit join binds tighter than
// OR, so ALL nests AND(status, code), while ANY has one operator and gives a single flat OR. A NOT
// stays under an AND even in ANY, which is why "a b NOT c" becomes AND(OR(a, b), NOT(c)).
INSTANTIATE_TEST_SUITE_P(
    Table, QueryParserTrees,
    testing::Values(Parsed{"exit status", "AND(exit, status)", "OR(exit, status)"},
                    Parsed{"exit OR status code", "OR(exit, AND(status, code))", "OR(exit, status, code)"},
                    Parsed{"\"see also\" -dog", "AND(\"see also\", NOT(dog))", "AND(\"see also\", NOT(dog))"},
                    Parsed{"a b NOT c", "AND(a, b, NOT(c))", "AND(OR(a, b), NOT(c))"},
                    Parsed{"NEAR(a b c, 4)", "NEAR(a b c, 4)", "NEAR(a b c, 4)"},
                    Parsed{"\"a b\"~0 x*", "AND(NEAR(a b, 0), x*)", "OR(NEAR(a b, 0), x*)"},
                    Parsed{"f(x) (y)", "AND(\"f x\", y)", "OR(\"f x\", y)"},
                    Parsed{"\\OR \\-x", "AND(or, x)", "OR(or, x)"}));

// The message is a fragment looked up inside what(); the position must match exactly and counts
// from 0, so the quote in a "b is at 2.
struct Refused {
    const char* query;
    const char* message;
    uint32_t position;
};

class QueryParserErrors : public testing::TestWithParam<Refused> {};

TEST_P(QueryParserErrors, SayWhatAndWhere) {
    const Refused& c = GetParam();
    try {
        QueryParser::parse(c.query);
        // FAIL() returns from the test and throws nothing, so the handler below cannot swallow it.
        FAIL() << c.query << " was accepted";
    } catch (const QuerySyntaxError& error) {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        EXPECT_EQ(error.position(), c.position) << c.query;
    }
}

// The position is mostly where the offending construct starts: an unclosed NEAR( reports 0, not
// the end of the text. For the bad distance in "NEAR(a b, three)" it is 9, the character right
// after the comma.
INSTANTIATE_TEST_SUITE_P(Table, QueryParserErrors,
                         testing::Values(Refused{"a \"b", "unmatched quote", 2},
                                         Refused{"a (b", "unmatched opening parenthesis", 2},
                                         Refused{"a b)", "unmatched closing parenthesis", 3},
                                         Refused{"a NOT", "NOT has nothing to negate", 2},
                                         Refused{"-a NOT b", "only excludes", 0},
                                         Refused{"a OR NOT b", "an alternative of OR only excludes", 5},
                                         Refused{"a *", "a prefix needs at least one letter", 2},
                                         Refused{"NEAR(a b, 3", "NEAR( is not closed", 0},
                                         Refused{"NEAR(a b, three)", "NEAR needs a whole number", 9}));

TEST(SearchQueryMatchTest, AMatchNamesItsClausesAndKeepsNotInsideAnAnd) {
    SearchQuery query;
    // Clauses are numbered in the order they are added: the term is 0, the phrase 1 and the NEAR
    // 2. Match::of takes these numbers, not term identifiers.
    query.addTerm(1);
    query.addPhrase({2, 3});
    query.addNear({4, 5}, 2);
    using Match = SearchQuery::Match;
    query.setMatch(Match{Match::Op::AND, 0, {Match::of(0), Match{Match::Op::NOT, 0, {Match::of(1)}}}});
    EXPECT_EQ(query.match().render(), "AND(0, NOT(1))");
    // Clause 2 is missing from the scored terms as well, because the match tree does not name it.
    EXPECT_EQ(query.scoredTerms(), (std::vector<uint32_t>{1}));  // the negated phrase is not scored
    EXPECT_FALSE(query.isConjunction());
    EXPECT_TRUE(query.clauses()[2].isNear());
    // Three trees are refused: a NOT at the root, a clause number beyond the three added, and an
    // AND whose only child is a NOT. None of them has a valid clause that a document must match.
    EXPECT_THROW(query.setMatch(Match{Match::Op::NOT, 0, {Match::of(0)}}), std::invalid_argument);
    EXPECT_THROW(query.setMatch(Match::of(7)), std::invalid_argument);
    EXPECT_THROW(query.setMatch(Match{Match::Op::AND, 0, {Match{Match::Op::NOT, 0, {Match::of(0)}}}}),
                 std::invalid_argument);
}

}  // namespace
