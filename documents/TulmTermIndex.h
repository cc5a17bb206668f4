// The term index: for every term identifier, the documents in which the term
// occurs with their frequencies, grouped by category.
//
// A definition index whose file is named file_name_extensionless +
// ".tulmtermindex". The definition stored under a term identifier, its
// category groups with their documents, is drawn beside its codec in
// documents/TermIndexDefinition.h.
//
// Trailer specifics (storage/Trailer.h): the specific words, 4 bytes
// little-endian each, in list order. A new file holds zero specific words.
//
// Limits: a definition stays below 16,777,216 bytes (3-byte payload length and
// area size); a larger one is refused before anything is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "documents/TermIndexDefinition.h"
#include "storage/TulmIndex.h"

namespace quorvel::tulmex {

class TulmTermIndex : public TulmIndex {
public:
    static constexpr uint8_t FLAG_TERMDEF = TermIndexDefinition::FLAG_TERMDEF;
    static constexpr uint8_t FLAG_CG = TermIndexDefinition::FLAG_CG;
    static constexpr uint32_t DEFINITION_MINIMUM_SIZE = TermIndexDefinition::MINIMUM_SIZE;
    static constexpr uint32_t HEADER_SIZE = TermIndexDefinition::HEADER_SIZE;
    static constexpr const char* EXTENSION = ".tulmtermindex";
    static std::string fileNameOf(const std::string& fileNameExtensionless) {
        return fileNameExtensionless + EXTENSION;
    }

    using Document = TermIndexDefinition::Document;
    using TermCG = TermIndexDefinition::TermCG;

    TulmTermIndex(const std::string& fileNameExtensionless, bool isWriter,
                  const Identification& lexiconIdentification, uint32_t specificsNumber,
                  uint32_t indirectionBlocSize);
    ~TulmTermIndex() override;

    // Fills `termDef` (cleared first) with the term's groups; false when the
    // term has no definition.
    bool getTermDef(uint32_t ident, std::vector<TermCG>& termDef);
    // Stores the term's definition (an empty list erases it) and writes the
    // specific words and the identification into the trailer, as one
    // protected update. Input the format cannot hold is refused first.
    void setTermDef(uint32_t ident, const std::vector<TermCG>& termDef,
                    const Identification& fileIdentification, const std::vector<uint32_t>& specifics);
    // A term and its groups, for setTermDefs.
    struct TermDefinition {
        uint32_t ident = 0;
        std::vector<TermCG> groups;
    };
    // setTermDef of each definition in order, in one batch (TulmIndex's
    // batches): definitions appended one after the other go out in one write
    // with the trailer, their entries after them a page at a time; the file
    // comes out with the bytes the same calls of setTermDef give. Input the
    // format cannot hold is refused before the first write; a failure later
    // leaves the file as the batch's last write left it, the definitions
    // before some point written and none after. A batch writes what it holds
    // whenever that passes BATCH_BYTES.
    static constexpr uint64_t BATCH_BYTES = 8u << 20;
    void setTermDefs(const std::vector<TermDefinition>& definitions, const Identification& fileIdentification,
                     const std::vector<uint32_t>& specifics);
    // The specific words stored in the trailer, in file order.
    std::vector<uint32_t> getSpecificWords();

private:
    static uint32_t specificsSizeFor(uint32_t specificsNumber, const std::string& fullName);
    void checkSpecificsCount(const std::vector<uint32_t>& specifics) const;
    uint32_t checkedDefinitionSize(const std::vector<TermCG>& termDef) const;
    // setTermDef once its input is checked, with the trailer made of its
    // specifics and identification.
    void writeTermDef(uint32_t ident, const std::vector<TermCG>& termDef, uint32_t size, const Trailer& trailer);

    uint32_t specificsNumber;
    // A writer's trailer as its last update left it (read when the file is
    // opened): what a failed update puts back.
    Trailer writtenTrailer;
};

}  // namespace quorvel::tulmex
