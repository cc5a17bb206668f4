/*
 * Counts document lengths from their local definitions. length() and totalLength() both pass
 * through load() first, which fills the map and the sum once; later calls answer from memory.
 */
#include "search/LocalIndexLengths.h"

#include <algorithm>

namespace quorvel::tulmex {

LocalIndexLengths::LocalIndexLengths(TulmLocalIndex& localIndex, TermKinds& kinds, std::vector<uint32_t> documents)
    : localIndex(localIndex), kinds(kinds), documents(std::move(documents)) {
    // Repeats must go before anything is counted: documents 7, 3, 7 become 3, 7, so
    // documentCount() gives 2 and the sum takes 7 once.
    std::sort(this->documents.begin(), this->documents.end());
    this->documents.erase(std::unique(this->documents.begin(), this->documents.end()), this->documents.end());
}

uint32_t LocalIndexLengths::countSimpleWords(const std::vector<TulmLocalIndex::Term>& localDef, TermKinds& kinds) {
    uint32_t count = 0;
    for (const TulmLocalIndex::Term& term : localDef)
        if (kinds.isSimple(term.term)) count += static_cast<uint32_t>(term.localisation.size());
    return count;
}

void LocalIndexLengths::load() {
    if (total) return;
    // The results are built in locals and `total` is set last, so a read that throws leaves the
    // object unloaded and the next call starts over.
    std::unordered_map<uint32_t, uint32_t> counted;
    counted.reserve(documents.size());
    uint64_t sum = 0;
    std::vector<TulmLocalIndex::Term> localDef;
    for (uint32_t document : documents) {
        // A listed document without a definition gets length 0 and still counts as a document.
        const uint32_t count = localIndex.getLocalIndex(document, localDef) ? countSimpleWords(localDef, kinds) : 0;
        counted.emplace(document, count);
        sum += count;
    }
    lengths = std::move(counted);
    total = sum;
}

uint32_t LocalIndexLengths::length(uint32_t document) {
    load();
    const auto found = lengths.find(document);
    if (found != lengths.end()) return found->second;
    // A document the caller did not list: counted now and kept, but not
    // part of the totals.
    std::vector<TulmLocalIndex::Term> localDef;
    const uint32_t count = localIndex.getLocalIndex(document, localDef) ? countSimpleWords(localDef, kinds) : 0;
    lengths.emplace(document, count);
    return count;
}

uint64_t LocalIndexLengths::totalLength() {
    load();
    return *total;
}

}  // namespace quorvel::tulmex
