#include "documents/TulmLocalIndex.h"

#include <algorithm>

#include "core/FileException.h"

namespace quorvel::tulmex {

namespace {

// The largest encoded term head (5-byte step, cg, count) and localisation
// (5-byte step, length).
constexpr uint64_t WORST_TERM_SIZE = 7;
constexpr uint64_t WORST_LOCALISATION_SIZE = 6;

}  // namespace

TulmLocalIndex::TulmLocalIndex(const std::string& fileNameExtensionless, bool isWriter,
                               const Identification& lexiconIdentification, uint32_t indirectionBlocSize)
    : TulmIndex(fileNameExtensionless + EXTENSION, isWriter, lexiconIdentification, SPECIFICS_SIZE,
                DEFINITION_MINIMUM_SIZE, indirectionBlocSize) {
    if (isWriter) getFileIdentification(trailerIdentification);
    fillDocIdTradExtInt(1, uint64_t(readStoredLastInternalId()) + 1);
}

TulmLocalIndex::~TulmLocalIndex() = default;

uint32_t TulmLocalIndex::readStoredLastInternalId() {
    getSpecifics();
    return file.readInt4();
}

uint32_t TulmLocalIndex::getDocCount() {
    getSpecifics();
    file.readInt4();
    return file.readInt4();
}

// ---------------------------------------------------------------- translation

void TulmLocalIndex::fillDocIdTradExtInt(uint64_t first, uint64_t end) {
    // Only identifiers that have an entry can have a definition, and only
    // those below 2^24 fit the header: the scan stays bounded even when the
    // stored last identifier is damaged. A reader first learns the blocks
    // that another process may have appended.
    if (!isWriter && end > entriesTotal()) {
        file.flush();  // drop read-ahead so that the re-read sees the appends
        mapEntriesBlocks();
    }
    end = std::min({end, entriesTotal(), uint64_t(MAX_INTERNAL_ID) + 1});
    for (uint64_t i = first; i < end; ++i) {
        const uint32_t internalId = static_cast<uint32_t>(i);
        if (!getDefinition(internalId, IDENTS_SIZE)) continue;
        if (file.readInt1() != FLAG_LOCALDEF)
            throw TulmLocalIndexException("TulmLocalIndex::fillDocIdTradExtInt A : " + fileName);
        if (file.readInt3() != internalId)
            throw TulmLocalIndexException("TulmLocalIndex::fillDocIdTradExtInt B : " + fileName);
        docIdTradExtInt[file.readInt4()] = internalId;
        lastInternalDocId = internalId;
    }
}

// The internal identifier of a document, 0 when unknown. A miss first records
// the documents that were added to the file since this object last looked.
uint32_t TulmLocalIndex::findInternalId(uint32_t ident) {
    auto found = docIdTradExtInt.find(ident);
    if (found == docIdTradExtInt.end()) {
        fillDocIdTradExtInt(uint64_t(lastInternalDocId) + 1, uint64_t(readStoredLastInternalId()) + 1);
        found = docIdTradExtInt.find(ident);
        if (found == docIdTradExtInt.end()) return 0;
    }
    return found->second;
}

// ---------------------------------------------------------------- reading

template <class Error>
void TulmLocalIndex::readHeader(uint32_t internalId, uint32_t ident) {
    if (file.readInt1() != FLAG_LOCALDEF) throw Error("TulmLocalIndex::getLocalIndex A : " + fileName);
    if (file.readInt3() != internalId) throw Error("TulmLocalIndex::getLocalIndex B : " + fileName);
    if (file.readInt4() != ident) throw Error("TulmLocalIndex::getLocalIndex C : " + fileName);
    file.setReadLimit(file.readInt3());
}

bool TulmLocalIndex::getLocalIndex(uint32_t ident, std::vector<Term>& localDef) {
    localDef.clear();
    const uint32_t internalId = findInternalId(ident);
    if (internalId == 0 || !getDefinition(internalId)) return false;
    readHeader<TulmLocalIndexException>(internalId, ident);
    uint32_t term = 0;
    uint32_t position = 0;
    while (!file.endOfReadBuffer()) decodeTerm(localDef, term, position);
    return true;
}

// `term` and `position` are the running values of the document.
void TulmLocalIndex::decodeTerm(std::vector<Term>& localDef, uint32_t& term, uint32_t& position) {
    term += static_cast<uint32_t>(file.readSIntCompact());
    const auto cg = static_cast<uint8_t>(file.readInt1());
    Term& entry = localDef.emplace_back(term, cg);
    const uint32_t count = file.readInt1();
    for (uint32_t i = 0; i < count; ++i) {
        position += static_cast<uint32_t>(file.readSIntCompact());
        entry.localisation.emplace_back(position, file.readInt1());
    }
}

void TulmLocalIndex::skipTerm() {
    file.readSIntCompact();
    file.readInt1();
    const uint32_t count = file.readInt1();
    for (uint32_t i = 0; i < count; ++i) {
        file.readSIntCompact();
        file.readInt1();
    }
}

bool TulmLocalIndex::getLocalLength(uint32_t ident, uint32_t& termCount) {
    try {
        const uint32_t internalId = findInternalId(ident);
        if (internalId == 0 || !getDefinition(internalId)) return false;
        readHeader<InvalidFileException>(internalId, ident);
        uint32_t count = 0;
        for (; !file.endOfReadBuffer(); ++count) skipTerm();
        termCount = count;
        return true;
    } catch (const FileException& caught) {
        reportReplacedException(caught);
        throw TulmLocalIndexException(fileName);
    }
}

// ---------------------------------------------------------------- writing

void TulmLocalIndex::setLocalDef(uint32_t ident, const std::vector<Term>& localDef,
                                 const Identification& fileIdentification) {
    // Everything the format cannot hold is refused before the first write and
    // before the map changes.
    const uint32_t size = localDef.empty() ? 0 : checkedDefinitionSize(localDef);
    const auto found = docIdTradExtInt.find(ident);
    const bool known = found != docIdTradExtInt.end();
    if (!known && !localDef.empty() && lastInternalDocId >= MAX_INTERNAL_ID)
        throw TulmLocalIndexException("TulmLocalIndex::setLocalDef no internal identifier left " + fileName);

    TulmFile::ProtectedUpdate update;
    if (!known && localDef.empty()) return;  // nothing to store or erase

    // The map follows the file: it changes only once the update is on disk,
    // so a failed update leaves no internal identifier without a definition.
    const uint32_t internalId = known ? found->second : lastInternalDocId + 1;
    const uint32_t lastId = known ? lastInternalDocId : internalId;
    const auto docCount = static_cast<uint32_t>(docIdTradExtInt.size() + (known ? 0 : 1) - (localDef.empty() ? 1 : 0));
    try {
        checkExtendIndirection(internalId, fileIdentification);
        if (localDef.empty())
            file.createWriteBuffer(trailerSize());
        else
            encodeDefinition(internalId, ident, localDef, size);
        writeTrailer(lastId, docCount, fileIdentification);
        setDefinition(internalId);
    } catch (...) {
        restoreTrailer();
        throw;
    }
    if (!known) {
        docIdTradExtInt.emplace(ident, internalId);
        lastInternalDocId = internalId;
    } else if (localDef.empty()) {
        docIdTradExtInt.erase(found);
    }
    trailerIdentification = fileIdentification;
}

// The exact size of the encoded definition, padding included, after checking
// that every count and length fits its byte.
uint32_t TulmLocalIndex::checkedDefinitionSize(const std::vector<Term>& localDef) const {
    uint64_t size = HEADER_SIZE;
    uint32_t previousTerm = 0;
    uint32_t previousPosition = 0;
    for (const Term& term : localDef) {
        if (term.localisation.size() > MAX_LOCALISATIONS)
            throw TulmLocalIndexException("TulmLocalIndex::setLocalDef more than 255 localisations " + fileName);
        size += TulmFile::sIntCompactLength(static_cast<int32_t>(term.term - previousTerm)) + 2;
        previousTerm = term.term;
        for (const Localisation& place : term.localisation) {
            if (place.length > MAX_LENGTH)
                throw TulmLocalIndexException("TulmLocalIndex::setLocalDef length above 255 " + fileName);
            size += TulmFile::sIntCompactLength(static_cast<int32_t>(place.position - previousPosition)) + 1;
            previousPosition = place.position;
        }
        if (size > MAX_AREA_SIZE)
            throw TulmLocalIndexException("TulmLocalIndex::setLocalDef definition too large " + fileName);
    }
    return static_cast<uint32_t>(std::max<uint64_t>(size, DEFINITION_MINIMUM_SIZE));
}

// Encodes the definition into a write buffer that also has room for the
// trailer image. The buffer is sized for the worst case (7 bytes per term, 6
// per localisation), capped at the largest definition the format records.
void TulmLocalIndex::encodeDefinition(uint32_t internalId, uint32_t ident, const std::vector<Term>& localDef,
                                      uint32_t size) {
    uint64_t worst = HEADER_SIZE;
    for (const Term& term : localDef) worst += WORST_TERM_SIZE + WORST_LOCALISATION_SIZE * term.localisation.size();
    worst = std::clamp<uint64_t>(worst, size, MAX_AREA_SIZE);
    file.createWriteBuffer(static_cast<uint32_t>(worst) + trailerSize());

    file.writeInt1(FLAG_LOCALDEF);
    file.writeInt3(internalId);
    file.writeInt4(ident);
    file.writeInt3(0);
    uint32_t previousTerm = 0;
    uint32_t previousPosition = 0;
    for (const Term& term : localDef) {
        file.writeSIntCompact(static_cast<int32_t>(term.term - previousTerm));
        previousTerm = term.term;
        file.writeInt1(term.cg);
        file.writeInt1(static_cast<uint32_t>(term.localisation.size()));
        for (const Localisation& place : term.localisation) {
            file.writeSIntCompact(static_cast<int32_t>(place.position - previousPosition));
            previousPosition = place.position;
            file.writeInt1(place.length);
        }
    }
    file.overwriteInt3(file.getWriteBufferLength() - HEADER_SIZE, 8);
    while (file.getWriteBufferLength() < DEFINITION_MINIMUM_SIZE) file.writeInt1(0);
}

// Trailer image: 57, last internal identifier, document count, 53, the
// identification.
void TulmLocalIndex::writeTrailer(uint32_t lastInternalId, uint32_t docCount, const Identification& identification) {
    file.writeInt1(FLAG_SPEJCIFIQUE);
    file.writeInt4(lastInternalId);
    file.writeInt4(docCount);
    file.writeInt1(FLAG_IDENTIFICATION);
    file.writeInt4(identification.lexicon_words_nb);
    file.writeInt4(identification.lexicon_time);
}

// After a failed update the trailer gets back what the map and the definitions
// on disk agree on. Best effort: the original error is the one the caller must
// see, so a failure here is dropped.
void TulmLocalIndex::restoreTrailer() {
    try {
        file.createWriteBuffer(trailerSize());
        writeTrailer(lastInternalDocId, static_cast<uint32_t>(docIdTradExtInt.size()), trailerIdentification);
        writeTrailerImage();
    } catch (const FileException&) {
    }
}

}  // namespace quorvel::tulmex
