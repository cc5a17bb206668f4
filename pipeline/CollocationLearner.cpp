#include "pipeline/CollocationLearner.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <malloc.h>
#include <mutex>
#include <thread>

#include "pipeline/DocumentSource.h"
#include "pipeline/StringHash.h"

namespace quorvel::tulmex {

namespace {

// Bytes a word of the vocabulary takes: its string, its slots.
constexpr size_t kWordOverhead = 96;

// Counts one file into `learner` when it is UTF-8 text; what the file was
// found to be (TEXT when counted).
template <class MergeIfFull>
DocumentSource::Status countFile(CollocationLearner& learner, const std::string& path, uint32_t partBytes,
                                 MergeIfFull& mergeIfFull) {
    DocumentSource source = DocumentSource::file(path, partBytes);
    std::string error;
    const DocumentSource::Status status = source.check(error);
    if (status != DocumentSource::Status::TEXT) return status;
    std::string text;
    uint64_t base;
    try {
        while (source.nextPart(text, base)) {
            learner.add(Tokeniser::tokens(text, 0));
            mergeIfFull();
        }
    } catch (const std::exception&) {
        return DocumentSource::Status::UNREADABLE;  // changed while being read: its counts so far stay
    }
    return status;
}

}  // namespace

// The pair keys gathered before they are sorted in take at most a quarter
// of the limit.
CollocationLearner::CollocationLearner(size_t limit)
    : memoryLimit(limit),
      pairs(std::clamp<size_t>(limit / 4 / sizeof(uint64_t), 1024, PairCounts::DEFAULT_PENDING)) {}

size_t CollocationLearner::memoryBytes() const {
    size_t bytes = pairs.memoryBytes() + wordBytes;
    for (const auto& learner : threadLearners) bytes += learner->memoryBytes();
    return bytes;
}

uint64_t CollocationLearner::wordCount() const {
    uint64_t count = total;
    for (const auto& learner : threadLearners) count += learner->wordCount();
    return count;
}

uint32_t CollocationLearner::wordId(std::string_view word, uint64_t hash) {
    slots.makeRoom(words.size() + 1, [&](size_t id) { return hashes[id]; });
    uint32_t& slot = slots.slotOf(hash, [&](uint32_t id) { return hashes[id] == hash && words[id] == word; });
    if (slot != 0) return slot - 1;
    const auto id = static_cast<uint32_t>(words.size());
    slot = id + 1;
    words.emplace_back(word);
    hashes.push_back(hash);
    counts.push_back(0);
    wordBytes += kWordOverhead + word.size();
    return id;
}

void CollocationLearner::add(const Tokeniser::Tokens& tokens) {
    const size_t n = tokens.list.size();
    const std::vector<uint64_t> tokenHashes = tokens.wordHashes();
    uint32_t previous = 0;
    bool havePrevious = false;
    // The pairs are counted once the words are, in the same order.
    std::vector<uint64_t> keys;
    keys.reserve(n);
    // The vocabulary is far larger than the caches: the slots of the words a
    // few tokens ahead, then their entries, are fetched meanwhile.
    constexpr size_t kSlotsAhead = 16;
    constexpr size_t kEntriesAhead = 8;
    for (size_t i = 0; i < n; ++i) {
        if (i + kSlotsAhead < n) slots.prefetch(tokenHashes[i + kSlotsAhead]);
        if (i + kEntriesAhead < n) {
            if (const uint32_t e = slots.first(tokenHashes[i + kEntriesAhead]); e != 0) {
                __builtin_prefetch(&hashes[e - 1]);
                __builtin_prefetch(&words[e - 1]);
                __builtin_prefetch(&counts[e - 1]);
            }
        }
        const Tokeniser::Token& token = tokens.list[i];
        const uint32_t id = wordId(tokens.word(token), tokenHashes[i]);
        ++counts[id];
        ++total;
        const bool pairable = token.cg != Tokeniser::CG_NUMBER;
        if (havePrevious && pairable && token.gap != Tokeniser::Gap::BROKEN && previous != id)
            keys.push_back(uint64_t(previous) << 32 | id);
        previous = id;
        havePrevious = pairable;
    }
    pairs.addEach(keys);
    pruneIfNeeded();
}

void CollocationLearner::merge(CollocationLearner& other) {
    other.gather();
    if (words.empty() && total == 0 && pruneBelow == 1 && other.pruneBelow == 1) {
        // Nothing counted here yet and nothing pruned there: the other's
        // counts are taken whole, numbered as a merge would number them.
        slots = std::move(other.slots);
        words = std::move(other.words);
        hashes = std::move(other.hashes);
        counts = std::move(other.counts);
        wordBytes = other.wordBytes;
        pairs = std::move(other.pairs);
        total = other.total;
    } else {
        std::vector<uint32_t> mapped(other.words.size());
        for (size_t i = 0; i < other.words.size(); ++i) {
            if (other.counts[i] == 0) continue;  // pruned
            mapped[i] = wordId(other.words[i], other.hashes[i]);
            counts[mapped[i]] += other.counts[i];
        }
        pairs.mergeMapped(other.pairs, [&](uint64_t key) {
            return uint64_t(mapped[key >> 32]) << 32 | mapped[key & 0xFFFFFFFF];
        });
        total += other.total;
    }
    other = CollocationLearner(other.memoryLimit);
    pruneIfNeeded();
}

void CollocationLearner::gather() {
    if (threadLearners.empty()) return;
    std::vector<std::unique_ptr<CollocationLearner>> learners = std::move(threadLearners);
    threadLearners.clear();
    for (auto& learner : learners) merge(*learner);
    learners.clear();
    // The threads' learners were freed in their own allocator arenas, which
    // keep the pages unless asked to give them back.
    malloc_trim(0);
}

void CollocationLearner::pruneIfNeeded() {
    while (pairs.memoryBytes() + wordBytes > memoryLimit && (pairs.size() > 0 || !words.empty())) {
        // Words and pairs seen fewer than pruneBelow + 1 times go; the
        // survivors are numbered again from 0, in the order they had.
        const uint32_t below = pruneBelow++;
        for (size_t i = 0; i < words.size(); ++i)
            if (counts[i] <= below) counts[i] = 0;
        std::vector<uint32_t> renumbered(words.size());
        std::vector<std::string> keptWords;
        std::vector<uint64_t> keptHashes;
        std::vector<uint64_t> keptCounts;
        for (size_t i = 0; i < words.size(); ++i) {
            if (counts[i] == 0) continue;
            renumbered[i] = static_cast<uint32_t>(keptWords.size());
            keptWords.push_back(std::move(words[i]));
            keptHashes.push_back(hashes[i]);
            keptCounts.push_back(counts[i]);
        }
        // The numbering keeps the words' order, so the pairs' too.
        pairs.retain(
            [&](uint64_t key, uint32_t count) {
                return count > below && counts[key >> 32] != 0 && counts[key & 0xFFFFFFFF] != 0;
            },
            [&](uint64_t key) { return uint64_t(renumbered[key >> 32]) << 32 | renumbered[key & 0xFFFFFFFF]; });
        words = std::move(keptWords);
        hashes = std::move(keptHashes);
        counts = std::move(keptCounts);
        wordBytes = 0;
        for (const std::string& word : words) wordBytes += kWordOverhead + word.size();
        slots.rebuild(words.size(), [&](size_t id) { return hashes[id]; });
    }
}

size_t CollocationLearner::addFiles(const std::vector<std::string>& paths, unsigned threads, uint32_t partBytes,
                                    ProgressReport* progress) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    // Each thread counts into a learner of its own (never pruned by itself);
    // the limit is shared out so that all of them together stay under it:
    // a learner past its share is merged into this one, under the lock.
    const size_t share = memoryLimit / (threads + 1);
    while (threadLearners.size() < threads)
        threadLearners.push_back(std::make_unique<CollocationLearner>(std::numeric_limits<size_t>::max()));
    std::mutex mergeMutex;
    std::atomic<size_t> next{0}, counted{0}, looked{0};
    std::vector<char> binaryFlags(paths.size(), 0);  // written by the thread that took the file
    std::atomic<bool> stop{false};
    // The calling thread reports progress while the threads count.
    std::mutex doneMutex;
    std::condition_variable doneWake;
    unsigned running = threads;
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            CollocationLearner& learner = *threadLearners[t];
            auto mergeIfFull = [&] {
                if (learner.memoryBytes() <= share) return;
                std::lock_guard lock(mergeMutex);
                merge(learner);
            };
            for (size_t i = next++; i < paths.size() && !stop; i = next++) {
                const DocumentSource::Status status = countFile(learner, paths[i], partBytes, mergeIfFull);
                counted += status == DocumentSource::Status::TEXT;
                binaryFlags[i] = status == DocumentSource::Status::BINARY;
                ++looked;
            }
            // Sorted here, side by side, rather than one after the other
            // when the learners are merged.
            learner.pairs.settle();
            {
                std::lock_guard lock(doneMutex);
                --running;
            }
            doneWake.notify_one();
        });
    }
    size_t reported = 0;
    auto reportLooked = [&] {
        const size_t now = looked;
        if (progress != nullptr && !progress->add(now - reported)) stop = true;
        reported = now;
    };
    try {
        std::unique_lock lock(doneMutex);
        while (!doneWake.wait_for(lock, ProgressReport::DEFAULT_INTERVAL, [&] { return running == 0; })) {
            lock.unlock();
            reportLooked();
            lock.lock();
        }
    } catch (...) {
        stop = true;  // the threads end with the file they hold
        throw;
    }
    workers.clear();
    for (size_t i = 0; i < paths.size(); ++i)
        if (binaryFlags[i]) binary.push_back(paths[i]);
    reportLooked();
    if (progress != nullptr) progress->flush();
    return counted;
}

double CollocationLearner::npmi(uint64_t pairCount, uint64_t firstCount, uint64_t secondCount, uint64_t n) {
    const double pab = static_cast<double>(pairCount) / n;
    const double pa = static_cast<double>(firstCount) / n;
    const double pb = static_cast<double>(secondCount) / n;
    if (pab >= 1.0) return 1.0;
    return std::log(pab / (pa * pb)) / -std::log(pab);
}

std::optional<uint32_t> CollocationLearner::findWord(std::string_view word, uint64_t hash) const {
    const uint32_t slot = slots.find(hash, [&](uint32_t id) { return hashes[id] == hash && words[id] == word; });
    if (slot == 0) return std::nullopt;
    return slot - 1;
}

std::vector<CollocationLearner*> CollocationLearner::unprunedParts() {
    std::vector<CollocationLearner*> parts;
    if (pruneBelow != 1) return parts;
    // Merging gives each distinct word and pair one entry and frees what it
    // merged: the merged learner takes no more than its parts together.
    if (memoryBytes() > memoryLimit) return parts;
    if (!words.empty()) parts.push_back(this);
    for (const auto& learner : threadLearners) {
        if (learner->pruneBelow != 1) return {};
        if (!learner->words.empty()) parts.push_back(learner.get());
    }
    return parts;
}

std::vector<std::vector<std::string>> CollocationLearner::selectApart(const std::vector<CollocationLearner*>& parts,
                                                                      uint32_t least, double threshold) {
    uint64_t total = 0;
    for (CollocationLearner* part : parts) {
        total += part->total;
        part->pairs.settle();  // looked up below
    }
    // A pair counted fewer than `atLeast` times by every part is counted
    // fewer than `least` times in all.
    const auto partCount = static_cast<uint32_t>(parts.size());
    const uint32_t atLeast = (least + partCount - 1) / partCount;
    std::vector<std::vector<std::string>> out;
    for (size_t p = 0; p < parts.size(); ++p) {
        CollocationLearner& part = *parts[p];
        part.pairs.forEach([&](uint64_t key, uint32_t count) {
            if (count < atLeast) return;
            const auto a = static_cast<uint32_t>(key >> 32), b = static_cast<uint32_t>(key & 0xFFFFFFFF);
            uint64_t pairCount = count, firstCount = part.counts[a], secondCount = part.counts[b];
            for (size_t q = 0; q < parts.size(); ++q) {
                if (q == p) continue;
                CollocationLearner& other = *parts[q];
                const std::optional<uint32_t> first = other.findWord(part.words[a], part.hashes[a]);
                const std::optional<uint32_t> second = other.findWord(part.words[b], part.hashes[b]);
                const uint32_t otherCount =
                    first && second ? other.pairs.get(uint64_t(*first) << 32 | *second) : 0;
                // Taken by the first part that counted it often enough.
                if (q < p && otherCount >= atLeast) return;
                pairCount += otherCount;
                if (first) firstCount += other.counts[*first];
                if (second) secondCount += other.counts[*second];
            }
            // Pair counts stop at 2^32 - 1, merged or not.
            pairCount = std::min<uint64_t>(pairCount, std::numeric_limits<uint32_t>::max());
            if (pairCount >= least && npmi(pairCount, firstCount, secondCount, total) >= threshold)
                out.push_back({part.words[a], part.words[b]});
        });
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::vector<std::string>> CollocationLearner::select(uint32_t minCount, double threshold) {
    // The threads' learners are merged only when counts were pruned (merging
    // then decides what survives); otherwise the few pairs frequent enough
    // are looked up in each, which takes a fraction of a merge.
    std::vector<CollocationLearner*> parts = unprunedParts();
    if (parts.empty()) {
        gather();
        parts = {this};
    }
    return selectApart(parts, std::max<uint32_t>(minCount, 1), threshold);
}

}  // namespace quorvel::tulmex
