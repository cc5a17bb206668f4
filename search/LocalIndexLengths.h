// Document lengths counted from the local index: the localisations of every
// simple-word term of each document. The documents are named by the caller
// (the local index does not list them); all of them are read at the first
// call that needs a length or the total, once, and kept in memory. This is
// the slow way, for indexes that do not store their lengths, and the
// reference the stored lengths are checked against.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "documents/TulmLocalIndex.h"
#include "search/DocumentLengthSource.h"
#include "search/TermKinds.h"

namespace quorvel::tulmex {

class LocalIndexLengths : public DocumentLengthSource {
public:
    // `localIndex` and `kinds` must outlive this object. A document listed
    // twice counts once.
    LocalIndexLengths(TulmLocalIndex& localIndex, TermKinds& kinds, std::vector<uint32_t> documents);

    uint32_t length(uint32_t document) override;
    // The number of distinct documents listed; reads nothing.
    uint64_t documentCount() override { return documents.size(); }
    uint64_t totalLength() override;

    // The length of one document as its local definition gives it; 0 when it
    // has none.
    static uint32_t countSimpleWords(const std::vector<TulmLocalIndex::Term>& localDef, TermKinds& kinds);

private:
    void load();

    TulmLocalIndex& localIndex;
    TermKinds& kinds;
    std::vector<uint32_t> documents;  // sorted, distinct
    std::unordered_map<uint32_t, uint32_t> lengths;
    std::optional<uint64_t> total;  // set once loaded
};

}  // namespace quorvel::tulmex
