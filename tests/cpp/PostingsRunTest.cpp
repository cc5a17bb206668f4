// The postings on their way to the term index: the buffer's counting sort,
// run files written and read back (terms longer than one record, empty
// runs, damaged runs) and the k-way merge of several sources.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "TestSupport.h"
#include "pipeline/PostingsBuffer.h"
#include "pipeline/PostingsRun.h"
#include "pipeline/RunMerger.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::messageOf;
using quorvel::tulmex::testkit::readFileBytes;
using quorvel::tulmex::testkit::TempDir;
using quorvel::tulmex::testkit::writeFileBytes;

namespace {

using DocPosting = TermPostingsSource::DocPosting;
using Expected = std::map<uint32_t, std::vector<DocPosting>>;

// Reads a source to its end into a map. Pass `sortEach` when the order of postings within a term
// is not part of what is tested; with false, a wrong order makes the comparison fail.
Expected drain(TermPostingsSource& source, bool sortEach) {
    Expected out;
    TermPostingsSource::TermPostings term;
    // Starting from 0 means that a term numbered 0 would fail the check; the terms used here begin
    // at 5.
    uint32_t previous = 0;
    while (source.next(term)) {
        EXPECT_GT(term.term, previous);  // increasing, each term once
        previous = term.term;
        if (sortEach) std::sort(term.postings.begin(), term.postings.end());
        // This assigns and does not append, so a term given twice would lose its first postings;
        // the increasing check above reports that case.
        out[term.term] = term.postings;
    }
    return out;
}

}  // namespace

TEST(PostingsRunTest, BufferRunFileAndMergeGiveEveryPostingOnce) {
    TempDir dir;
    std::mt19937 random(7);
    Expected expected;
    std::vector<std::unique_ptr<TermPostingsSource>> sources;
    PostingsBuffer last(1 << 20);
    // Three runs over overlapping terms and documents, the last left in memory;
    // term 5 has more postings than one record holds.
    for (uint32_t run = 0; run < 3; ++run) {
        PostingsBuffer buffer(1 << 20);
        PostingsBuffer& target = run == 2 ? last : buffer;
        // Run r adds documents r * 100000 + 1 to (r + 1) * 100000, once each, so the three runs
        // give 300000 postings and no document has two.
        for (uint32_t doc = 1 + run * 100000; doc <= 100000 + run * 100000; ++doc) {
            // Every third document goes to term 5, about 33333 a run and 100000 in all; the others
            // scatter over terms 6 to 405, which the runs share.
            const uint32_t term = doc % 3 == 0 ? 5 : 6 + random() % 400;
            const uint8_t cg = 1 + random() % 3;
            const uint32_t frequency = 1 + random() % 1000;
            target.add(term, doc, cg, frequency);
            expected[term].push_back({doc, cg, frequency});
        }
        if (run < 2) {
            PostingsBuffer::Sorted sorted = buffer.takeSorted();
            EXPECT_TRUE(buffer.empty());
            const std::string path = dir.path("run" + std::to_string(run));
            PostingsRun::write(path, sorted);
            sources.push_back(std::make_unique<PostingsRun::Reader>(path));
        }
    }
    // The merger sees files and memory through the same interface, so the last run joins without
    // being written.
    sources.push_back(std::make_unique<PostingsBuffer::Sorted>(last.takeSorted()));
    for (auto& [term, postings] : expected) std::sort(postings.begin(), postings.end());
    RunMerger merger(std::move(sources));
    // Unsorted on purpose: the merger itself must give each term's postings in the order of the
    // sorted expectation.
    EXPECT_EQ(drain(merger, false), expected);
}

TEST(PostingsRunTest, EmptyAndDamagedRuns) {
    TempDir dir;
    PostingsBuffer empty(1024);
    PostingsBuffer::Sorted nothing = empty.takeSorted();
    // An empty run still leaves a file that a reader can open, and its first next() reports the
    // end.
    EXPECT_EQ(PostingsRun::write(dir.path("empty"), nothing), 0u);
    PostingsRun::Reader reader(dir.path("empty"));
    TermPostingsSource::TermPostings term;
    EXPECT_FALSE(reader.next(term));

    PostingsBuffer buffer(1024);
    buffer.add(3, 9, 1, 2);
    PostingsBuffer::Sorted sorted = buffer.takeSorted();
    PostingsRun::write(dir.path("one"), sorted);
    auto bytes = readFileBytes(dir.path("one"));
    bytes.resize(bytes.size() - 1);  // the block is cut short
    writeFileBytes(dir.path("cut"), bytes);
    // Opening and reading share one lambda, so the test accepts the error from whichever of them
    // notices the missing byte.
    EXPECT_NE(messageOf([&] {
                  PostingsRun::Reader cut(dir.path("cut"));
                  cut.next(term);
              }),
              "(no exception)");
    EXPECT_NE(messageOf([&] { PostingsRun::Reader missing(dir.path("missing")); }), "(no exception)");
    // One above the limit must throw; storing a shortened frequency would corrupt the count
    // silently.
    EXPECT_NE(messageOf([&] { buffer.add(1, 1, 1, PostingsBuffer::MAX_FREQUENCY + 1); }), "(no exception)");
}
