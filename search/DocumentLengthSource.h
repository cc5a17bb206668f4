// Where a ranking finds the length of a document, its number of simple-word
// occurrences (compounds not counted), and the totals over the indexed
// documents. A length must come back in constant time once the source is
// ready: scoring asks it for every candidate.
#pragma once

#include <cstdint>

namespace quorvel::tulmex {

class DocumentLengthSource {
public:
    virtual ~DocumentLengthSource() = default;

    // The length of `document`; 0 for a document the index does not hold.
    virtual uint32_t length(uint32_t document) = 0;
    // The number of indexed documents.
    virtual uint64_t documentCount() = 0;
    // The sum of the lengths of the indexed documents.
    virtual uint64_t totalLength() = 0;
};

}  // namespace quorvel::tulmex
