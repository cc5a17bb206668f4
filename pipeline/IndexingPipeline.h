// The indexing pipeline: documents in, index files out, in bounded memory.
//
// Tokenising threads (one per processor, at a lower priority than the
// writer) read each document (a file, or a text the caller decoded), check it (binary, UTF-8, unchanged since its last run by its
// content hash), cut it into parts and analyse each part (DocumentAnalyser)
// with no lock held. The calling thread is the one writer of every file: in
// the order the documents were given, it registers each part's new terms in
// the lexicon index (through a cache of known terms), reads the part's old
// local-index definition when the document may have one (the terms it had
// may lose the document), writes its new definition, and adds its postings
// to the postings buffer, spilled as a sorted run into a temporary folder
// whenever it is full. Documents that left the corpus are erased the same
// way. The definitions of a call are held in a batch of the local index and
// written together (TulmLocalIndex::beginBatch), as it fills and at the end
// of the call. Short texts (one part) go between the threads in chunks: a
// tokenising thread takes several at once and hands them on in one lock,
// and the writer takes the finished ones at once.
//
// Then the term index: the runs and what the buffer holds are merged term by
// term, and every term that gained or lost a document gets its definition
// written once: its old definition without the documents indexed or erased
// in this run, plus their new postings (in a full run, the new postings
// alone, for every term the lexicon knows). A definition that comes out the
// same is not written again. Last, the document lengths file and the
// trailers.
//
// Memory: the budget is shared between the postings buffer (a sixth of it;
// sorting takes two thirds as much again), the cache of known terms (a
// twelfth), the parts being analysed or waiting for the writer (an eighth)
// and the lexicon's batch of new words (a tenth, at least
// TulmLexiconIndex::BATCH_BYTES); the rest is left to the caller's process.
// Peak use does not grow with the corpus.
//
// Each document has as many identifiers as parts (DocumentSource); a
// document that needs more than it was given is left for the caller to give
// it more (NEEDS_PARTS). Identifiers beyond the parts needed are erased.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "documents/TulmTermIndex.h"
#include "pipeline/DocumentAnalyser.h"
#include "pipeline/DocumentLengths.h"
#include "pipeline/PostingsBuffer.h"
#include "pipeline/ProgressReport.h"
#include "pipeline/RunMerger.h"
#include "pipeline/TermCache.h"
#include "storage/TulmPadFile.h"

namespace quorvel::tulmex {

class DocumentSource;
class TempFolder;
class TulmLexiconIndex;
class TulmLocalIndex;

class IndexingPipeline {
public:
    static constexpr uint64_t DEFAULT_BUDGET = 256ull << 20;
    static constexpr uint32_t DEFAULT_PART_BYTES = 4u << 20;
    static constexpr uint32_t MAX_PART_BYTES = 8u << 20;

    using Identification = TulmPadFile::Identification;

    struct Options {
        std::string base;        // the index files: base + their extensions
        std::string tempParent;  // where the folder of run files is made
        uint64_t memoryBudget = DEFAULT_BUDGET;
        unsigned threads = 0;    // tokenising threads; 0: one per processor
        uint32_t partBytes = DEFAULT_PART_BYTES;
        // A full run rewrites every term from the new postings alone; an
        // incremental one keeps the postings of the documents it does not see.
        bool full = true;
        std::vector<std::vector<std::string>> compounds;
        std::vector<std::vector<std::string>> collocations;
        uint32_t lexiconKeys = 16384;   // hash keys of a new lexicon index
        uint32_t retroBlock = 4096;
        uint32_t termBlockMin = 4096;
        uint32_t localBlock = 1024;
        uint32_t specificsNumber = 2;   // [documents, occurrences]
        // False: the documents' old local definitions are not read; what they
        // held is given by forget() instead (a commit done again after its
        // first attempt was cut short, when the old definitions may be gone).
        bool readPrevious = true;
    };

    // What the committed definitions of some documents hold: the terms they
    // name (ascending, each once) and their occurrences. A commit records it
    // before it writes, so that a commit done again can forget() it.
    struct Previous {
        std::vector<uint32_t> terms;
        uint64_t occurrences = 0;
    };

    enum class Status { INDEXED, UNCHANGED, BINARY, NOT_UTF8, UNREADABLE, TOO_LARGE, NEEDS_PARTS };

    // A document to index. `previous`: its identifiers may hold definitions
    // from an earlier run. `previousHash`: the content hash of that run; a
    // file whose bytes still have it is UNCHANGED and left alone.
    struct Task {
        std::string path;  // a file; or, with isText, the text itself (UTF-8)
        bool isText = false;
        std::vector<uint32_t> idents;
        bool previous = false;
        std::optional<uint64_t> previousHash;
    };

    struct Outcome {
        Status status = Status::INDEXED;
        uint64_t hash = 0;
        uint64_t size = 0;
        uint32_t parts = 0;    // parts indexed, or needed (NEEDS_PARTS)
        uint64_t words = 0;
        uint64_t occurrences = 0;
        std::string error;     // UNREADABLE; or a part that could not be indexed
    };

    struct Summary {
        uint32_t documents = 0;
        uint64_t words = 0;
        uint64_t occurrences = 0;
        uint32_t newTerms = 0;
        uint64_t termsWritten = 0;
        uint64_t termsCreated = 0;
        uint64_t termsErased = 0;
        uint64_t termsUnchanged = 0;
        uint32_t documentsErased = 0;
        uint32_t runs = 0;
        uint64_t runBytes = 0;
        Identification identification;
    };

    explicit IndexingPipeline(Options options);
    ~IndexingPipeline();
    IndexingPipeline(const IndexingPipeline&) = delete;
    IndexingPipeline& operator=(const IndexingPipeline&) = delete;

    // Indexes the documents, in order; one outcome per task. `progress`
    // hears of the documents written; when it asks to stop, the call ends
    // after the document being written and returns the outcomes of the
    // documents written so far (the others are left as they were).
    std::vector<Outcome> index(const std::vector<Task>& tasks, ProgressReport* progress = nullptr);
    // Erases the documents; returns how many had a definition.
    uint32_t remove(const std::vector<uint32_t>& idents);
    // What a commit of a pending file did.
    struct PendingOutcome {
        std::vector<std::pair<uint32_t, uint32_t>> spans;     // documents indexed without a path: first, last
        std::vector<std::pair<uint32_t, std::string>> paths;  // documents indexed with one
        std::vector<uint32_t> removed;                        // documents erased
    };
    // Indexes the last change of every document in a pending file (see
    // PendingFile): its texts, then its removals. `repeats`: some document
    // was changed more than once there. A text that is not indexed whole
    // fails the call.
    PendingOutcome indexPending(const std::string& path, bool repeats);
    // The terms and occurrences of the committed documents' local definitions
    // (read only; documents without one add nothing).
    Previous previous(const std::vector<uint32_t>& idents);
    // The terms lose this run's documents and the totals these occurrences,
    // as if the definitions that held them were read (see readPrevious).
    void forget(const Previous& previous);
    // Merges the postings and opens the term index; returns the number of
    // terms to look at. Nothing can be indexed afterwards.
    uint64_t startTerms();
    // Looks at up to `count` more terms; returns how many (0: all done).
    uint64_t writeTerms(uint64_t count);
    // Writes the remaining terms, the trailers and the document lengths, and
    // closes every file.
    Summary finish();
    // Stops the threads, writes the terms the calls registered (the lexicon
    // batch spans the calls of index) and closes the files, leaving the
    // index otherwise as it is (an unfinished run: the caller's bookkeeping
    // says so). Idempotent; reports a batch it could not write once the
    // files are closed.
    void close();
    bool closed() const { return isClosed; }

private:
    struct Product {
        uint32_t ident = 0;
        DocumentAnalyser::AnalysedText text;
        uint64_t reserved = 0;
        // The tokenising thread that made this part of a short text: its
        // memory goes back to that thread to be freed there, where its
        // allocator has it, rather than in the writer, which would contend
        // with the thread for its allocator's lock. threadCount: the writer
        // frees it (a part it made, or one of a long document, which a
        // thread may be reading for a long time).
        unsigned maker = 0;
    };
    struct TaskState {
        std::vector<Product> ready;  // at most two
        bool done = false;
        Outcome outcome;
    };
    // Consecutive documents a tokenising thread takes at once: short texts
    // (one part each) whose parts' cost is reserved as they are taken, or a
    // single document of any kind, its parts reserved one by one.
    struct Chunk {
        size_t first = 0;
        size_t end = 0;
        bool shortTexts = false;
    };
    // A short text as the tokenising thread left it: its part (none when it
    // was not analysed) and its outcome.
    struct Made {
        size_t taskIndex = 0;
        std::optional<Product> product;
        Outcome outcome;
    };
    // What the writer takes of one document at once: the parts ready and,
    // when the document is done, its outcome.
    struct Delivery {
        std::vector<Product> parts;
        bool done = false;
        Outcome outcome;
    };

    void work(unsigned worker);
    // Under the mutex: whether a tokenising thread may take documents now,
    // and the documents it takes.
    bool claimable() const;
    Chunk claim();
    bool isShortText(const Task& task) const;
    uint64_t shortTextCost(const Task& task) const;
    // The outcome of a document that is not analysed (its status says why),
    // or true with an INDEXED outcome when its parts are to be analysed.
    bool examine(const Task& task, DocumentSource& source, Outcome& outcome) const;
    Made produceShort(size_t taskIndex, unsigned maker);
    // Hands the writer documents of a chunk, in one lock; `chunkEnd`: the
    // thread is done with the chunk.
    void publish(std::vector<Made> made, bool chunkEnd);
    // Under the mutex: the document's part and outcome for the writer.
    void deliver(Made& made);
    // Waits until the writer's document `first` has a part or is done, then
    // takes what is there of it and of the documents after it that are done.
    // Rather than wait, the writer analyses the short texts no tokenising
    // thread has begun, from `first` on.
    std::vector<Delivery> take(size_t first);
    void produce(size_t taskIndex);
    bool reserve(size_t taskIndex, uint64_t bytes);
    void push(size_t taskIndex, Product product);
    void stopWorkers();
    void checkOpen(const char* operation) const;

    // Registers a term not in the cache; its identifier.
    uint32_t newTermIdent(std::string_view key, uint64_t hash);
    void forgetOld(uint32_t ident);
    void writePart(const Task& task, Product& product, Outcome& outcome);
    void spill();
    void markReplaced(uint32_t ident);
    void endLexiconBatch();
    // A term's new definition: its old one without the documents of this
    // run (none of it in a full run), plus its new postings.
    std::vector<TulmTermIndex::TermCG> termDefinition(const std::vector<TermPostingsSource::DocPosting>& postings,
                                                      const std::vector<TulmTermIndex::TermCG>* old) const;
    void refreshLocalTrailer();
    std::vector<uint32_t> specifics() const;

    Options options;
    DocumentAnalyser analyser;
    std::unique_ptr<TulmLexiconIndex> lexicon;
    std::unique_ptr<TulmLocalIndex> local;
    std::unique_ptr<TulmTermIndex> terms;
    DocumentLengths lengths;
    PostingsBuffer postings;
    std::unique_ptr<TempFolder> temp;
    std::vector<std::string> runFiles;
    std::unique_ptr<TermPostingsSource> merged;
    TermPostingsSource::TermPostings mergedHead;
    bool haveMergedHead = false;

    TermCache cache;
    std::vector<bool> touched;   // terms with new postings
    std::vector<bool> lost;      // terms that documents of this run had before
    std::unordered_set<uint32_t> replaced;  // documents indexed or erased in this run (identifiers are sparse)
    std::pair<uint32_t, uint32_t> replacedRange{UINT32_MAX, 0};  // the least and greatest of them
    uint32_t startWords = 0;     // identifiers the lexicon had at the start
    bool termIndexExisted = false;
    uint64_t termCursor = 1;
    uint64_t termEnd = 0;        // last term identifier looked at, plus one
    bool termsStarted = false;
    Summary summary;

    // One call at a time from the caller's threads.
    std::recursive_mutex callMutex;

    // The tokenising threads and what they share with the writer.
    std::mutex mutex;
    std::condition_variable workerWake;
    std::condition_variable writerWake;
    const std::vector<Task>* tasks = nullptr;
    std::vector<TaskState> states;
    size_t nextTask = 0;
    size_t writerTask = 0;
    // Per document of the call: whether the analysis of a short text began
    // (in the tokenising thread whose chunk holds it, or in the writer).
    std::vector<std::atomic<bool>> started;
    // The writer waits for a document: a tokenising thread hands on what it
    // has made at once instead of at the end of its chunk.
    std::atomic<bool> writerWaiting{false};
    // Chunks of short texts a tokenising thread is going through: until it
    // is done with them it looks at the call's documents (which the writer
    // may have analysed itself), so a call ends only once none is out.
    unsigned chunksOut = 0;
    // By tokenising thread: the parts the writer wrote, which the thread
    // frees when it next takes documents.
    std::vector<std::vector<Product>> spent;
    uint64_t inFlight = 0;
    uint64_t inFlightLimit;
    uint64_t lexiconBatchLimit;
    bool stopping = false;
    bool aborting = false;
    unsigned threadCount = 1;
    std::vector<std::jthread> workers;
    bool isClosed = false;
    bool failed = false;
};

}  // namespace quorvel::tulmex
