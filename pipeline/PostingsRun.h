// A run file: the postings of one spilled buffer, by increasing term, in a
// temporary folder until the final merge reads it back.
//
// A sequence of blocks, each:
//   3 bytes   L, the number of bytes of term records that follow, little-endian
//   L bytes   term records, each:
//     compact   term minus the previous record's term in the block (0 before the first)
//     compact   n, the number of postings (1 .. MAX_RECORD_POSTINGS)
//     n times, by category then document:
//       1 byte    category
//       compact   document minus the previous posting's document when the
//                 category is the same, the document itself otherwise
//       compact   frequency
// A term with more postings than a record holds takes consecutive records.
// The file ends after the last block. Compact integers are TulmFile's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pipeline/TermPostingsSource.h"

namespace quorvel::tulmex {

class TulmFile;

class PostingsRun {
public:
    static constexpr uint32_t BLOCK_TARGET = 1 << 20;
    static constexpr uint32_t MAX_RECORD_POSTINGS = 65536;

    // Writes every term of `source` to a new file `path`; returns its size.
    static uint64_t write(const std::string& path, TermPostingsSource& source);

    // Reads a run file back, one block in memory at a time.
    class Reader : public TermPostingsSource {
    public:
        explicit Reader(const std::string& path);
        ~Reader() override;
        bool next(TermPostings& out) override;

    private:
        bool loadBlock();
        std::unique_ptr<TulmFile> file;
        uint32_t previousTerm = 0;
    };
};

}  // namespace quorvel::tulmex
