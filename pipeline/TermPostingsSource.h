// Postings grouped by term, handed out in increasing term order: by the
// sorted memory buffer, by a run file, and by the merge of several.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

namespace quorvel::tulmex {

class TermPostingsSource {
public:
    // One document of a term in one category, with the term's frequency.
    struct DocPosting {
        uint32_t doc = 0;
        uint8_t cg = 0;
        uint32_t frequency = 0;
        bool operator==(const DocPosting&) const = default;
        bool operator<(const DocPosting& other) const {
            return std::tie(cg, doc) < std::tie(other.cg, other.doc);
        }
    };

    struct TermPostings {
        uint32_t term = 0;
        std::vector<DocPosting> postings;
    };

    virtual ~TermPostingsSource() = default;
    // The next term with its postings (`out` replaced); false after the last.
    virtual bool next(TermPostings& out) = 0;
};

}  // namespace quorvel::tulmex
