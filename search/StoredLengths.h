// Document lengths read from the lengths file `tulm index` writes beside the
// index files (pipeline/DocumentLengths): every length and the totals come
// from the file, read whole when the object is made; nothing is counted.
// The file belongs to the index set only when it carries the lexicon's
// identification; forFiles() gives nothing otherwise, and the caller counts
// the lengths from the local index instead (LocalIndexLengths).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/DocumentLengths.h"
#include "search/DocumentLengthSource.h"
#include "storage/TulmPadFile.h"

namespace quorvel::tulmex {

class StoredLengths : public DocumentLengthSource {
public:
    explicit StoredLengths(DocumentLengths stored) : stored(std::move(stored)) {}

    // The lengths file of the index files `fileNameExtensionless`, when it is
    // there, reads without error and carries `identification`; otherwise
    // nothing (a missing, damaged or older file is not an error: the lengths
    // can always be counted again).
    static std::unique_ptr<StoredLengths> forFiles(const std::string& fileNameExtensionless,
                                                   const TulmPadFile::Identification& identification);

    uint32_t length(uint32_t document) override { return stored.length(document).value_or(0); }
    uint64_t documentCount() override { return stored.documentCount(); }
    uint64_t totalLength() override { return stored.totalWords(); }
    std::vector<uint32_t> documentIdents() const { return stored.documentIdents(); }

private:
    DocumentLengths stored;
};

}  // namespace quorvel::tulmex
