// The integrity walk of an index set (documents/IndexSetWalk.h): a set the
// pipeline wrote walks clean with the figures of its files; damage that
// still decodes (a posting's frequency, a retro record, a document length,
// a place) is each reported, naming what it found.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "documents/IndexSetWalk.h"
#include "documents/TulmLocalIndex.h"
#include "documents/TulmTermIndex.h"
#include "lexicon/TulmLexiconIndex.h"
#include "lexicon/TulmRetrolexicon.h"
#include "pipeline/DocumentLengths.h"
#include "pipeline/IndexingPipeline.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::TempDir;

namespace {

using Id = TulmPadFile::Identification;

// Three documents with a compound ("exit status") and capitalised words.
std::string build(TempDir& dir) {
    // A path prefix rather than a file: each index class opens its own file from it, and the
    // lengths file is this prefix plus DocumentLengths::EXTENSION.
    const std::string base = dir.path("set");
    IndexingPipeline::Options o;
    o.base = base;
    o.full = true;
    o.threads = 1;
    // Has the pair indexed as a term of its own; the test of damaged places needs it in document
    // 1.
    o.compounds = {{"exit", "status"}};
    IndexingPipeline pipeline(o);
    const std::vector<std::string> texts = {"The exit status of a command. See also the exit status.\n",
                                            "A river of golden light. River Stone.\n",
                                            "Silver river, golden stone; exit now.\n"};
    std::vector<IndexingPipeline::Task> tasks;
    // Identifiers start at 1, so the texts become documents 1, 2 and 3, the list the clean walk
    // expects.
    for (uint32_t i = 0; i < texts.size(); ++i) tasks.push_back({texts[i], true, {i + 1}, false, std::nullopt});
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns a string.
    for (const auto& outcome : pipeline.index(tasks)) EXPECT_EQ(outcome.status, IndexingPipeline::Status::INDEXED);
    pipeline.finish();
    return base;
}

IndexSetWalk::Report walk(const std::string& base) {
    return IndexSetWalk::walk(base, base + DocumentLengths::EXTENSION, 2);
}

// Looks for a part of any problem, so a test still holds when one damage is reported from several
// sides.
bool mentions(const IndexSetWalk::Report& report, const std::string& text) {
    return std::any_of(report.problems.begin(), report.problems.end(),
                       [&](const std::string& p) { return p.find(text) != std::string::npos; });
}

// The damaging tests write this identification back with their altered record, so the content is
// what changes and not the identification.
Id identificationOf(const std::string& base) { return TulmLexiconIndex(base, false, false, 0, 0).getIdentification(); }

}  // namespace

TEST(IndexSetWalkTest, ASetThePipelineWroteWalksClean) {
    TempDir dir;
    const std::string base = build(dir);
    const auto report = walk(base);
    // The message is built only when the check fails, so front() is never called on an empty list.
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    EXPECT_EQ(report.document_idents, (std::vector<uint32_t>{1, 2, 3}));
    const DocumentLengths lengths = DocumentLengths::read(base + DocumentLengths::EXTENSION);
    EXPECT_EQ(report.simple_occurrences, lengths.totalWords());
    EXPECT_EQ(report.occurrences, lengths.totalOccurrences());
    // A loose floor: the three texts hold fourteen distinct words when case is ignored.
    EXPECT_GT(report.terms, 10u);
    EXPECT_GE(report.words, report.terms);
}

TEST(IndexSetWalkTest, AFrequencyOfTheTermIndexThatStillDecodesIsReported) {
    TempDir dir;
    const std::string base = build(dir);
    const Id ident = identificationOf(base);
    const uint32_t river = TulmLexiconIndex(base, false, false, 0, 0).getWordId(std::vector<std::string>{"river"});
    {
        // The block closes the writer before the walk opens the same files.
        TulmTermIndex terms(base, true, ident, 2, 4096);
        std::vector<TulmTermIndex::TermCG> groups;
        ASSERT_TRUE(terms.getTermDef(river, groups));
        // The document's figure and the group's go up together, so the mismatch has to be found
        // against other files of the set.
        groups[0].documents[0].frequency += 1;
        groups[0].frequency += 1;
        terms.setTermDef(river, groups, ident, terms.getSpecificWords());
    }
    const auto report = walk(base);
    EXPECT_TRUE(mentions(report, "the documents of term " + std::to_string(river) + " (river) are not those"));
    // The same damage seen from the document's side, where the line above sees it from the term's.
    EXPECT_TRUE(mentions(report, "its terms are not those the term index lists it under"));
}

TEST(IndexSetWalkTest, ARetroRecordOfAnotherWordIsReported) {
    TempDir dir;
    const std::string base = build(dir);
    const Id ident = identificationOf(base);
    const uint32_t stone = TulmLexiconIndex(base, false, false, 0, 0).getWordId(std::vector<std::string>{"stone"});
    // The temporary writer is gone at the end of this statement, before the walk starts. The
    // record holds a real word of the set, only under the wrong identifier.
    TulmRetrolexicon(base, true, ident, 4096).addRetroWords({{stone, "river"}}, ident);
    EXPECT_TRUE(mentions(walk(base), "the record of " + std::to_string(stone) + " (stone) is not what the lexicon"));
}

TEST(IndexSetWalkTest, APlaceLongerThanItsWordAndACompoundThatSpansNothingAreReported) {
    TempDir dir;
    const std::string base = build(dir);
    const Id ident = identificationOf(base);
    {
        TulmLocalIndex local(base, true, ident, 1024);
        std::vector<TulmLocalIndex::Term> terms;
        ASSERT_TRUE(local.getLocalIndex(1, terms));
        // The compound's last place ("exit status", 11 characters) made
        // longer, and the last place of a word of three letters or more.
        bool word = false;
        for (auto& term : terms) {
            // A reference, so the new lengths land in the list that setLocalDef stores below.
            auto& last = term.localisation.back();
            // No single word of document 1 reaches 11 characters ("command" has 7), so only the
            // compound matches; its place grows from 11 to 14.
            if (last.length >= 11) {
                last.length += 3;
            } else if (!word && last.length >= 3) {
                // One word only, shortened by one; starting from three or more, the length stays
                // at least 2.
                last.length -= 1;
                word = true;
            }
        }
        local.setLocalDef(1, terms, ident);
    }
    const auto report = walk(base);
    EXPECT_TRUE(mentions(report, "document 1: an occurrence of"));
    EXPECT_TRUE(mentions(report, "does not span occurrences of its words"));
}

TEST(IndexSetWalkTest, AMissingFileStopsOnlyTheWalksThatNeedIt) {
    TempDir dir;
    const std::string base = build(dir);
    std::remove((base + DocumentLengths::EXTENSION).c_str());
    const auto report = walk(base);
    // Fatal on a mismatch, since the lines below index the first problem.
    ASSERT_EQ(report.problems.size(), 1u) << report.problems.front();
    EXPECT_NE(report.problems[0].find("set.doclengths does not read"), std::string::npos) << report.problems[0];
    EXPECT_EQ(report.areas[0], "lengths");
    // Still counted with the lengths file gone, which shows that the other walks ran.
    EXPECT_EQ(report.documents, 3u);
}
