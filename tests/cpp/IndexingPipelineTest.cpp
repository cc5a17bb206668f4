// The indexing pipeline end to end on generated corpora: a run that spills
// sorted runs and merges them writes the same files as one that keeps every
// posting in memory; an incremental run gives what a full run of the same
// corpus gives; progress reports and a call stopped by them; the outcomes of
// documents that cannot be indexed whole.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>
#include <sys/resource.h>

#include "TestSupport.h"
#include "core/FileException.h"
#include "documents/TulmLocalIndex.h"
#include "documents/TulmTermIndex.h"
#include "lexicon/TulmLexiconIndex.h"
#include "pipeline/DocumentLengths.h"
#include "pipeline/IndexingPipeline.h"
#include "pipeline/ProgressReport.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::readFileBytes;
using quorvel::tulmex::testkit::TempDir;
using quorvel::tulmex::testkit::writeFileBytes;

namespace {

using Task = IndexingPipeline::Task;
using Status = IndexingPipeline::Status;
using Id = TulmPadFile::Identification;

const char* const kExtensions[] = {".tulmlexiconindex", ".tulmretrolexicon", ".tulmtermindex", ".tulmlocalindex",
                                   ".doclengths"};

// Documents of Zipf-drawn words, some capitalised runs and collocations.
std::vector<std::string> corpus(size_t documents, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 3000; ++i) {
        std::string word;
        for (int n = 2 + i % 7; n > 0; --n) word.push_back(static_cast<char>('a' + random() % 26));
        vocabulary.push_back(word);
    }
    std::vector<double> weights;
    for (size_t i = 0; i < vocabulary.size(); ++i) weights.push_back(1.0 / double(i + 1));
    std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
    std::vector<std::string> out;
    for (size_t d = 0; d < documents; ++d) {
        std::string text;
        for (int w = 0; w < 150 + int(random() % 200); ++w) {
            std::string word = vocabulary[zipf(random)];
            if (random() % 9 == 0) word[0] = static_cast<char>(word[0] - 32);
            text += word;
            text += random() % 12 == 0 ? ".\n" : random() % 5 == 0 ? "\n" : " ";
        }
        out.push_back(text);
    }
    return out;
}

IndexingPipeline::Options options(const std::string& base, uint64_t budget, bool full) {
    IndexingPipeline::Options o;
    o.base = base;
    o.memoryBudget = budget;
    o.full = full;
    o.threads = 2;
    o.compounds = {{"ab", "cd"}};
    o.collocations = {{"the", "end"}};
    return o;
}

std::vector<Task> textTasks(const std::vector<std::string>& texts, uint32_t firstIdent, bool previous) {
    std::vector<Task> tasks;
    for (size_t i = 0; i < texts.size(); ++i)
        tasks.push_back(Task{texts[i], true, {firstIdent + static_cast<uint32_t>(i)}, previous, std::nullopt});
    return tasks;
}

// The bytes of a file with its lexicon time stamps zeroed: the trailer's
// last four bytes, and those of the document lengths header.
std::vector<uint8_t> timeless(const std::string& path) {
    std::vector<uint8_t> bytes = readFileBytes(path);
    const bool lengths = path.ends_with(".doclengths");
    const size_t at = lengths ? 6 : bytes.size() - 4;
    for (size_t i = at; i < at + 4 && i < bytes.size(); ++i) bytes[i] = 0;
    return bytes;
}

// Everything a reader sees, documents by identifier, terms by their words.
struct Content {
    std::map<std::string, std::vector<TulmTermIndex::TermCG>> terms;
    std::map<uint32_t, std::vector<std::pair<std::string, std::vector<TulmLocalIndex::Localisation>>>> documents;
    std::map<uint32_t, uint32_t> lengths;
    std::vector<uint32_t> specifics;
    uint64_t totalWords = 0, totalOccurrences = 0;
    bool operator==(const Content&) const = default;
};

Content read(const std::string& base, uint32_t maxDoc) {
    Content out;
    TulmLexiconIndex lexicon(base, false, true, 0, 0);
    const Id ident = lexicon.getIdentification();
    TulmTermIndex terms(base, false, ident, 2, 0);
    TulmLocalIndex local(base, false, ident, 0);
    auto name = [&](uint32_t id) {
        std::vector<std::string> words;
        lexicon.getComponents(id, words);
        std::string joined;
        for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
        return joined;
    };
    for (uint32_t t = 1; t <= ident.lexicon_words_nb; ++t) {
        std::vector<TulmTermIndex::TermCG> def;
        if (terms.getTermDef(t, def)) out.terms[name(t)] = def;
    }
    for (uint32_t d = 1; d <= maxDoc; ++d) {
        std::vector<TulmLocalIndex::Term> def;
        if (!local.getLocalIndex(d, def)) continue;
        for (const auto& record : def) out.documents[d].push_back({name(record.term), record.localisation});
    }
    const DocumentLengths lengths = DocumentLengths::read(base + ".doclengths");
    for (uint32_t d = 0; d <= maxDoc; ++d)
        if (auto n = lengths.length(d)) out.lengths[d] = *n;
    out.specifics = terms.getSpecificWords();
    out.totalWords = lengths.totalWords();
    out.totalOccurrences = lengths.totalOccurrences();
    EXPECT_EQ(lengths.identification, ident);
    return out;
}

IndexingPipeline::Summary runPipeline(const IndexingPipeline::Options& o, const std::vector<Task>& tasks,
                                      const std::vector<uint32_t>& removed = {}) {
    IndexingPipeline pipeline(o);
    pipeline.remove(removed);
    for (const auto& outcome : pipeline.index(tasks)) EXPECT_EQ(outcome.status, Status::INDEXED) << outcome.error;
    return pipeline.finish();
}

}  // namespace

TEST(IndexingPipelineTest, SpillAndMergeWritesTheSameFilesAsInMemory) {
    TempDir dir;
    const auto texts = corpus(400, 1);
    const auto inMemory = runPipeline(options(dir.path("memory"), 256 << 20, true), textTasks(texts, 1, false));
    const auto spilled = runPipeline(options(dir.path("spill"), 256 << 10, true), textTasks(texts, 1, false));
    EXPECT_EQ(inMemory.runs, 0u);
    EXPECT_GT(spilled.runs, 3u);
    EXPECT_GT(inMemory.termsWritten, 3000u);
    for (const char* ext : kExtensions)
        EXPECT_EQ(timeless(dir.path(std::string("memory") + ext)), timeless(dir.path(std::string("spill") + ext))) << ext;
    // The run files went with the pipeline.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(dir.path("x")).parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".tulm-runs-"), std::string::npos);
}

// The terms of a run are registered in one lexicon batch across the calls
// of index(): cutting the documents into calls changes no byte, and a
// pipeline closed before its term index still leaves the terms of its calls
// in the lexicon index and the retro lexicon.
TEST(IndexingPipelineTest, CallsShareOneLexiconBatch) {
    TempDir dir;
    const auto texts = corpus(300, 4);
    const auto tasks = textTasks(texts, 1, false);
    runPipeline(options(dir.path("one"), 256 << 20, true), tasks);
    {
        IndexingPipeline pipeline(options(dir.path("calls"), 256 << 20, true));
        for (size_t from = 0; from < tasks.size(); from += 7) {
            const std::vector<Task> call(tasks.begin() + from, tasks.begin() + std::min(tasks.size(), from + 7));
            for (const auto& outcome : pipeline.index(call)) EXPECT_EQ(outcome.status, Status::INDEXED);
        }
        pipeline.finish();
    }
    for (const char* ext : kExtensions)
        EXPECT_EQ(timeless(dir.path(std::string("one") + ext)), timeless(dir.path(std::string("calls") + ext))) << ext;

    const std::string base = dir.path("closed");
    {
        IndexingPipeline pipeline(options(base, 256 << 20, true));
        pipeline.index(std::vector<Task>(tasks.begin(), tasks.begin() + 100));
        pipeline.index(std::vector<Task>(tasks.begin() + 100, tasks.begin() + 200));
        pipeline.close();
    }
    TulmLexiconIndex lexicon(base, false, true, 0, 0);
    EXPECT_GT(lexicon.getIdentification().lexicon_words_nb, 1000u);
    for (uint32_t id = 1; id <= lexicon.getIdentification().lexicon_words_nb; ++id) {
        std::vector<std::string> words;
        ASSERT_TRUE(lexicon.getComponents(id, words)) << id;
        EXPECT_EQ(lexicon.getWordId(words), id);
    }
    EXPECT_NO_THROW(lexicon.analyseIndex());
}

// The lexicon's batch is written while the postings are sorted: when it
// cannot be (here the file size limit stops it), the start of the term index
// reports it, the pipeline refuses to go on, and the lexicon is left as its
// last write left it.
TEST(IndexingPipelineTest, ALexiconBatchThatCannotBeWrittenStopsTheTermIndex) {
    TempDir dir;
    const std::string base = dir.path("idx");
    const auto tasks = textTasks(corpus(60, 9), 1, false);
    const std::string lexiconPath = base + ".tulmlexiconindex";
    const int status = testkit::runInChild([&] {
        IndexingPipeline pipeline(options(base, 256 << 20, true));
        pipeline.index(tasks);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = std::filesystem::file_size(lexiconPath);  // nothing more can be appended
        setrlimit(RLIMIT_FSIZE, &limit);
        bool refused = false;
        try {
            pipeline.startTerms();
        } catch (const FileException&) {
            refused = true;
        }
        if (!refused) _exit(3);
        try {
            pipeline.writeTerms(10);
            _exit(4);
        } catch (const BadUseException&) {
        }
        pipeline.close();
        if (std::filesystem::exists(base + ".tulmtermindex")) _exit(5);
    });
    ASSERT_EQ(status, 0);
    TulmLexiconIndex lexicon(base, false, true, 0, 0);
    EXPECT_EQ(lexicon.getIdentification().lexicon_words_nb, 0u);
    EXPECT_NO_THROW(lexicon.analyseIndex());
}

// The caller hears of every document written (here at each one) and can
// stop a call: it returns after the document being written, and a later
// call indexes the rest into the same files as one call would.
TEST(IndexingPipelineTest, ProgressHearsOfEachDocumentAndStopsTheCall) {
    TempDir dir;
    const auto tasks = textTasks(corpus(40, 5), 1, false);
    runPipeline(options(dir.path("one"), 256 << 20, true), tasks);
    {
        IndexingPipeline pipeline(options(dir.path("stopped"), 256 << 20, true));
        std::vector<uint64_t> heard;
        ProgressReport stopAtThirteen(
            [&](uint64_t done) {
                heard.push_back(done);
                return heard.size() < 13;
            },
            std::chrono::milliseconds(0));
        EXPECT_EQ(pipeline.index(tasks, &stopAtThirteen).size(), 13u);
        EXPECT_EQ(heard, std::vector<uint64_t>(13, 1));
        uint64_t rest = 0;
        ProgressReport counting([&](uint64_t done) { rest += done; return true; });
        const auto outcomes = pipeline.index(std::vector<Task>(tasks.begin() + 13, tasks.end()), &counting);
        EXPECT_EQ(outcomes.size(), 27u);
        EXPECT_EQ(rest, 27u);
        pipeline.finish();
    }
    for (const char* ext : kExtensions)
        EXPECT_EQ(timeless(dir.path(std::string("one") + ext)), timeless(dir.path(std::string("stopped") + ext))) << ext;
}

TEST(IndexingPipelineTest, IncrementalRunGivesWhatAFullRunGives) {
    TempDir dir;
    auto texts = corpus(120, 2);
    const auto more = corpus(30, 3);
    // First run: documents 1..120; then 10 change, 20 leave, 30 arrive.
    runPipeline(options(dir.path("inc"), 256 << 20, true), textTasks(texts, 1, false));
    std::vector<Task> changes;
    for (uint32_t d = 1; d <= 10; ++d) {
        texts[d - 1] = more[d - 1] + " ab cd Zebra Crossing";
        changes.push_back(Task{texts[d - 1], true, {d}, true, std::nullopt});
    }
    std::vector<uint32_t> removed;
    for (uint32_t d = 101; d <= 120; ++d) removed.push_back(d);
    for (uint32_t i = 0; i < 30; ++i) changes.push_back(Task{more[i], true, {200 + i}, false, std::nullopt});
    const auto summary = runPipeline(options(dir.path("inc"), 256 << 10, false), changes, removed);
    EXPECT_EQ(summary.documentsErased, 20u);
    EXPECT_GT(summary.termsUnchanged + summary.termsWritten, 0u);

    std::vector<Task> fresh;
    for (uint32_t d = 1; d <= 100; ++d) fresh.push_back(Task{texts[d - 1], true, {d}, false, std::nullopt});
    for (uint32_t i = 0; i < 30; ++i) fresh.push_back(Task{more[i], true, {200 + i}, false, std::nullopt});
    runPipeline(options(dir.path("fresh"), 256 << 20, true), fresh);
    EXPECT_EQ(read(dir.path("inc"), 300), read(dir.path("fresh"), 300));
}

TEST(IndexingPipelineTest, OutcomesOfDocumentsThatCannotBeIndexedWhole) {
    TempDir dir;
    writeFileBytes(dir.path("binary"), {'a', 0, 'b'});
    writeFileBytes(dir.path("latin1"), {'c', 'a', 'f', 0xE9});
    const std::string big = "Alpha beta gamma\ndelta epsilon zeta eta\ntheta iota kappa";
    writeFileBytes(dir.path("big"), std::vector<uint8_t>(big.begin(), big.end()));
    auto o = options(dir.path("idx"), 256 << 20, true);
    o.partBytes = 20;  // the big file of 56 bytes has 3 parts, cut after its line breaks
    std::vector<Task> tasks = {
        {dir.path("binary"), false, {1}, false, std::nullopt},
        {dir.path("latin1"), false, {2}, false, std::nullopt},
        {dir.path("missing"), false, {3}, false, std::nullopt},
        {dir.path("big"), false, {4, 5}, false, std::nullopt},
    };
    IndexingPipeline pipeline(o);
    const auto outcomes = pipeline.index(tasks);
    EXPECT_EQ(outcomes[0].status, Status::BINARY);
    EXPECT_EQ(outcomes[1].status, Status::NOT_UTF8);
    EXPECT_EQ(outcomes[2].status, Status::UNREADABLE);
    EXPECT_FALSE(outcomes[2].error.empty());
    EXPECT_EQ(outcomes[3].status, Status::NEEDS_PARTS);
    EXPECT_EQ(outcomes[3].parts, 3u);
    tasks = {{dir.path("big"), false, {4, 5, 6, 7}, false, std::nullopt}};  // one identifier too many
    const auto again = pipeline.index(tasks);
    EXPECT_EQ(again[0].status, Status::INDEXED);
    EXPECT_EQ(again[0].parts, 3u);
    const uint64_t hash = again[0].hash;
    pipeline.finish();

    const Content content = read(dir.path("idx"), 10);
    // Parts are documents of their own, their places count from the start of the file.
    std::map<uint32_t, std::vector<std::string>> words;
    for (const auto& [doc, records] : content.documents)
        for (const auto& [term, places] : records)
            if (term.find(' ') == std::string::npos)
                for (const auto& place : places)
                    words[doc].push_back(term + "@" + std::to_string(place.position));
    EXPECT_EQ(words, (std::map<uint32_t, std::vector<std::string>>{
                         {4, {"alpha@0", "beta@6", "gamma@11"}},
                         {5, {"delta@17", "epsilon@23", "zeta@31", "eta@36"}},
                         {6, {"theta@40", "iota@46", "kappa@51"}}}));
    EXPECT_EQ(content.lengths, (std::map<uint32_t, uint32_t>{{4, 3}, {5, 4}, {6, 3}}));

    // The same bytes again: unchanged, nothing written.
    IndexingPipeline second(options(dir.path("idx"), 256 << 20, false));
    tasks = {{dir.path("big"), false, {4, 5, 6}, true, hash}};
    EXPECT_EQ(second.index(tasks)[0].status, Status::UNCHANGED);
    const auto summary = second.finish();
    EXPECT_EQ(summary.termsWritten + summary.termsErased, 0u);
    EXPECT_EQ(read(dir.path("idx"), 10), content);
}
