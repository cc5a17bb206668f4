#include "pipeline/IndexingPipeline.h"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <limits>
#include <utility>
#include <malloc.h>

#if defined(__linux__)
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "core/FileException.h"
#include "documents/PendingFile.h"
#include "documents/TulmLocalIndex.h"
#include "lexicon/TulmLexiconIndex.h"
#include "pipeline/DocumentSource.h"
#include "pipeline/PostingsRun.h"
#include "pipeline/TempFolder.h"

namespace quorvel::tulmex {

namespace {

using Localisation = TulmLocalIndex::Localisation;
using LocalTerm = TulmLocalIndex::Term;
using TermCG = TulmTermIndex::TermCG;
using DocPosting = TermPostingsSource::DocPosting;

// Shares of the memory budget.
constexpr double kPostingsShare = 0.18;  // the buffer; sorting it takes two thirds as much again
constexpr double kCacheShare = 0.08;
constexpr double kInFlightShare = 0.12;
constexpr double kLexiconShare = 0.10;  // the lexicon batch: new words and the definitions they change
constexpr size_t kCacheEntryBytes = 96;
// How far the tokenising threads may run ahead of the writer, in documents
// per thread (the parts in flight are bounded in bytes besides): far enough
// that the writer rarely waits while one thread reads a long document and
// the others have the next ones ready.
constexpr size_t kTasksAheadPerThread = 32;
// Short texts (one part each) are handed on in chunks, so that the threads
// meet at the lock once for many of them: a tokenising thread takes up to
// kChunkTasks at once (up to kChunkBytes of text), and only once the window
// has room for that many; the writer takes up to kChunkTasks finished
// documents at once.
constexpr size_t kChunkTasks = 16;
constexpr uint64_t kChunkBytes = 64u << 10;
// The local index's writes held in memory before they are written (a batch
// of the call is written whole at its end).
constexpr uint64_t kLocalBatchBytes = 4u << 20;
// The texts of a pending file handed to index at once.
constexpr size_t kPendingTasks = 4096;
constexpr uint64_t kPendingBytes = 32u << 20;
// How much lower the tokenising threads' priority is than the writer's.
constexpr int kTokeniserNiceness = 10;
// What a part costs while it is analysed and waits, per byte of its text.
constexpr uint64_t kPartCostFactor = 6;
constexpr uint64_t kPartCostBase = 4096;
// Postings of the term definitions handed to the term index at once.
constexpr uint64_t kTermBatchDocuments = 1u << 18;

std::vector<std::string> splitWords(std::string_view key) {
    std::vector<std::string> words;
    size_t start = 0;
    while (true) {
        const size_t space = key.find(' ', start);
        words.emplace_back(key.substr(start, space - start));
        if (space == std::string_view::npos) return words;
        start = space + 1;
    }
}

void setBit(std::vector<bool>& bits, uint32_t i) {
    if (i >= bits.size()) bits.resize(std::max<size_t>(size_t(i) + 1, bits.size() * 2), false);
    bits[i] = true;
}

bool bit(const std::vector<bool>& bits, uint32_t i) { return i < bits.size() && bits[i]; }

// The most bytes a local definition of these groups can take (every
// identifier and position step at its longest): below the format's limit,
// the definition certainly fits.
uint64_t localDefinitionBound(const DocumentAnalyser::AnalysedText& text) {
    uint64_t bytes = TulmLocalIndex::HEADER_SIZE;
    for (const auto& group : text.groups) {
        const uint64_t records = (uint64_t(group.count) + TulmLocalIndex::MAX_LOCALISATIONS - 1) / TulmLocalIndex::MAX_LOCALISATIONS;
        bytes += records * (5 + 2) + uint64_t(group.count) * (5 + 1);
    }
    return bytes;
}

// Sorts postings by category, then document. A term met in several
// categories, each in document order (a fresh run), is sorted by counting.
void sortByCategory(std::vector<TermPostingsSource::DocPosting>& postings) {
    if (std::is_sorted(postings.begin(), postings.end())) return;  // old postings followed by later documents
    std::array<uint32_t, 257> starts{};
    std::array<uint32_t, 256> lastDoc{};
    for (const auto& posting : postings) {
        if (starts[posting.cg + 1] != 0 && posting.doc < lastDoc[posting.cg]) {
            std::sort(postings.begin(), postings.end());
            return;
        }
        ++starts[posting.cg + 1];
        lastDoc[posting.cg] = posting.doc;
    }
    for (size_t cg = 1; cg < starts.size(); ++cg) starts[cg] += starts[cg - 1];
    std::vector<TermPostingsSource::DocPosting> sorted(postings.size());
    for (const auto& posting : postings) sorted[starts[posting.cg]++] = posting;
    postings = std::move(sorted);
}

// The tokenising threads give way to the writer when they compete with it
// for a processor: with as many of them as processors, they take what the
// writer leaves (most of it once few new terms come), and the writer, which
// nothing can stand in for, runs whenever it has work.
void yieldToWriter() {
#if defined(__linux__)
    const auto thread = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, thread);
    if (errno == 0) setpriority(PRIO_PROCESS, thread, std::min(now + kTokeniserNiceness, 19));
#endif
}

}  // namespace

IndexingPipeline::IndexingPipeline(Options opts)
    : options(std::move(opts)),
      analyser(options.compounds, options.collocations),
      postings(static_cast<size_t>(options.memoryBudget * kPostingsShare)),
      cache(std::max<size_t>(1024, static_cast<size_t>(options.memoryBudget * kCacheShare) / kCacheEntryBytes)),
      inFlightLimit(static_cast<uint64_t>(options.memoryBudget * kInFlightShare)),
      lexiconBatchLimit(std::max<uint64_t>(TulmLexiconIndex::BATCH_BYTES,
                                           static_cast<uint64_t>(options.memoryBudget * kLexiconShare))) {
    if (options.partBytes == 0 || options.partBytes > MAX_PART_BYTES)
        throw BadUseException("IndexingPipeline part size must be 1 to 8 MiB");
    // Refused before any file is opened or made.
    if (!options.full) lengths = DocumentLengths::read(options.base + DocumentLengths::EXTENSION);
    // Pages freed by earlier work of the process (a collocation learner's
    // counts) go back to the system before the buffers grow.
    malloc_trim(0);
    termIndexExisted = std::filesystem::exists(options.base + TulmTermIndex::EXTENSION);
    lexicon = std::make_unique<TulmLexiconIndex>(options.base, true, true, options.lexiconKeys, options.retroBlock);
    const Identification ident = lexicon->getIdentification();
    startWords = ident.lexicon_words_nb;
    // A new file starts with the lexicon's identification; an existing one
    // is accepted whatever it holds (the caller checked that the files
    // belong together): every write brings it up to date.
    const bool localExisted = std::filesystem::exists(options.base + TulmLocalIndex::EXTENSION);
    local = std::make_unique<TulmLocalIndex>(options.base, true, localExisted ? Identification() : ident,
                                             options.localBlock);
    // An incremental run has the index set's document lengths: a document
    // they and the companion both lack is new, and storing it reads no other
    // header. (The lengths change as the run writes, but a document is
    // written once per run.)
    if (!options.full) local->setAbsenceWitness([this](uint32_t ident) { return !lengths.length(ident); });
    threadCount = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    spent.resize(threadCount);
    for (unsigned i = 0; i < threadCount; ++i) workers.emplace_back([this, i] { work(i); });
}

IndexingPipeline::~IndexingPipeline() {
    try {
        close();
    } catch (const std::exception&) {
        // What the batch held could not be written: the files stay as its
        // last write left them, as after a failed call.
    }
}

void IndexingPipeline::close() {
    std::lock_guard call(callMutex);
    if (isClosed) return;
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    workerWake.notify_all();
    workers.clear();  // joins
    // The terms registered by the calls so far are written, as a call
    // that returned would have left them; the files close whatever happens.
    std::exception_ptr error;
    try {
        if (lexicon) endLexiconBatch();
    } catch (...) {
        error = std::current_exception();
    }
    merged.reset();
    terms.reset();
    local.reset();
    lexicon.reset();
    temp.reset();  // removes the run files
    isClosed = true;
    if (error) std::rethrow_exception(error);
}

void IndexingPipeline::checkOpen(const char* operation) const {
    if (isClosed) throw BadUseException(std::string("IndexingPipeline::") + operation + " pipeline closed");
    if (failed) throw BadUseException(std::string("IndexingPipeline::") + operation + " an earlier call failed");
}

// ---------------------------------------------------------------- threads

void IndexingPipeline::work(unsigned worker) {
    yieldToWriter();
    std::vector<Product> freed;
    while (true) {
        Chunk chunk;
        {
            std::unique_lock lock(mutex);
            workerWake.wait(lock, [&] { return stopping || claimable(); });
            if (stopping) return;
            chunk = claim();
            chunksOut += chunk.shortTexts;
            freed.swap(spent[worker]);
        }
        freed.clear();  // out of the lock; the vector keeps its room for the next swap
        if (chunk.shortTexts) {
            std::vector<Made> made;
            for (size_t i = chunk.first; i < chunk.end; ++i) {
                if (started[i].exchange(true)) continue;  // the writer took it
                made.push_back(produceShort(i, worker));
                if (writerWaiting.load()) publish(std::exchange(made, {}), false);
            }
            publish(std::move(made), true);
            continue;
        }
        try {
            produce(chunk.first);
        } catch (const std::exception& e) {
            // Nothing of the document reached the writer (produce catches
            // what happens once its parts go out): it is reported unread.
            {
                std::lock_guard lock(mutex);
                TaskState& state = states[chunk.first];
                if (!state.done) {
                    state.outcome = Outcome();
                    state.outcome.status = Status::UNREADABLE;
                    state.outcome.error = e.what();
                    state.done = true;
                }
            }
            writerWake.notify_one();
        }
    }
}

bool IndexingPipeline::isShortText(const Task& task) const {
    return task.isText && task.path.size() <= options.partBytes;
}

uint64_t IndexingPipeline::shortTextCost(const Task& task) const {
    return kPartCostBase + kPartCostFactor * std::min<uint64_t>(task.path.size(), 2ull * options.partBytes);
}

// The tokenising threads run at most a window of documents ahead of the
// writer, and wait until it has room for a whole chunk; the writer's own
// document always goes, whatever the memory in flight.
bool IndexingPipeline::claimable() const {
    if (tasks == nullptr || aborting || nextTask >= tasks->size()) return false;
    const size_t window = kTasksAheadPerThread * size_t(threadCount) + 2;
    if (nextTask == writerTask) return true;
    if (nextTask >= writerTask + window) return false;
    if (writerTask + window - nextTask < std::min(kChunkTasks, tasks->size() - nextTask)) return false;
    const Task& next = (*tasks)[nextTask];
    return !isShortText(next) || inFlight + shortTextCost(next) <= inFlightLimit;
}

IndexingPipeline::Chunk IndexingPipeline::claim() {
    Chunk chunk{nextTask, nextTask + 1, isShortText((*tasks)[nextTask])};
    if (chunk.shortTexts) {
        const size_t window = kTasksAheadPerThread * size_t(threadCount) + 2;
        const size_t limit = std::min({tasks->size(), writerTask + window, chunk.first + kChunkTasks});
        inFlight += shortTextCost((*tasks)[chunk.first]);
        uint64_t bytes = (*tasks)[chunk.first].path.size();
        for (; chunk.end < limit; ++chunk.end) {
            const Task& task = (*tasks)[chunk.end];
            if (!isShortText(task) || bytes + task.path.size() > kChunkBytes ||
                inFlight + shortTextCost(task) > inFlightLimit)
                break;
            inFlight += shortTextCost(task);
            bytes += task.path.size();
        }
    }
    nextTask = chunk.end;
    return chunk;
}

bool IndexingPipeline::examine(const Task& task, DocumentSource& source, Outcome& outcome) const {
    outcome.size = source.size();
    const uint32_t needed = source.partCount();
    std::string error;
    switch (source.check(outcome.hash, error)) {
        case DocumentSource::Status::UNREADABLE: outcome.status = Status::UNREADABLE; outcome.error = error; return false;
        case DocumentSource::Status::BINARY: outcome.status = Status::BINARY; return false;
        case DocumentSource::Status::NOT_UTF8: outcome.status = Status::NOT_UTF8; return false;
        case DocumentSource::Status::TOO_LARGE: outcome.status = Status::TOO_LARGE; return false;
        case DocumentSource::Status::TEXT: break;
    }
    if (needed > task.idents.size()) {
        outcome.status = Status::NEEDS_PARTS;
        outcome.parts = needed;
        return false;
    }
    if (task.previousHash && *task.previousHash == outcome.hash) {
        outcome.status = Status::UNCHANGED;
        return false;
    }
    outcome.status = Status::INDEXED;
    outcome.parts = needed;
    return true;
}

// A short text of a chunk, its part's cost reserved when it was taken.
IndexingPipeline::Made IndexingPipeline::produceShort(size_t taskIndex, unsigned maker) {
    const Task& task = (*tasks)[taskIndex];
    Made made;
    made.taskIndex = taskIndex;
    try {
        DocumentSource source = DocumentSource::text(task.path, options.partBytes);
        if (!examine(task, source, made.outcome)) return made;
        Product& product = made.product.emplace(Product{task.idents[0], {}, shortTextCost(task), maker});
        try {
            std::string text;
            uint64_t base = 0;
            source.nextPart(text, base);
            product.text = analyser.analyse(text, static_cast<uint32_t>(base));
        } catch (const std::exception& e) {
            product.text = DocumentAnalyser::AnalysedText();
            made.outcome.error =
                std::string("could not be read to its end (") + e.what() + "); its remaining parts are left empty";
        }
    } catch (const std::exception& e) {
        made.product.reset();
        made.outcome = Outcome();
        made.outcome.status = Status::UNREADABLE;
        made.outcome.error = e.what();
    }
    return made;
}

void IndexingPipeline::deliver(Made& made) {
    TaskState& state = states[made.taskIndex];
    if (made.product)
        state.ready.push_back(std::move(*made.product));
    else
        inFlight -= shortTextCost((*tasks)[made.taskIndex]);  // reserved for a part not made
    state.outcome = std::move(made.outcome);
    state.done = true;
}

void IndexingPipeline::publish(std::vector<Made> made, bool chunkEnd) {
    if (made.empty() && !chunkEnd) return;
    {
        std::lock_guard lock(mutex);
        for (Made& one : made) deliver(one);
        chunksOut -= chunkEnd;
    }
    writerWake.notify_one();
}

std::vector<IndexingPipeline::Delivery> IndexingPipeline::take(size_t first) {
    std::vector<Delivery> taken;
    std::unique_lock lock(mutex);
    while (states[first].ready.empty() && !states[first].done) {
        // A tokenising thread runs at a lower priority and may not get a
        // processor soon: the writer analyses its next documents itself
        // when no thread has begun them (taking the next one, untaken,
        // as a chunk of one).
        size_t steal = tasks->size();
        if (first == nextTask) {
            if (isShortText((*tasks)[first])) {
                inFlight += shortTextCost((*tasks)[first]);
                started[first] = true;
                steal = first;
                nextTask = first + 1;
            }
        } else {
            for (size_t t = first; t < nextTask && t < first + kChunkTasks; ++t)
                if (!states[t].done && isShortText((*tasks)[t]) && !started[t].exchange(true)) {
                    steal = t;
                    break;
                }
        }
        if (steal < tasks->size()) {
            lock.unlock();
            Made made = produceShort(steal, threadCount);
            lock.lock();
            deliver(made);
            continue;
        }
        writerWaiting = true;
        writerWake.wait(lock);
        writerWaiting = false;
    }
    for (size_t i = first; i < states.size() && i - first < kChunkTasks; ++i) {
        TaskState& state = states[i];
        if (state.ready.empty() && !state.done) break;
        Delivery& delivery = taken.emplace_back();
        delivery.parts = std::move(state.ready);
        state.ready.clear();
        delivery.done = state.done;
        if (!delivery.done) break;
        delivery.outcome = std::move(state.outcome);
    }
    return taken;
}

bool IndexingPipeline::reserve(size_t taskIndex, uint64_t bytes) {
    std::unique_lock lock(mutex);
    // The writer's current document always goes on, so that the writer never
    // waits for a part that cannot be made; it keeps at most two parts ready.
    workerWake.wait(lock, [&] {
        return stopping || aborting ||
               (states[taskIndex].ready.size() < 2 &&
                (taskIndex == writerTask || inFlight + bytes <= inFlightLimit));
    });
    if (stopping || aborting) return false;
    inFlight += bytes;
    return true;
}

void IndexingPipeline::push(size_t taskIndex, Product product) {
    {
        std::lock_guard lock(mutex);
        states[taskIndex].ready.push_back(std::move(product));
    }
    writerWake.notify_one();
}

void IndexingPipeline::produce(size_t taskIndex) {
    const Task& task = (*tasks)[taskIndex];
    Outcome outcome;
    uint32_t emitted = 0;
    auto finish = [&] {
        {
            std::lock_guard lock(mutex);
            states[taskIndex].outcome = outcome;
            states[taskIndex].done = true;
        }
        writerWake.notify_one();
    };
    DocumentSource source = task.isText ? DocumentSource::text(task.path, options.partBytes)
                                        : DocumentSource::file(task.path, options.partBytes);
    if (!examine(task, source, outcome)) return finish();
    const uint32_t needed = outcome.parts;
    const uint64_t partCost = kPartCostBase + kPartCostFactor * std::min<uint64_t>(outcome.size, 2ull * options.partBytes);
    try {
        for (; emitted < needed; ++emitted) {
            if (!reserve(taskIndex, partCost)) return finish();
            Product product{task.idents[emitted], {}, partCost, threadCount};
            std::string text;
            uint64_t base = 0;
            try {
                source.nextPart(text, base);
                product.text = analyser.analyse(text, static_cast<uint32_t>(base));
            } catch (...) {
                push(taskIndex, std::move(product));  // this part and the next ones are left empty
                ++emitted;
                throw;
            }
            push(taskIndex, std::move(product));
        }
    } catch (const std::exception& e) {
        outcome.error = std::string("could not be read to its end (") + e.what() + "); its remaining parts are left empty";
        for (; emitted < needed; ++emitted) {
            if (!reserve(taskIndex, kPartCostBase)) break;
            push(taskIndex, Product{task.idents[emitted], {}, kPartCostBase, threadCount});
        }
    }
    finish();
}

// ---------------------------------------------------------------- writer

std::vector<IndexingPipeline::Outcome> IndexingPipeline::index(const std::vector<Task>& newTasks,
                                                               ProgressReport* progress) {
    std::lock_guard call(callMutex);
    checkOpen("index");
    if (termsStarted) throw BadUseException("IndexingPipeline::index the term index is being written");
    for (const Task& task : newTasks)
        if (task.idents.empty()) throw BadUseException("IndexingPipeline::index a document without an identifier");
    {
        std::lock_guard lock(mutex);
        tasks = &newTasks;
        states.assign(newTasks.size(), TaskState());
        started = std::vector<std::atomic<bool>>(newTasks.size());
        nextTask = writerTask = 0;
        inFlight = 0;
        aborting = false;
    }
    workerWake.notify_all();
    std::vector<Outcome> outcomes(newTasks.size());
    size_t written = newTasks.size();
    try {
        // The new terms of the run are registered in one batch of the
        // lexicon, which spans the calls: each key's definition is kept in
        // memory while it gains words, and the batch is written as it fills,
        // and whole once the term index starts (or the pipeline closes). A
        // batch ended at every call would leave each later addition to a
        // known key rewriting a definition on disk, which a batch writes at
        // once.
        if (!lexicon->inBatch()) lexicon->beginBatch(true);
        // The documents' local definitions are held in a batch of the local
        // index and written together (definitions, then their entries, then
        // the companion's changes), as it fills and at the end of the call.
        local->beginBatch();
        // i: the first document not written whole. The writer takes what is
        // ready of it and the finished documents after it at once, writes
        // them, and then moves the window and gives back their memory.
        for (size_t i = 0; i < newTasks.size() && written == newTasks.size();) {
            std::vector<Delivery> taken = take(i);
            uint64_t reserved = 0;
            std::vector<Product> madeByThreads;  // written parts, to be freed by the threads that made them
            size_t finished = 0;
            for (Delivery& delivery : taken) {
                const size_t t = i + finished;
                for (Product& product : delivery.parts) {
                    writePart(newTasks[t], product, outcomes[t]);
                    reserved += product.reserved;
                    if (product.maker < threadCount) madeByThreads.push_back(std::move(product));
                }
                if (!delivery.done) break;
                // The writer counted the words and noted part failures; the
                // worker knows the rest.
                Outcome counted = std::move(outcomes[t]);
                outcomes[t] = std::move(delivery.outcome);
                outcomes[t].words = counted.words;
                outcomes[t].occurrences = counted.occurrences;
                if (!counted.error.empty())
                    outcomes[t].error += (outcomes[t].error.empty() ? "" : "; ") + counted.error;
                const Outcome& outcome = outcomes[t];
                if (outcome.status == Status::INDEXED)
                    for (size_t k = outcome.parts; k < newTasks[t].idents.size(); ++k) {
                        if (newTasks[t].previous) forgetOld(newTasks[t].idents[k]);
                        markReplaced(newTasks[t].idents[k]);
                        lengths.setLength(newTasks[t].idents[k], std::nullopt);
                        local->setLocalDef(newTasks[t].idents[k], {}, lexicon->getIdentification());
                    }
                ++finished;
                if (local->batchBytes() > kLocalBatchBytes) local->commitBatch();
                if (progress != nullptr && !progress->add(1)) {
                    written = t + 1;
                    break;
                }
            }
            i += finished;
            {
                std::lock_guard lock(mutex);
                inFlight -= reserved;
                writerTask = i;
                for (Product& product : madeByThreads) spent[product.maker].push_back(std::move(product));
            }
            workerWake.notify_all();
        }
        local->endBatch();
    } catch (...) {
        lexicon->abandonBatch();
        try {
            local->abandonBatch();
        } catch (const std::exception&) {
            // The pipeline fails below and writes nothing more.
        }
        stopWorkers();
        failed = true;
        throw;
    }
    stopWorkers();
    if (progress != nullptr && written == newTasks.size()) progress->flush();
    // Outcomes carry the words of their parts, counted by writePart.
    outcomes.resize(written);
    return outcomes;
}

// The workers finish the document they hold (its parts are dropped) and take
// no other; returns once none holds one.
void IndexingPipeline::stopWorkers() {
    {
        std::lock_guard lock(mutex);
        aborting = true;
    }
    workerWake.notify_all();
    std::unique_lock lock(mutex);
    writerWake.wait(lock, [&] {
        if (chunksOut != 0) return false;
        for (size_t i = 0; i < nextTask; ++i)
            if (!states[i].done) return false;
        return true;
    });
    tasks = nullptr;
}

void IndexingPipeline::markReplaced(uint32_t ident) {
    replaced.insert(ident);
    replacedRange = {std::min(replacedRange.first, ident), std::max(replacedRange.second, ident)};
}

// Writes the lexicon batch the calls of index share; a batch that cannot be
// written is forgotten (the files stay as its last write left them) and
// fails the pipeline.
void IndexingPipeline::endLexiconBatch() {
    if (!lexicon->inBatch()) return;
    try {
        lexicon->endBatch();
    } catch (...) {
        lexicon->abandonBatch();
        failed = true;
        throw;
    }
}

uint32_t IndexingPipeline::newTermIdent(std::string_view key, uint64_t hash) {
    const uint32_t ident = lexicon->addWord(splitWords(key));
    if (lexicon->batchBytes() > lexiconBatchLimit) lexicon->commitBatch();
    cache.add(key, hash, ident);
    return ident;
}

// The old definition of a document the run replaces or erases: its terms
// are looked at again (they may lose it), its occurrences leave the totals.
void IndexingPipeline::forgetOld(uint32_t ident) {
    if (options.full || !options.readPrevious) return;  // every term is looked at again anyway, or forget() said
    std::vector<LocalTerm> old;
    if (!local->getLocalIndex(ident, old)) return;
    uint64_t occurrences = 0;
    for (const LocalTerm& record : old) {
        setBit(lost, record.term);
        occurrences += record.localisation.size();
    }
    lengths.addOccurrences(-static_cast<int64_t>(occurrences));
}

void IndexingPipeline::writePart(const Task& task, Product& product, Outcome& outcome) {
    const uint32_t ident = product.ident;
    if (task.previous) forgetOld(ident);
    markReplaced(ident);
    DocumentAnalyser::AnalysedText& text = product.text;
    if (localDefinitionBound(text) > TulmIndex::MAX_AREA_SIZE) {
        outcome.error = "a part holds more than the local index stores for one document (16 MiB); it is left empty";
        text = DocumentAnalyser::AnalysedText();
    }
    // The terms of a part are distinct: one not in the cache stays out of it
    // while the others are registered.
    std::vector<std::string_view> keys(text.termCount());
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = text.term(i);
    std::vector<uint32_t> idents = cache.findEach(keys, text.hashes);
    for (size_t i = 0; i < keys.size(); ++i)
        if (idents[i] == 0) idents[i] = newTermIdent(keys[i], text.hashes[i]);
    // A group is one record of the definition, or several when it has more
    // places than a record holds; the records point into the part's places.
    std::vector<TulmLocalIndex::TermView> definition;
    definition.reserve(text.groups.size());
    for (const auto& group : text.groups) {
        const std::span<const Localisation> places = text.placesOf(group);
        for (size_t from = 0; from < places.size(); from += TulmLocalIndex::MAX_LOCALISATIONS)
            definition.push_back({idents[group.term], group.cg,
                                  places.subspan(from, std::min<size_t>(places.size() - from, TulmLocalIndex::MAX_LOCALISATIONS))});
    }
    local->setLocalDefViews(ident, definition, lexicon->getIdentification());
    for (size_t g = 0; g < text.groups.size(); ++g) {
        const auto& group = text.groups[g];
        const uint32_t term = idents[group.term];
        postings.add(term, ident, group.cg, group.count);
        setBit(touched, term);
        if (postings.full()) spill();
    }
    lengths.setLength(ident, text.words);
    lengths.addOccurrences(static_cast<int64_t>(text.occurrences));
    outcome.words += text.words;
    outcome.occurrences += text.occurrences;
}

void IndexingPipeline::spill() {
    if (!temp) {
        const std::string parent = options.tempParent.empty()
                                       ? std::filesystem::path(options.base).parent_path().string()
                                       : options.tempParent;
        temp = std::make_unique<TempFolder>(parent.empty() ? "." : parent, ".tulm-runs-");
    }
    {
        PostingsBuffer::Sorted sorted = postings.takeSorted();
        const std::string path = temp->newFileName("run");
        summary.runBytes += PostingsRun::write(path, sorted);
        runFiles.push_back(path);
        ++summary.runs;
    }
    // The analysed parts were freed in the tokenising threads' allocator
    // arenas, the buffer in this one: give the pages back before it fills
    // again.
    malloc_trim(0);
}

IndexingPipeline::Previous IndexingPipeline::previous(const std::vector<uint32_t>& idents) {
    std::lock_guard call(callMutex);
    checkOpen("previous");
    Previous found;
    std::vector<LocalTerm> old;
    for (uint32_t ident : idents) {
        // Only a document the lengths hold has a committed definition.
        if (!lengths.length(ident) || !local->getLocalIndex(ident, old)) continue;
        for (const LocalTerm& record : old) {
            found.terms.push_back(record.term);
            found.occurrences += record.localisation.size();
        }
    }
    std::sort(found.terms.begin(), found.terms.end());
    found.terms.erase(std::unique(found.terms.begin(), found.terms.end()), found.terms.end());
    return found;
}

IndexingPipeline::PendingOutcome IndexingPipeline::indexPending(const std::string& path, bool repeats) {
    // Only the last change of a document counts: with repeats, a first pass
    // finds the record that holds it.
    std::unordered_map<uint32_t, uint64_t> lastRecord;
    if (repeats) {
        uint64_t number = 0;
        PendingFile::readChanges(path, [&](const PendingFile::Change& change) { lastRecord[change.doc] = number++; });
    }
    PendingOutcome out;
    std::vector<uint32_t> bare;  // documents indexed without a path
    std::vector<Task> tasks;
    std::vector<std::string> paths;
    uint64_t bytes = 0;
    auto flush = [&] {
        if (tasks.empty()) return;
        const std::vector<Outcome> outcomes = index(tasks);
        for (size_t i = 0; i < tasks.size(); ++i) {
            const uint32_t doc = tasks[i].idents[0];
            if (i >= outcomes.size() || outcomes[i].status != Status::INDEXED)
                throw BadUseException("IndexingPipeline::indexPending document " + std::to_string(doc) +
                                      " was not indexed" + (i < outcomes.size() && !outcomes[i].error.empty()
                                                                ? " (" + outcomes[i].error + ")" : std::string()));
            if (paths[i].empty())
                bare.push_back(doc);
            else
                out.paths.emplace_back(doc, std::move(paths[i]));
        }
        tasks.clear();
        paths.clear();
        bytes = 0;
    };
    uint64_t number = 0;
    PendingFile::readChanges(path, [&](const PendingFile::Change& change) {
        const uint64_t at = number++;
        if (repeats && lastRecord[change.doc] != at) return;
        if (!change.text) {
            out.removed.push_back(change.doc);
            return;
        }
        Task& task = tasks.emplace_back();
        task.path.assign(*change.text);
        task.isText = true;
        task.idents = {change.doc};
        // Each document comes once: the lengths are still those of the last
        // commit for it, and only a committed document has a definition to replace.
        task.previous = lengths.length(change.doc).has_value();
        paths.emplace_back(change.path);
        bytes += change.text->size();
        if (tasks.size() >= kPendingTasks || bytes >= kPendingBytes) flush();
    });
    flush();
    if (!out.removed.empty()) remove(out.removed);
    std::sort(bare.begin(), bare.end());
    for (uint32_t doc : bare) {
        if (!out.spans.empty() && out.spans.back().second + 1 == doc)
            out.spans.back().second = doc;
        else
            out.spans.emplace_back(doc, doc);
    }
    return out;
}

void IndexingPipeline::forget(const Previous& previous) {
    std::lock_guard call(callMutex);
    checkOpen("forget");
    if (termsStarted) throw BadUseException("IndexingPipeline::forget the term index is being written");
    if (options.full) return;
    for (uint32_t term : previous.terms) setBit(lost, term);
    lengths.addOccurrences(-static_cast<int64_t>(previous.occurrences));
}

uint32_t IndexingPipeline::remove(const std::vector<uint32_t>& idents) {
    std::lock_guard call(callMutex);
    checkOpen("remove");
    if (termsStarted) throw BadUseException("IndexingPipeline::remove the term index is being written");
    uint32_t erased = 0;
    for (uint32_t ident : idents) {
        forgetOld(ident);
        markReplaced(ident);
        lengths.setLength(ident, std::nullopt);
        uint32_t count = 0;
        if (!local->getLocalLength(ident, count)) continue;
        local->setLocalDef(ident, {}, lexicon->getIdentification());
        ++erased;
    }
    summary.documentsErased += erased;
    return erased;
}

// ---------------------------------------------------------------- term index

uint64_t IndexingPipeline::startTerms() {
    std::lock_guard call(callMutex);
    checkOpen("startTerms");
    if (termsStarted) return 0;
    termsStarted = true;
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    workerWake.notify_all();
    workers.clear();  // nothing more to tokenise
    // The lexicon's batch goes to its files while the postings are sorted
    // here: nothing else touches the lexicon meanwhile.
    std::exception_ptr lexiconError;
    {
        std::jthread lexiconWriter([&] {
            try {
                endLexiconBatch();
            } catch (...) {
                lexiconError = std::current_exception();
            }
        });
        if (runFiles.empty()) {
            merged = std::make_unique<PostingsBuffer::Sorted>(postings.takeSorted());
        } else {
            if (!postings.empty()) spill();
            std::vector<std::unique_ptr<TermPostingsSource>> sources;
            for (const std::string& path : runFiles) sources.push_back(std::make_unique<PostingsRun::Reader>(path));
            merged = std::make_unique<RunMerger>(std::move(sources));
        }
        haveMergedHead = merged->next(mergedHead);
    }
    if (lexiconError) std::rethrow_exception(lexiconError);
    const Identification ident = lexicon->getIdentification();
    const uint32_t block = std::max(options.termBlockMin, ident.lexicon_words_nb + 1);
    terms = std::make_unique<TulmTermIndex>(options.base, true, termIndexExisted ? Identification() : ident,
                                            options.specificsNumber, block);
    termEnd = uint64_t(ident.lexicon_words_nb) + 1;
    uint64_t count = 0;
    for (uint64_t t = 1; t < termEnd; ++t)
        count += (options.full && termIndexExisted) || bit(touched, t) || bit(lost, t);
    return count;
}

std::vector<TermCG> IndexingPipeline::termDefinition(const std::vector<DocPosting>& fresh,
                                                     const std::vector<TermCG>* old) const {
    // Postings come in document order, so usually sorted already (a term of
    // one category); only the others, and old postings kept, are sorted.
    std::vector<DocPosting> combined;
    if (old != nullptr && !options.full) {
        size_t count = 0;
        for (const TermCG& group : *old) count += group.documents.size();
        combined.reserve(count + fresh.size());
        // Documents outside the range of those replaced are kept without a look-up.
        const auto [low, high] = replacedRange;
        for (const TermCG& group : *old)
            for (const auto& doc : group.documents)
                if (doc.ident < low || doc.ident > high || !replaced.contains(doc.ident))
                    combined.push_back({doc.ident, group.cg, doc.frequency});
    }
    const bool sorting = !combined.empty() || !std::is_sorted(fresh.begin(), fresh.end());
    if (sorting) {
        combined.insert(combined.end(), fresh.begin(), fresh.end());
        sortByCategory(combined);
    }
    const std::vector<DocPosting>& all = sorting ? combined : fresh;
    std::vector<TermCG> out;
    for (size_t i = 0; i < all.size();) {
        const uint8_t cg = all[i].cg;
        size_t end = i;
        while (end < all.size() && all[end].cg == cg) ++end;
        TermCG& group = out.emplace_back(cg, 0);
        group.documents.reserve(end - i);
        uint64_t frequency = 0;
        for (; i < end; ++i) {
            group.documents.emplace_back(all[i].doc, all[i].frequency);
            frequency += all[i].frequency;
        }
        group.frequency = static_cast<uint32_t>(std::min<uint64_t>(frequency, std::numeric_limits<uint32_t>::max()));
    }
    return out;
}

std::vector<uint32_t> IndexingPipeline::specifics() const {
    std::vector<uint32_t> out(options.specificsNumber, 0);
    if (out.size() > 0) out[0] = lengths.documentCount();
    if (out.size() > 1)
        out[1] = static_cast<uint32_t>(std::min<uint64_t>(lengths.totalOccurrences(), std::numeric_limits<uint32_t>::max()));
    return out;
}

uint64_t IndexingPipeline::writeTerms(uint64_t count) {
    std::lock_guard call(callMutex);
    checkOpen("writeTerms");
    if (!termsStarted) startTerms();
    const Identification ident = lexicon->getIdentification();
    const std::vector<uint32_t> trailer = specifics();
    static const std::vector<DocPosting> none;
    uint64_t looked = 0;
    std::vector<TermCG> old;
    // Definitions go to the term index in batches.
    std::vector<TulmTermIndex::TermDefinition> batch;
    uint64_t batchDocuments = 0;
    auto flush = [&] {
        terms->setTermDefs(batch, ident, trailer);
        batch.clear();
        batchDocuments = 0;
    };
    for (; termCursor < termEnd && looked < count; ++termCursor) {
        const auto term = static_cast<uint32_t>(termCursor);
        const bool fresh = haveMergedHead && mergedHead.term == term;
        if (!((options.full && termIndexExisted) || fresh || bit(lost, term))) continue;
        ++looked;
        const bool hadOld = termIndexExisted && terms->getTermDef(term, old);
        std::vector<TermCG> definition = termDefinition(fresh ? mergedHead.postings : none, hadOld ? &old : nullptr);
        if (fresh) haveMergedHead = merged->next(mergedHead);
        if (hadOld && definition == old) {
            ++summary.termsUnchanged;
            continue;
        }
        if (definition.empty() && !hadOld) continue;
        if (definition.empty()) {
            ++summary.termsErased;
        } else {
            ++summary.termsWritten;
            summary.termsCreated += !hadOld;
        }
        for (const TermCG& group : definition) batchDocuments += group.documents.size();
        batch.push_back({term, std::move(definition)});
        if (batchDocuments > kTermBatchDocuments) flush();
    }
    if (!batch.empty()) flush();
    return looked;
}

void IndexingPipeline::refreshLocalTrailer() {
    const Identification ident = lexicon->getIdentification();
    if (local->analysePadFile().identification == ident) return;
    // Nothing written since the lexicon last changed: a definition written
    // and erased again under an identifier no document has brings the
    // trailer up to date.
    constexpr uint32_t kScratch = 0xFFFFFFFE;
    LocalTerm record(1, 0);
    record.localisation.emplace_back(0, 0);
    local->setLocalDef(kScratch, {record}, ident);
    local->setLocalDef(kScratch, {}, ident);
}

IndexingPipeline::Summary IndexingPipeline::finish() {
    std::lock_guard call(callMutex);
    checkOpen("finish");
    if (!termsStarted) startTerms();
    while (writeTerms(std::numeric_limits<uint64_t>::max()) != 0) {
    }
    const Identification ident = lexicon->getIdentification();
    // Identifier 0 never has a definition: erasing it rewrites the trailer,
    // so the specifics and the identification are current even when no term
    // changed.
    terms->setTermDef(0, {}, ident, specifics());
    refreshLocalTrailer();
    lengths.identification = ident;
    lengths.write(options.base + DocumentLengths::EXTENSION);
    summary.documents = lengths.documentCount();
    summary.words = lengths.totalWords();
    summary.occurrences = lengths.totalOccurrences();
    summary.newTerms = ident.lexicon_words_nb - startWords;
    summary.identification = ident;
    close();
    return summary;
}

}  // namespace quorvel::tulmex
