// The simple words of every document in position order (see PhraseFinder
// for what makes words consecutive), as term identifiers: read from the
// local index once, at the first phrase looked
// for, and kept in memory (4 bytes a word, in one array), so that a phrase is
// checked without decoding the document again. The documents are named by the
// caller, as for LocalIndexLengths.
//
// What is kept is the index as it was when it was read: a document changed
// since then is checked against its old words (a search checks the
// documents it keeps once more on the file; see TulmSearcher).
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "documents/TulmLocalIndex.h"
#include "search/TermKinds.h"

namespace quorvel::tulmex {

class WordOrder {
public:
    // `localIndex` and `kinds` must outlive this object.
    WordOrder(TulmLocalIndex& localIndex, TermKinds& kinds, std::vector<uint32_t> documents);

    // The occurrences of `phrase` (simple-word identifiers) as consecutive
    // words of `document`; nothing for a document that was not named.
    std::optional<uint32_t> count(uint32_t document, const std::vector<uint32_t>& phrase);
    // The words kept (after the first count: every word of the documents).
    size_t size() const { return words.size(); }

private:
    struct Range {
        size_t first;
        size_t count;
    };
    void load();

    TulmLocalIndex& localIndex;
    TermKinds& kinds;
    std::vector<uint32_t> documents;
    bool loaded = false;
    std::vector<uint32_t> words;  // every document's words, one document after the other
    std::unordered_map<uint32_t, Range> ranges;
};

}  // namespace quorvel::tulmex
