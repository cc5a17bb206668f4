#include "documents/TulmTermIndex.h"

#include <algorithm>

#include "core/FileException.h"

namespace quorvel::tulmex {

namespace {

// The largest encoded group header (marker, cg, two 5-byte compacts) and
// document (two 5-byte compacts).
constexpr uint64_t WORST_GROUP_SIZE = 12;
constexpr uint64_t WORST_DOCUMENT_SIZE = 10;

// Largest specifics area the 3-byte size field of the file header records.
constexpr uint32_t MAX_SPECIFICS_NUMBER = 16777215 / 4;

}  // namespace

TulmTermIndex::TulmTermIndex(const std::string& fileNameExtensionless, bool isWriter,
                             const Identification& lexiconIdentification, uint32_t specificsNumber,
                             uint32_t indirectionBlocSize)
    : TulmIndex(fileNameOf(fileNameExtensionless), isWriter, lexiconIdentification,
                specificsSizeFor(specificsNumber, fileNameOf(fileNameExtensionless)),
                DEFINITION_MINIMUM_SIZE, indirectionBlocSize),
      specificsNumber(specificsNumber) {}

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
    return readRetried([&] {
        termDef.clear();
        const std::optional<TulmFile::Bytes> definition = getDefinition(ident);
        if (!definition) return false;
        file.decode(*definition);
        if (file.readInt1() != FLAG_TERMDEF) throw TulmTermIndexException("TulmTermIndex::getTermDef A : " + fileName);
        if (file.readInt4() != ident) throw TulmTermIndexException("TulmTermIndex::getTermDef B : " + fileName);
        file.setReadLimit(file.readInt3());
        while (!file.endOfReadBuffer()) decodeGroup(termDef);
        return true;
    });
}

void TulmTermIndex::decodeGroup(std::vector<TermCG>& termDef) {
    if (file.readInt1() != FLAG_CG) throw TulmTermIndexException("TulmTermIndex::getTermDef C : " + fileName);
    TermCG& group = termDef.emplace_back();
    group.cg = static_cast<uint8_t>(file.readInt1());
    group.frequency = file.readUIntCompact();
    // The count comes from the file: each document is read under the payload
    // limit, so a damaged count fails on the read, never on memory; the room
    // made beforehand is bounded by what the payload can hold (2 bytes or
    // more per document).
    uint32_t count = file.readUIntCompact();
    group.documents.reserve(std::min(count, file.readBufferRemaining() / 2));
    uint32_t ident = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ident += file.readUIntCompact();
        uint32_t frequency = file.readUIntCompact();
        group.documents.emplace_back(ident, frequency);
    }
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
    writeTermDef(ident, termDef, size, fileIdentification, specifics);
}

void TulmTermIndex::setTermDefs(const std::vector<TermDefinition>& definitions,
                                const Identification& fileIdentification, const std::vector<uint32_t>& specifics) {
    checkSpecificsCount(specifics);
    std::vector<uint32_t> sizes;
    sizes.reserve(definitions.size());
    for (const TermDefinition& definition : definitions)
        sizes.push_back(definition.groups.empty() ? 0 : checkedDefinitionSize(definition.groups));
    checkWriterLock();

    TulmFile::ProtectedUpdate update;
    beginBatch();
    try {
        for (size_t i = 0; i < definitions.size(); ++i) {
            writeTermDef(definitions[i].ident, definitions[i].groups, sizes[i], fileIdentification, specifics);
            if (batchBytes() > BATCH_BYTES) commitBatch();
        }
        endBatch();
    } catch (...) {
        abandonBatch();
        throw;
    }
}

void TulmTermIndex::writeTermDef(uint32_t ident, const std::vector<TermCG>& termDef, uint32_t size,
                                 const Identification& fileIdentification, const std::vector<uint32_t>& specifics) {
    // A new entries block rewrites the trailer with the caller's
    // identification; should the update fail after that, the trailer gets
    // its former identification (and specifics) back.
    const std::optional<Trailer> backup = backupTrailerIfExtending(ident);
    try {
        checkExtendIndirection(ident, fileIdentification, true);
        TulmFile::Bytes definition;
        if (!termDef.empty()) definition = encodeDefinition(ident, termDef, size);
        setDefinition(ident, definition, Trailer::ofWords(specifics, fileIdentification));
    } catch (...) {
        if (backup) restoreTrailer(*backup);
        throw;
    }
}

void TulmTermIndex::checkSpecificsCount(const std::vector<uint32_t>& specifics) const {
    if (specifics.size() != specificsNumber)
        throw TulmTermIndexException("TulmTermIndex::writeSpecificsAndIdentification" + fileName);
}

// The exact size of the encoded definition, padding included; refused when
// the 3-byte fields cannot record it.
uint32_t TulmTermIndex::checkedDefinitionSize(const std::vector<TermCG>& termDef) const {
    uint64_t size = HEADER_SIZE;
    for (const TermCG& group : termDef) {
        size += 2 + TulmFile::uIntCompactLength(group.frequency) + TulmFile::uIntCompactLength(static_cast<uint32_t>(group.documents.size()));
        uint32_t previous = 0;
        for (const Document& document : group.documents) {
            size += TulmFile::uIntCompactLength(document.ident - previous) + TulmFile::uIntCompactLength(document.frequency);
            previous = document.ident;
        }
        if (size > MAX_AREA_SIZE)
            throw TulmTermIndexException("TulmTermIndex::setTermDef definition too large " + fileName);
    }
    return static_cast<uint32_t>(std::max<uint64_t>(size, DEFINITION_MINIMUM_SIZE));
}

std::optional<Trailer> TulmTermIndex::backupTrailerIfExtending(uint32_t ident) {
    if (getEntryOffset(ident) != 0) return std::nullopt;
    return readTrailer();
}

// Encodes the definition into the write buffer, sized for the worst case (12
// bytes per group, 10 per document), capped at the largest definition the
// format records; setDefinition pads it.
TulmFile::Bytes TulmTermIndex::encodeDefinition(uint32_t ident, const std::vector<TermCG>& termDef, uint32_t size) {
    uint64_t worst = HEADER_SIZE;
    for (const TermCG& group : termDef) worst += WORST_GROUP_SIZE + WORST_DOCUMENT_SIZE * group.documents.size();
    worst = std::clamp<uint64_t>(worst, size, MAX_AREA_SIZE);
    file.createWriteBuffer(static_cast<uint32_t>(worst));

    file.writeInt1(FLAG_TERMDEF);
    file.writeInt4(ident);
    file.writeInt3(0);
    for (const TermCG& group : termDef) encodeGroup(group);
    file.overwriteInt3(file.getWriteBufferLength() - HEADER_SIZE, 5);
    return file.writtenBytes();
}

void TulmTermIndex::encodeGroup(const TermCG& group) {
    file.writeInt1(FLAG_CG);
    file.writeInt1(group.cg);
    file.writeUIntCompact(group.frequency);
    file.writeUIntCompact(static_cast<uint32_t>(group.documents.size()));
    uint32_t previous = 0;
    for (const Document& document : group.documents) {
        file.writeUIntCompact(document.ident - previous);
        file.writeUIntCompact(document.frequency);
        previous = document.ident;
    }
}

}  // namespace quorvel::tulmex
