// The postings of the documents indexed since the last spill, held in one
// compact array (12 bytes a posting) in the order they came, and sorted by
// term with a counting sort when they are spilled or merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pipeline/TermPostingsSource.h"

namespace quorvel::tulmex {

class PostingsBuffer {
public:
    static constexpr uint32_t MAX_FREQUENCY = (1u << 24) - 1;

    // The buffer counts as full once its postings take `byteLimit` bytes;
    // sorting takes two thirds as much again, and 4 bytes per term
    // identifier up to the largest.
    explicit PostingsBuffer(size_t byteLimit);

    // A term's frequency in a document must stay below 2^24 (a document part
    // holds far fewer occurrences); more is refused.
    void add(uint32_t term, uint32_t doc, uint8_t cg, uint32_t frequency);
    bool full() const { return postings.size() * sizeof(Posting) >= byteLimit; }
    bool empty() const { return postings.empty(); }
    size_t size() const { return postings.size(); }

    // The postings by term (terms in increasing order, each term's postings
    // in the order they came); the buffer is left empty.
    class Sorted : public TermPostingsSource {
    public:
        bool next(TermPostings& out) override;

    private:
        friend class PostingsBuffer;
        struct Entry {
            uint32_t doc;
            uint32_t cgFrequency;
        };
        std::vector<Entry> entries;
        std::vector<uint32_t> starts;  // term t's entries are [starts[t], starts[t + 1])
        uint32_t nextTerm = 0;
    };
    Sorted takeSorted();

private:
    struct Posting {
        uint32_t term;
        uint32_t doc;
        uint32_t cgFrequency;  // category in the high byte, frequency below
    };
    static_assert(sizeof(Posting) == 12);

    size_t byteLimit;
    uint32_t maxTerm = 0;
    std::vector<Posting> postings;
};

}  // namespace quorvel::tulmex
