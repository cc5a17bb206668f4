// The system calls of each operation, counted (not timed) from the kernel's
// per-process counters of read and write calls (/proc/self/io): one read per
// record read and one write per record written, whatever the record's size,
// and scans that read many records in a few large reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "TestSupport.h"
#include "documents/TulmLocalIndex.h"
#include "documents/TulmTermIndex.h"
#include "lexicon/TulmLexicon.h"
#include "lexicon/TulmLexiconIndex.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::TempDir;

// The address sanitizer's runtime makes read and write calls of its own (to
// its internal pipe, while it allocates), which the per-process counters
// include: the counts are checked in the plain build.
#if defined(__SANITIZE_ADDRESS__)
#define TULM_COUNTS_OWN_CALLS_ONLY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TULM_COUNTS_OWN_CALLS_ONLY 0
#endif
#endif
#ifndef TULM_COUNTS_OWN_CALLS_ONLY
#define TULM_COUNTS_OWN_CALLS_ONLY 1
#endif

namespace {

using Id = TulmPadFile::Identification;
using TermCG = TulmTermIndex::TermCG;

struct Calls {
    long reads = 0;
    long writes = 0;
    bool operator==(const Calls&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Calls& c) {
    return out << "{reads " << c.reads << ", writes " << c.writes << "}";
}

// The process's read and write call counters, read with one open, one read
// and one close.
bool sample(Calls& out) {
    int fd = ::open("/proc/self/io", O_RDONLY);
    if (fd < 0) return false;
    char text[512] = {};
    ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return false;
    const char* r = std::strstr(text, "syscr:");
    const char* w = std::strstr(text, "syscw:");
    if (r == nullptr || w == nullptr) return false;
    out.reads = std::strtol(r + 6, nullptr, 10);
    out.writes = std::strtol(w + 6, nullptr, 10);
    return true;
}

class SyscallCountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TULM_COUNTS_OWN_CALLS_ONLY) GTEST_SKIP() << "the sanitizer runtime's own calls are counted too";
        Calls a, b;
        if (!sample(a) || !sample(b)) GTEST_SKIP() << "no /proc/self/io";
        overhead = {b.reads - a.reads, b.writes - a.writes};
    }

    // The read and write calls that `body` makes.
    template <class Body>
    Calls count(Body body) {
        Calls before, after;
        sample(before);
        body();
        sample(after);
        return {after.reads - before.reads - overhead.reads, after.writes - before.writes - overhead.writes};
    }

    TempDir dir;
    Calls overhead;
};

std::vector<TermCG> postings(uint32_t documents) {
    TermCG group(1, documents);
    for (uint32_t d = 0; d < documents; ++d) group.documents.emplace_back(3 * d + 1, 1 + d % 5);
    return {group};
}

TEST_F(SyscallCountTest, TermIndexRecords) {
    const Id id(1, 2);
    TulmTermIndex index(dir.path("terms"), true, id, 2, 64);
    index.setTermDef(0, postings(10), id, {7, 8});
    std::vector<TermCG> def;
    // Entry, then definition.
    EXPECT_EQ(count([&] { index.getTermDef(0, def); }), (Calls{2, 0}));
    // Entry only.
    EXPECT_EQ(count([&] { index.getTermDef(5, def); }), (Calls{1, 0}));
    // A new term: its entry, in the block this writer made with the file, is
    // known to be empty; definition and trailer in one write at the end of
    // the file, then the entry.
    EXPECT_EQ(count([&] { index.setTermDef(1, postings(10), id, {7, 8}); }), (Calls{0, 2}));
    // Rewritten in place right after: the entry is known, nothing is read;
    // the definition, then the trailer.
    EXPECT_EQ(count([&] { index.setTermDef(1, postings(9), id, {7, 8}); }), (Calls{0, 2}));
    // A definition of about 100 KiB goes in one write too, after the new
    // trailer beyond it (a kill in the long write leaves the file ending in
    // a trailer), then the entry.
    EXPECT_EQ(count([&] { index.setTermDef(2, postings(40000), id, {7, 8}); }), (Calls{0, 3}));
    EXPECT_EQ(count([&] { index.getTermDef(2, def); }), (Calls{2, 0}));
    EXPECT_EQ(def, postings(40000));
    // A new block of entries and its trailer: one write, then the link. The
    // block keeps the specifics (read); the trailer a failure would put back
    // is the writer's own, read from nothing; the new entry is known to be
    // empty.
    EXPECT_EQ(count([&] { index.setTermDef(64, postings(3), id, {7, 8}); }), (Calls{1, 4}));
}

// A batch of consecutive new terms: the definitions and the trailer go out
// together (the trailer first, as the whole is past a page), then the
// entries a page at a time. Nothing is read: the entries are those of the
// block the writer made with the file.
TEST_F(SyscallCountTest, TermIndexBatchOfNewTerms) {
    const Id id(1, 2);
    TulmTermIndex index(dir.path("terms"), true, id, 2, 4096);
    std::vector<TulmTermIndex::TermDefinition> batch;
    for (uint32_t term = 1; term <= 1000; ++term) batch.push_back({term, postings(3)});
    // 1000 entries of 8 bytes: two pages of 512 entries.
    EXPECT_EQ(count([&] { index.setTermDefs(batch, id, {7, 8}); }), (Calls{0, 4}));
    std::vector<TermCG> def;
    EXPECT_TRUE(index.getTermDef(1000, def));
    EXPECT_EQ(def, postings(3));
}

// New words of many keys in a batch: each key's entry and definition read
// once, and a few writes for the whole batch in each file, where one at a
// time takes several per word.
TEST_F(SyscallCountTest, LexiconIndexBatchOfNewWords) {
    TulmLexiconIndex single(dir.path("single"), true, true, 512, 4096);
    TulmLexiconIndex batched(dir.path("batched"), true, true, 512, 4096);
    std::vector<std::vector<std::string>> words;
    for (int i = 0; i < 300; ++i) words.push_back({"w" + std::to_string(i)});
    const Calls one = count([&] { for (const auto& w : words) single.addWord(w); });
    const Calls all = count([&] { batched.addWords(words); });
    EXPECT_GE(one.writes, 4 * 300);
    EXPECT_LE(all.writes, 20);
    EXPECT_LE(all.reads, 2 * 300 + 5);
}

// A lookup reads the key's entry and definition once; an addition reuses
// them (nothing is read twice) and writes each record once.
TEST_F(SyscallCountTest, LexiconIndexRecords) {
    TulmLexiconIndex index(dir.path("lexicon"), true, true, 1, 64);
    index.addWord({"a"});
    EXPECT_EQ(count([&] { index.getWordId({"a"}); }), (Calls{2, 0}));
    std::vector<std::string> words;
    // Retro entry, then the word's bytes.
    EXPECT_EQ(count([&] { index.getComponents(1, words); }), (Calls{2, 0}));
    // One key for every word: the definition grows and moves to the end of
    // the file (definition and trailer, entry), then the retro lexicon (word
    // and trailer, entry, and the trailer with the new identification).
    EXPECT_EQ(count([&] { index.addWord({"b"}); }), (Calls{2, 5}));
    // The compound (a, b): a is looked up, then b's definition is read once
    // and rewritten.
    EXPECT_EQ(count([&] { index.addWord({"a", "b"}); }), (Calls{4, 4}));
    EXPECT_EQ(count([&] { index.addWord({"a", "b"}); }), (Calls{4, 0}));
}

TEST_F(SyscallCountTest, LocalIndexOpeningReadsInBulk) {
    const Id id(1, 2);
    const std::string base = dir.path("docs");
    {
        TulmLocalIndex w(base, true, id, 4096);
        std::vector<TulmLocalIndex::Term> doc;
        for (uint32_t t = 0; t < 20; ++t) doc.emplace_back(t + 1, 0).localisation.emplace_back(t, 3);
        for (uint32_t ext = 1; ext <= 3000; ++ext) w.setLocalDef(ext * 2, doc, id);
    }
    const Calls opening = count([&] { TulmLocalIndex reader(base, false, id, 0); });
    // Header, block header, trailer checks, the specifics, one read of the
    // entries and a few of the heads: far below one per document.
    EXPECT_LT(opening.reads, 40);
    EXPECT_EQ(opening.writes, 0);
}

// Opening beside a companion that matches reads as much for 6,000 documents
// as for 1,500: the header, the block chain, the trailer, and the heads of
// the few documents it checks; no other entry or head.
TEST_F(SyscallCountTest, LocalIndexOpeningWithItsCompanionReadsNoDocument) {
    const Id id(1, 2);
    std::vector<TulmLocalIndex::Term> doc;
    for (uint32_t t = 0; t < 20; ++t) doc.emplace_back(t + 1, 0).localisation.emplace_back(t, 3);
    Calls openings[2];
    for (uint32_t documents : {1500u, 6000u}) {
        const std::string base = dir.path("docs" + std::to_string(documents));
        {
            TulmLocalIndex w(base, true, id, 8192);
            for (uint32_t ext = 1; ext <= documents; ++ext) w.setLocalDef(ext * 2, doc, id);
        }
        openings[documents > 1500] = count([&] { TulmLocalIndex reader(base, false, id, 0); });
        EXPECT_TRUE(TulmLocalIndex(base, false, id, 0).analyseCompanion().in_use);
    }
    EXPECT_EQ(openings[0], openings[1]);
    EXPECT_LT(openings[1].reads, 40);
    EXPECT_EQ(openings[1].writes, 0);
}

TEST_F(SyscallCountTest, InMemoryLexiconAppendsAndScans) {
    const std::string name = dir.path("words.lex");
    {
        TulmLexicon writer(name, true);
        for (uint32_t i = 0; i < 20000; ++i) writer.addWord({"word" + std::to_string(i)});
        // One record with its trailer: one write, nothing read.
        EXPECT_EQ(count([&] { writer.addWord({"one", "more"}); }), (Calls{0, 3}));
    }
    // About 290 KB of records, read in 64 KiB chunks, then the trailer.
    const Calls opening = count([&] { TulmLexicon reader(name, false); });
    EXPECT_LE(opening.reads, 8);
    EXPECT_EQ(opening.writes, 0);
}

}  // namespace
