// The analyser: compound words of the user's list, collocations and
// capitalised runs, with the adjacency each rule asks for, and the grouping
// of occurrences for the local index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/DocumentAnalyser.h"

using namespace quorvel::tulmex;

namespace {

using Words = std::vector<std::string>;

std::vector<std::string> compounds(const DocumentAnalyser& analyser, const std::string& text) {
    const Tokeniser::Tokens tokens = Tokeniser::tokens(text);
    std::vector<std::string> out;
    for (const auto& o : analyser.occurrences(tokens)) {
        if (o.count < 2) continue;
        std::string words;
        for (uint32_t i = o.first; i < o.first + o.count; ++i) words += (i > o.first ? " " : "") + std::string(tokens.word(i));
        out.push_back(words);
    }
    return out;
}

}  // namespace

TEST(DocumentAnalyserTest, CompoundRules) {
    const DocumentAnalyser analyser({{"list", "comprehension"}, {"new", "york", "city"}, {"single"}},
                                    {{"regular", "expression"}, {"new", "york"}});
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"The Python Software Foundation", {"python software foundation"}},
        {"Ada  Lovelace\tWrote", {"ada lovelace wrote"}},
        {"DESCRIPTION\n       The ls", {}},  // a heading never joins the next line
        {"New\nYork", {"new york"}},             // a collocation may take one line break
        {"New\n\nYork", {}},
        {"new-york", {}},
        {"Mr. Smith", {}},
        {"Big Red Cars Drive Every Fast Gear", {}},  // a run longer than six words
        {"Alpha " + std::string(250, 'B') + " Gamma", {}},  // longer than 255 characters
        {"a list comprehension", {"list comprehension"}},
        {"a list, comprehension", {}},
        {"in New York City today", {"new york", "new york city"}},  // the longest of the list, the collocation, the run
        {"a regular\nexpression", {"regular expression"}},
        {"single word", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(compounds(analyser, text), expected) << text;
}

TEST(DocumentAnalyserTest, GroupsOccurrencesByTermAndCategoryInFirstOccurrenceOrder) {
    const DocumentAnalyser analyser({}, {});
    const auto text = analyser.analyse("the Cat saw the cat 7 the end", 10);
    Words terms;
    for (size_t t = 0; t < text.termCount(); ++t) terms.emplace_back(text.term(t));
    EXPECT_EQ(terms, (Words{"the", "cat", "saw", "7", "end"}));
    ASSERT_EQ(text.groups.size(), 6u);
    EXPECT_EQ(text.groups[0].term, 0u);
    const auto places = text.placesOf(text.groups[0]);
    EXPECT_EQ(std::vector(places.begin(), places.end()),
              (std::vector<TulmLocalIndex::Localisation>{{10, 3}, {22, 3}, {32, 3}}));
    EXPECT_EQ(text.places.size(), 8u);
    EXPECT_EQ(text.groups[1].term, 1u);  // Cat, capitalised
    EXPECT_EQ(text.groups[1].cg, Tokeniser::CG_CAPITALISED);
    EXPECT_EQ(text.groups[3].term, 1u);  // cat, a word
    EXPECT_EQ(text.groups[3].cg, Tokeniser::CG_WORD);
    EXPECT_EQ(text.words, 8u);
    EXPECT_EQ(text.occurrences, 8u);
}
