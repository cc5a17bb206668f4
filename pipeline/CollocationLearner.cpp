#include "pipeline/CollocationLearner.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <malloc.h>
#include <memory>
#include <thread>

#include "pipeline/DocumentSource.h"

namespace quorvel::tulmex {

namespace {

// Bytes a word of the vocabulary takes: its string, its map node, its slots.
constexpr size_t kWordOverhead = 96;

}  // namespace

CollocationLearner::CollocationLearner(size_t limit) : memoryLimit(limit) {}

size_t CollocationLearner::memoryBytes() const { return pairs.memoryBytes() + wordBytes; }

uint32_t CollocationLearner::wordId(std::string_view word) {
    if (auto found = ids.find(word); found != ids.end()) return found->second;
    const auto id = static_cast<uint32_t>(words.size());
    ids.emplace(std::string(word), id);
    words.emplace_back(word);
    counts.push_back(0);
    wordBytes += kWordOverhead + word.size();
    return id;
}

void CollocationLearner::add(const Tokeniser::Tokens& tokens) {
    uint32_t previous = 0;
    bool havePrevious = false;
    for (const auto& token : tokens.list) {
        const uint32_t id = wordId(tokens.word(token));
        ++counts[id];
        ++total;
        const bool pairable = token.cg != Tokeniser::CG_NUMBER;
        if (havePrevious && pairable && token.gap != Tokeniser::Gap::BROKEN && previous != id)
            pairs.add(uint64_t(previous) << 32 | id);
        previous = id;
        havePrevious = pairable;
    }
    pruneIfNeeded();
}

void CollocationLearner::merge(CollocationLearner& other) {
    std::vector<uint32_t> mapped(other.words.size());
    for (size_t i = 0; i < other.words.size(); ++i) {
        if (other.counts[i] == 0) continue;  // pruned
        mapped[i] = wordId(other.words[i]);
        counts[mapped[i]] += other.counts[i];
    }
    other.pairs.forEach([&](uint64_t key, uint32_t count) {
        pairs.add(uint64_t(mapped[key >> 32]) << 32 | mapped[key & 0xFFFFFFFF], count);
    });
    total += other.total;
    other = CollocationLearner(other.memoryLimit);
    pruneIfNeeded();
}

void CollocationLearner::pruneIfNeeded() {
    while (memoryBytes() > memoryLimit && (pairs.size() > 0 || !ids.empty())) {
        // Words and pairs seen fewer than pruneBelow + 1 times go; the
        // survivors keep their identifiers (pruned words keep an empty slot).
        const uint32_t below = pruneBelow++;
        for (size_t i = 0; i < words.size(); ++i) {
            if (counts[i] == 0 || counts[i] > below) continue;
            ids.erase(words[i]);
            words[i].clear();
            words[i].shrink_to_fit();
            counts[i] = 0;
        }
        pairs.retain([&](uint64_t key, uint32_t count) {
            return count > below && counts[key >> 32] != 0 && counts[key & 0xFFFFFFFF] != 0;
        });
        // Renumber the words so that the pruned slots are given back.
        std::vector<uint32_t> renumbered(words.size());
        std::vector<std::string> keptWords;
        std::vector<uint64_t> keptCounts;
        for (size_t i = 0; i < words.size(); ++i) {
            if (counts[i] == 0) continue;
            renumbered[i] = static_cast<uint32_t>(keptWords.size());
            keptWords.push_back(std::move(words[i]));
            keptCounts.push_back(counts[i]);
        }
        CountTable kept;
        pairs.forEach([&](uint64_t key, uint32_t count) {
            kept.add(uint64_t(renumbered[key >> 32]) << 32 | renumbered[key & 0xFFFFFFFF], count);
        });
        pairs = std::move(kept);
        words = std::move(keptWords);
        counts = std::move(keptCounts);
        ids.clear();
        wordBytes = 0;
        for (size_t i = 0; i < words.size(); ++i) {
            ids.emplace(words[i], static_cast<uint32_t>(i));
            wordBytes += kWordOverhead + words[i].size();
        }
    }
}

size_t CollocationLearner::addFiles(const std::vector<std::string>& paths, unsigned threads, uint32_t partBytes) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    // Each thread counts into a learner of its own, merged here at the end;
    // the limit is shared out so that all of them together stay under it.
    std::vector<std::unique_ptr<CollocationLearner>> learners;
    for (unsigned i = 0; i < threads; ++i)
        learners.push_back(std::make_unique<CollocationLearner>(memoryLimit / (threads + 1)));
    std::atomic<size_t> next{0}, counted{0};
    {
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                CollocationLearner& learner = *learners[t];
                for (size_t i = next++; i < paths.size(); i = next++) {
                    DocumentSource source = DocumentSource::file(paths[i], partBytes);
                    uint64_t hash;
                    std::string error;
                    if (source.check(hash, error) != DocumentSource::Status::TEXT) continue;
                    std::string text;
                    uint64_t base;
                    try {
                        while (source.nextPart(text, base)) learner.add(Tokeniser::tokens(text, 0));
                    } catch (const std::exception&) {
                        continue;  // changed while being read: its counts so far stay
                    }
                    ++counted;
                }
            });
        }
    }
    for (auto& learner : learners) merge(*learner);
    learners.clear();
    // The threads' learners were freed in their own allocator arenas, which
    // keep the pages unless asked to give them back.
    malloc_trim(0);
    return counted;
}

double CollocationLearner::npmi(uint64_t pairCount, uint64_t firstCount, uint64_t secondCount, uint64_t n) {
    const double pab = static_cast<double>(pairCount) / n;
    const double pa = static_cast<double>(firstCount) / n;
    const double pb = static_cast<double>(secondCount) / n;
    if (pab >= 1.0) return 1.0;
    return std::log(pab / (pa * pb)) / -std::log(pab);
}

std::vector<std::vector<std::string>> CollocationLearner::select(uint32_t minCount, double threshold) const {
    std::vector<std::vector<std::string>> out;
    pairs.forEach([&](uint64_t key, uint32_t count) {
        if (count < std::max<uint32_t>(minCount, 1)) return;
        const uint32_t a = static_cast<uint32_t>(key >> 32), b = static_cast<uint32_t>(key & 0xFFFFFFFF);
        if (npmi(count, counts[a], counts[b], total) >= threshold) out.push_back({words[a], words[b]});
    });
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace quorvel::tulmex
