#include "documents/TulmTermIndex.h"

#include <algorithm>

#include "core/FileException.h"

namespace quorvel::tulmex {

namespace {

// Largest specifics area the 3-byte size field of the file header records.
constexpr uint32_t MAX_SPECIFICS_NUMBER = 16777215 / 4;

}  // namespace

TulmTermIndex::TulmTermIndex(const std::string& fileNameExtensionless, bool isWriter,
                             const Identification& lexiconIdentification, uint32_t specificsNumber,
                             uint32_t indirectionBlocSize)
    : TulmIndex(fileNameOf(fileNameExtensionless), isWriter, lexiconIdentification,
                specificsSizeFor(specificsNumber, fileNameOf(fileNameExtensionless)),
                DEFINITION_MINIMUM_SIZE, indirectionBlocSize),
      specificsNumber(specificsNumber) {
    if (isWriter) writtenTrailer = readTrailer();
}

TulmTermIndex::~TulmTermIndex() = default;

uint32_t TulmTermIndex::specificsSizeFor(uint32_t specificsNumber, const std::string& fullName) {
    // Refused before the file is opened or created: 4 bytes per word must fit
    // the header's 3-byte specifics size.
    if (specificsNumber > MAX_SPECIFICS_NUMBER)
        throw TulmTermIndexException("TulmTermIndex::TulmTermIndex bad specifics number " + fullName);
    return 4 * specificsNumber;
}

// ---------------------------------------------------------------- reading

bool TulmTermIndex::getTermDef(uint32_t ident, std::vector<TermCG>& termDef) {
    static constexpr const char* FAULTS[] = {"", "TulmTermIndex::getTermDef A : ", "TulmTermIndex::getTermDef B : ",
                                             "TulmTermIndex::getTermDef C : "};
    return readRetried([&] {
        termDef.clear();
        const std::optional<TulmFile::Bytes> definition = getDefinition(ident);
        if (!definition) return false;
        const auto fault = TermIndexDefinition::decode(file, *definition, ident, termDef);
        if (fault != TermIndexDefinition::Fault::None)
            throw TulmTermIndexException(FAULTS[static_cast<int>(fault)] + fileName);
        return true;
    });
}

std::vector<uint32_t> TulmTermIndex::getSpecificWords() {
    getSpecifics();
    std::vector<uint32_t> words;
    words.reserve(specificsNumber);
    for (uint32_t i = 0; i < specificsNumber; ++i) words.push_back(file.readInt4());
    return words;
}

// ---------------------------------------------------------------- writing

void TulmTermIndex::setTermDef(uint32_t ident, const std::vector<TermCG>& termDef,
                               const Identification& fileIdentification,
                               const std::vector<uint32_t>& specifics) {
    // Everything the format cannot hold is refused before the first write.
    checkSpecificsCount(specifics);
    const uint32_t size = termDef.empty() ? 0 : checkedDefinitionSize(termDef);
    checkWriterLock();

    TulmFile::ProtectedUpdate update;
    writeTermDef(ident, termDef, size, Trailer::ofWords(specifics, fileIdentification));
}

void TulmTermIndex::setTermDefs(const std::vector<TermDefinition>& definitions,
                                const Identification& fileIdentification, const std::vector<uint32_t>& specifics) {
    checkSpecificsCount(specifics);
    std::vector<uint32_t> sizes;
    sizes.reserve(definitions.size());
    for (const TermDefinition& definition : definitions)
        sizes.push_back(definition.groups.empty() ? 0 : checkedDefinitionSize(definition.groups));
    checkWriterLock();

    const Trailer trailer = Trailer::ofWords(specifics, fileIdentification);  // the same for every definition
    TulmFile::ProtectedUpdate update;
    beginBatch();
    try {
        for (size_t i = 0; i < definitions.size(); ++i) {
            writeTermDef(definitions[i].ident, definitions[i].groups, sizes[i], trailer);
            if (batchBytes() > BATCH_BYTES) commitBatch();
        }
        endBatch();
    } catch (...) {
        abandonBatch();
        // The writes held since the batch last reached the file are dropped:
        // the trailer is what that last write left, read back once.
        try {
            writtenTrailer = readTrailer();
        } catch (const FileException&) {
        }
        throw;
    }
}

void TulmTermIndex::writeTermDef(uint32_t ident, const std::vector<TermCG>& termDef, uint32_t size,
                                 const Trailer& trailer) {
    // A new entries block rewrites the trailer with the caller's
    // identification; should the update fail after that, the trailer gets
    // back the specific words and identification last written.
    const bool extending = getEntryOffset(ident) == 0;
    try {
        checkExtendIndirection(ident, trailer.identification, true);
        TulmFile::Bytes definition;
        if (!termDef.empty()) definition = TermIndexDefinition::encode(file, ident, termDef, size, MAX_AREA_SIZE);
        setDefinition(ident, definition, trailer);
    } catch (...) {
        if (extending) restoreTrailer(writtenTrailer);
        throw;
    }
    writtenTrailer = trailer;
}

void TulmTermIndex::checkSpecificsCount(const std::vector<uint32_t>& specifics) const {
    if (specifics.size() != specificsNumber)
        throw TulmTermIndexException("TulmTermIndex::writeSpecificsAndIdentification" + fileName);
}

// The exact size of the encoded definition, padding included; refused when
// the 3-byte fields cannot record it.
uint32_t TulmTermIndex::checkedDefinitionSize(const std::vector<TermCG>& termDef) const {
    const uint64_t size = TermIndexDefinition::sizeOf(termDef, MAX_AREA_SIZE);
    if (size > MAX_AREA_SIZE) throw TulmTermIndexException("TulmTermIndex::setTermDef definition too large " + fileName);
    return static_cast<uint32_t>(size);
}

}  // namespace quorvel::tulmex
