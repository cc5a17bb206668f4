// Learns the collocations of a corpus: pairs of two different adjacent words
// (spaces and at most one line break between them, neither of them a
// number) that occur
// together far more often than chance, scored by normalised pointwise mutual
// information,
//
//   npmi(a, b) = ln(p(a, b) / (p(a) p(b))) / -ln p(a, b),
//
// with p(a) = count(a) / N, p(a, b) = count(a, b) / N and N the number of
// words counted. A pair is kept when it occurs at least `minCount` times and
// its score reaches `threshold` (between -1 and 1; 1 only for words that
// never occur apart).
//
// Memory stays under the limit given: past it, the words and pairs counted
// fewer than k times are dropped (k = 1, 2, 3, ... at each pruning), the way
// phrase detectors bound their vocabularies; counts are then approximate.
//
// Files are counted on several threads, each into a learner of its own kept
// from one call of addFiles to the next: a thread's learner that passes its
// share of the limit is merged into this one (which prunes) and starts
// again. When the pairs are selected, the learners are read side by side if
// none of them was pruned, and merged first otherwise. Without pruning the
// counts, and so the pairs selected, do not depend on how the files were
// shared out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/HashSlots.h"
#include "pipeline/PairCounts.h"
#include "pipeline/ProgressReport.h"
#include "pipeline/Tokeniser.h"

namespace quorvel::tulmex {

class CollocationLearner {
public:
    explicit CollocationLearner(size_t memoryLimit);

    // Counts the words and adjacent pairs of one text's tokens.
    void add(const Tokeniser::Tokens& tokens);
    // Counts the files that are UTF-8 text (others are skipped), on
    // `threads` threads (0: one per processor), each part of a file on its
    // own; returns the number of files counted. `progress` hears of the
    // files looked at; when it asks to stop, the threads stop after the
    // file they hold (the counts so far stay).
    size_t addFiles(const std::vector<std::string>& paths, unsigned threads, uint32_t partBytes,
                    ProgressReport* progress = nullptr);
    // Adds the counts of another learner (left empty).
    void merge(CollocationLearner& other);
    // The pairs kept, each as [first word, second word], sorted.
    std::vector<std::vector<std::string>> select(uint32_t minCount, double threshold);

    uint64_t wordCount() const;
    size_t memoryBytes() const;
    // The files addFiles found binary (a NUL byte in their first
    // DocumentSource::BINARY_PROBE bytes), each call's in the order given.
    const std::vector<std::string>& binaryFiles() const { return binary; }
    static double npmi(uint64_t pairCount, uint64_t firstCount, uint64_t secondCount, uint64_t total);

private:
    uint32_t wordId(std::string_view word, uint64_t hash);
    // The identifier of a word counted here, or none.
    std::optional<uint32_t> findWord(std::string_view word, uint64_t hash) const;
    // The learners holding counts (this one and the threads'), when the
    // pairs can be selected from them apart: none of them pruned and merging
    // them would not prune either. Empty otherwise.
    std::vector<CollocationLearner*> unprunedParts();
    // select() over such parts (or one learner holding all the counts),
    // without merging them: the pairs counted at least `least` times together
    // are among those one part counted at least least / parts times.
    static std::vector<std::vector<std::string>> selectApart(const std::vector<CollocationLearner*>& parts,
                                                             uint32_t least, double threshold);
    void pruneIfNeeded();
    // Merges the threads' learners.
    void gather();

    size_t memoryLimit;
    // The vocabulary: identifiers found by hash.
    HashSlots slots;
    std::vector<std::string> words;   // by identifier
    std::vector<uint64_t> hashes;     // by identifier
    std::vector<uint64_t> counts;     // by identifier
    size_t wordBytes = 0;             // what the vocabulary takes
    PairCounts pairs;                 // first << 32 | second -> count
    uint64_t total = 0;
    uint32_t pruneBelow = 1;
    std::vector<std::unique_ptr<CollocationLearner>> threadLearners;
    std::vector<std::string> binary;
};

}  // namespace quorvel::tulmex
