#include "documents/TulmLocalIndex.h"

#include <algorithm>
#include <filesystem>

#include "core/FileException.h"

namespace quorvel::tulmex {

namespace {

// Bulk scan of an opening: ranges shorter than this are scanned one by one;
// entries read at once; heads read together when closer than HEAD_GAP bytes,
// in reads of at most HEAD_SPAN bytes.
constexpr uint64_t BULK_SCAN_MINIMUM = 16;
constexpr uint64_t ENTRIES_PER_READ = 8192;
constexpr int64_t HEAD_GAP = 4096;
constexpr int64_t HEAD_SPAN = 262144;

}  // namespace

TulmLocalIndex::TulmLocalIndex(const std::string& fileNameExtensionless, bool isWriter,
                               const Identification& lexiconIdentification, uint32_t indirectionBlocSize)
    : TulmIndex(fileNameOf(fileNameExtensionless), isWriter, lexiconIdentification, SPECIFICS_SIZE,
                DEFINITION_MINIMUM_SIZE, indirectionBlocSize),
      companionFileName(fileNameExtensionless + TulmLocalIndexCompanion::EXTENSION) {
    if (isWriter) getFileIdentification(trailerIdentification);
    // A file this writer has just created has no companion yet.
    if ((!isWriter || fileExisted) && takeUpCompanion()) return;
    fillDocIdTradExtInt(1, uint64_t(readStoredLastInternalId()) + 1);
    if (isWriter) writeCompanion();
}

TulmLocalIndex::~TulmLocalIndex() {
    // Changes of a batch never written describe nothing on disk.
    if (companion && inBatch()) companion->dropHeld();
    if (companion && isWriter) companion->close();
}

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
        mapEntriesBlocks();
    }
    end = std::min({end, entriesTotal(), uint64_t(MAX_INTERNAL_ID) + 1});
    if (first >= end) return;
    if (end - first >= BULK_SCAN_MINIMUM && scanInBulk(first, end)) return;
    scanOneByOne(first, end);
}

void TulmLocalIndex::scanOneByOne(uint64_t first, uint64_t end) {
    for (uint64_t i = first; i < end; ++i) {
        const uint32_t internalId = static_cast<uint32_t>(i);
        const std::optional<TulmFile::Bytes> head = getDefinition(internalId, IDENTS_SIZE);
        if (!head) continue;
        file.decode(*head);
        const LocalIndexDefinition::Head decoded = LocalIndexDefinition::decodeHead(file);
        if (decoded.flag != FLAG_LOCALDEF)
            throw TulmLocalIndexException("TulmLocalIndex::fillDocIdTradExtInt A : " + fileName);
        if (decoded.internalId != internalId)
            throw TulmLocalIndexException("TulmLocalIndex::fillDocIdTradExtInt B : " + fileName);
        const auto [known, inserted] = docIdTradExtInt.try_emplace(decoded.ident, internalId);
        if (!inserted) {
            noteShadowed(decoded.ident, known->second);
            known->second = internalId;
        }
        lastInternalDocId = internalId;
    }
}

void TulmLocalIndex::noteShadowed(uint32_t ident, uint32_t internalId) {
    if (isWriter) shadowedDefinitions.emplace(ident, internalId);
}

bool TulmLocalIndex::scanInBulk(uint64_t first, uint64_t end) {
    std::vector<ScannedHead> heads;
    try {
        if (!collectEntries(first, end, heads) || !readHeads(heads)) return false;
    } catch (const FileException&) {
        return false;
    }
    recordHeads(heads);
    return true;
}

// Indirection entries (drawn in TulmIndex.h) of the identifiers in [first, end), block by block, a chunk of
// entries per read; the identifiers with a definition are kept, in order.
bool TulmLocalIndex::collectEntries(uint64_t first, uint64_t end, std::vector<ScannedHead>& heads) {
    uint64_t blockFirst = 0;
    for (const EntriesBlock& block : entriesBlocks) {
        const uint64_t from = std::max(first, blockFirst);
        const uint64_t to = std::min(end, blockFirst + block.entriesCount);
        for (uint64_t i = from; i < to;) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(to - i, ENTRIES_PER_READ));
            const TulmFile::Bytes entries =
                file.readAt(block.firstEntryOffset + int64_t(i - blockFirst) * ENTRY_SIZE, n * ENTRY_SIZE);
            for (uint32_t k = 0; k < n; ++k, ++i) {
                const IndirectionEntry entry = IndirectionEntry::decode(entries.data() + k * ENTRY_SIZE);
                if (entry.offset == 0) continue;
                if (entry.size < IDENTS_SIZE) return false;  // an area too small for its head
                heads.push_back({entry.offset, static_cast<uint32_t>(i), 0});
            }
        }
        blockFirst += block.entriesCount;
        if (blockFirst >= end) break;
    }
    return true;
}

// Heads (LocalIndexDefinition.h) are read in file order; heads closer than HEAD_GAP bytes to the
// previous one, within HEAD_SPAN bytes of the first of a read, come in the
// same read.
bool TulmLocalIndex::readHeads(std::vector<ScannedHead>& heads) {
    std::sort(heads.begin(), heads.end(),
              [](const ScannedHead& a, const ScannedHead& b) { return a.offset < b.offset; });
    for (size_t k = 0; k < heads.size();) {
        const int64_t start = heads[k].offset;
        size_t last = k;
        while (last + 1 < heads.size() && heads[last + 1].offset - heads[last].offset <= HEAD_GAP &&
               heads[last + 1].offset + IDENTS_SIZE - start <= HEAD_SPAN)
            ++last;
        file.setPosition(start);
        file.fillReadBuffer(static_cast<uint32_t>(heads[last].offset + IDENTS_SIZE - start));
        for (; k <= last; ++k) {
            ScannedHead& head = heads[k];
            file.seekReadBuffer(static_cast<uint32_t>(head.offset - start));
            const LocalIndexDefinition::Head decoded = LocalIndexDefinition::decodeHead(file);
            if (decoded.flag != FLAG_LOCALDEF || decoded.internalId != head.internalId) return false;
            head.ident = decoded.ident;
        }
    }
    return true;
}

// As the one-by-one scan does: a later internal identifier replaces an
// earlier one of the same document. An empty map (the opening) is filled in
// external identifier order, each insertion at the end.
void TulmLocalIndex::recordHeads(std::vector<ScannedHead>& heads) {
    if (heads.empty()) return;
    const bool opening = docIdTradExtInt.empty();
    std::sort(heads.begin(), heads.end(), [opening](const ScannedHead& a, const ScannedHead& b) {
        if (opening && a.ident != b.ident) return a.ident < b.ident;
        return a.internalId < b.internalId;
    });
    uint32_t last = 0;
    for (size_t k = 0; k < heads.size(); ++k) {
        last = std::max(last, heads[k].internalId);
        if (!opening)
            docIdTradExtInt[heads[k].ident] = heads[k].internalId;
        else if (k + 1 == heads.size() || heads[k + 1].ident != heads[k].ident)
            docIdTradExtInt.emplace_hint(docIdTradExtInt.end(), heads[k].ident, heads[k].internalId);
        else
            noteShadowed(heads[k].ident, heads[k].internalId);
    }
    lastInternalDocId = last;
}

uint32_t TulmLocalIndex::knownInternalId(uint32_t ident) const {
    const auto found = docIdTradExtInt.find(ident);
    if (found != docIdTradExtInt.end()) return found->second;
    return companion ? companion->find(ident) : 0;
}

// Reader: the internal identifier of a document, 0 when unknown. A miss
// first records the documents that were added to the file since this object
// last looked; a miss that remains is checked against the headers when the
// companion's misses are not known to be final.
uint32_t TulmLocalIndex::findInternalId(uint32_t ident) {
    const uint32_t known = knownInternalId(ident);
    if (known != 0) return known;
    refresh();
    const uint32_t found = knownInternalId(ident);
    if (found != 0 || !companion || companionVerified) return found;
    verifyCompanion();
    return knownInternalId(ident);
}

// A reader takes the changes appended to its companion, or the companion
// that replaced it when that one describes the index; the headers beyond
// what the companion covers come after.
void TulmLocalIndex::refresh() {
    if (companion && !isWriter) {
        if (companion->replaced()) {
            takeUpCompanion();
        } else if (companion->readNewChanges()) {
            docIdTradExtInt.clear();
            lastInternalDocId = companion->stamp().lastInternalId;
            companionVerified = false;
        }
    }
    fillDocIdTradExtInt(uint64_t(lastInternalDocId) + 1, uint64_t(readStoredLastInternalId()) + 1);
}

// The whole definition of document `ident`; nothing when it has none. A
// reader's translation can be stale: another object may have erased the
// document, or erased it and stored it again under another internal
// identifier. When the definition it leads to is gone or names another
// document, a reader first follows the companion and looks again; when that
// does not settle it, it maps the file again from the start and looks once
// more: the document then either has its current internal identifier or is
// out of the map, so this happens at most once per erasure.
// A writer's translation is never stale. Once compared with the headers (or
// written from them) it is exact, and a header that does not match it is
// damage of the index, which the reading reports; before that, the writer
// reads through the same checked lookup as its updates.
std::optional<TulmFile::Bytes> TulmLocalIndex::loadDocument(uint32_t ident, uint32_t& internalId) {
    if (isWriter) {
        internalId = companion && !companionVerified ? writerInternalId(ident) : findInternalId(ident);
        if (internalId == 0) return std::nullopt;
        return getDefinition(internalId);
    }
    internalId = findInternalId(ident);
    if (internalId == 0) return std::nullopt;
    std::optional<TulmFile::Bytes> definition = getDefinition(internalId);
    if (definition && LocalIndexDefinition::headNames(*definition, internalId, ident)) return definition;
    if (companion) {
        refresh();
        internalId = knownInternalId(ident);
        // Erased, by a change just taken up: trusted once compared with the
        // headers, as any miss.
        if (internalId == 0 && companion && !companionVerified) {
            verifyCompanion();
            internalId = knownInternalId(ident);
        }
        if (internalId == 0) return std::nullopt;
        definition = getDefinition(internalId);
        if (definition && LocalIndexDefinition::headNames(*definition, internalId, ident)) return definition;
    }
    remapFromScratch();
    internalId = knownInternalId(ident);
    if (internalId == 0) return std::nullopt;
    return getDefinition(internalId);
}

void TulmLocalIndex::remapFromScratch() {
    std::map<uint32_t, uint32_t> saved;
    saved.swap(docIdTradExtInt);
    const uint32_t savedLast = lastInternalDocId;
    lastInternalDocId = 0;
    try {
        fillDocIdTradExtInt(1, uint64_t(readStoredLastInternalId()) + 1);
    } catch (...) {
        docIdTradExtInt.swap(saved);
        lastInternalDocId = savedLast;
        throw;
    }
    companion.reset();
    companionVerified = false;
}

TulmLocalIndex::HeadScan TulmLocalIndex::scanAllHeads() {
    HeadScan scan;
    const uint32_t savedLast = lastInternalDocId;
    docIdTradExtInt.swap(scan.translation);
    shadowedDefinitions.swap(scan.shadowed);
    lastInternalDocId = 0;
    auto restore = [&] {
        docIdTradExtInt.swap(scan.translation);
        shadowedDefinitions.swap(scan.shadowed);
        scan.lastInternalId = lastInternalDocId;
        lastInternalDocId = savedLast;
    };
    try {
        fillDocIdTradExtInt(1, uint64_t(readStoredLastInternalId()) + 1);
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return scan;
}

// ---------------------------------------------------------------- companion

TulmLocalIndex::Stamp TulmLocalIndex::currentStamp() {
    Stamp state;
    getSpecifics();
    state.lastInternalId = file.readInt4();
    state.docCount = file.readInt4();
    getFileIdentification(state.identification);
    if (isWriter) {
        state.indexSize = file.getFileSize();
    } else {
        file.setPosition(0, TulmFile::Origin::End);
        state.indexSize = file.getPosition();
    }
    return state;
}

// A reader may meet a writer between its update of the index and that of the
// companion: a mismatch while the index moved is looked at again, a few
// times at most.
bool TulmLocalIndex::takeUpCompanion() {
    constexpr int ATTEMPTS = 3;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        const Stamp state = currentStamp();
        std::string problem;
        std::unique_ptr<TulmLocalIndexCompanion> candidate =
            TulmLocalIndexCompanion::open(companionFileName, isWriter, problem);
        if (!candidate) return false;
        if (mismatch(*candidate, state).empty()) {
            try {
                adopt(std::move(candidate), state);
                return true;
            } catch (const FileException&) {
                companion.reset();  // the scan that follows reports what failed
                return false;
            }
        }
        if (isWriter || currentStamp() == state) return false;
    }
    return false;
}

std::string TulmLocalIndex::mismatch(TulmLocalIndexCompanion& candidate, const Stamp& state) {
    if (candidate.stamp() != state) return "written for another state of the index";
    for (const Pair& pair : candidate.samples()) {
        bool names = false;
        try {
            names = pair.internal != 0 && pair.internal <= state.lastInternalId && headNames(pair.internal, pair.external);
        } catch (const FileException&) {
        }
        if (!names) return "document " + std::to_string(pair.external) + " has another head in the index";
    }
    return "";
}

// Whether the definition of `internalId` begins with the head of `ident`.
bool TulmLocalIndex::headNames(uint32_t internalId, uint32_t ident) {
    const std::optional<TulmFile::Bytes> head = getDefinition(internalId, IDENTS_SIZE);
    return head && LocalIndexDefinition::headNames(*head, internalId, ident);
}

void TulmLocalIndex::adopt(std::unique_ptr<TulmLocalIndexCompanion> candidate, const Stamp& state) {
    companion = std::move(candidate);
    companionVerified = false;
    companionDocCount = state.docCount;
    docIdTradExtInt.clear();
    lastInternalDocId = isWriter ? highestDefinedInternalId(state.lastInternalId) : state.lastInternalId;
}

// As the scan of an opening leaves it: the highest identifier with a
// definition, found here from the entries alone, from the top down.
uint32_t TulmLocalIndex::highestDefinedInternalId(uint32_t stored) {
    const uint64_t entries = entriesTotal();
    uint64_t ident = std::min<uint64_t>({stored, entries == 0 ? 0 : entries - 1, MAX_INTERNAL_ID});
    for (; ident >= 1; --ident) {
        const TulmFile::Bytes bytes = file.readAt(getEntryOffset(static_cast<uint32_t>(ident)), ENTRY_SIZE);
        if (IndirectionEntry::decode(bytes.data()).offset != 0) break;
    }
    return static_cast<uint32_t>(ident);
}

// A companion holds what the trailer holds, so an index whose trailer does
// not count the documents found (which no writer leaves) gets none.
void TulmLocalIndex::writeCompanion() {
    const Stamp state = currentStamp();
    if (state.docCount != docIdTradExtInt.size() || lastInternalDocId > state.lastInternalId) return;
    std::vector<Pair> pairs;
    pairs.reserve(docIdTradExtInt.size());
    for (const auto& [external, internal] : docIdTradExtInt) pairs.push_back({external, internal});
    if (!TulmLocalIndexCompanion::create(companionFileName, pairs, state)) return;
    std::string problem;
    std::unique_ptr<TulmLocalIndexCompanion> written = TulmLocalIndexCompanion::open(companionFileName, true, problem);
    if (!written) return;
    companion = std::move(written);
    companionDocCount = state.docCount;
    companionVerified = true;  // written from the translation of the headers
    docIdTradExtInt.clear();
}

std::string TulmLocalIndex::disagreement(const TulmLocalIndexCompanion& candidate,
                                         const std::map<uint32_t, uint32_t>& beyond, const HeadScan& scan) {
    std::map<uint32_t, uint32_t> named;
    for (const Pair& pair : candidate.documents()) named.emplace_hint(named.end(), pair.external, pair.internal);
    for (const auto& [external, internal] : beyond) named[external] = internal;
    auto given = named.begin();
    auto read = scan.translation.begin();
    while (given != named.end() || read != scan.translation.end()) {
        if (read == scan.translation.end() || (given != named.end() && given->first < read->first))
            return "document " + std::to_string(given->first) + " is in no head of the index";
        if (given == named.end() || read->first < given->first)
            return "document " + std::to_string(read->first) + " of the index is missing from it";
        if (given->second != read->second)
            return "document " + std::to_string(given->first) + " has another head in the index";
        ++given;
        ++read;
    }
    return "";
}

void TulmLocalIndex::verifyCompanion() {
    HeadScan scan = scanAllHeads();
    shadowedDefinitions = std::move(scan.shadowed);
    if (disagreement(*companion, docIdTradExtInt, scan).empty()) {
        companionVerified = true;
        return;
    }
    docIdTradExtInt = std::move(scan.translation);
    lastInternalDocId = scan.lastInternalId;
    companion.reset();
    companionVerified = false;
    if (isWriter) writeCompanion();
}

uint32_t TulmLocalIndex::writerInternalId(uint32_t ident) {
    if (!companion) {
        const auto found = docIdTradExtInt.find(ident);
        return found == docIdTradExtInt.end() ? 0 : found->second;
    }
    const uint32_t internalId = companion->find(ident);
    if (internalId == 0) {
        if (!companionVerified && !(absenceWitness && absenceWitness(ident))) verifyCompanion();
        if (companion) return companion->find(ident);
        const auto found = docIdTradExtInt.find(ident);
        return found == docIdTradExtInt.end() ? 0 : found->second;
    }
    bool names = false;
    try {
        names = headNames(internalId, ident);
    } catch (const FileException&) {
    }
    if (names) return internalId;
    // The companion names a document the index does not hold there: the
    // translation is rebuilt from the heads, and the companion from it, for
    // the index as it is on disk.
    if (inBatch()) commitBatch();
    remapFromScratch();
    writeCompanion();
    if (companion) return companion->find(ident);
    const auto found = docIdTradExtInt.find(ident);
    return found == docIdTradExtInt.end() ? 0 : found->second;
}

uint32_t TulmLocalIndex::knownDocCount() const {
    return companion ? companionDocCount : static_cast<uint32_t>(docIdTradExtInt.size());
}

TulmLocalIndex::CompanionStats TulmLocalIndex::analyseCompanion() {
    std::string problem;
    std::unique_ptr<TulmLocalIndexCompanion> onDisk =
        TulmLocalIndexCompanion::open(companionFileName, false, problem);
    CompanionStats stats;
    if (onDisk) {
        stats = onDisk->stats();
        problem = mismatch(*onDisk, currentStamp());
        // Past the samples, every document is compared with the headers.
        if (problem.empty()) {
            try {
                problem = disagreement(*onDisk, {}, scanAllHeads());
            } catch (const FileException&) {
                problem = "the heads of the index cannot all be read";
            }
        }
    } else {
        stats.file_name = companionFileName;
        std::error_code error;
        const auto size = std::filesystem::file_size(companionFileName, error);
        stats.present = !error;
        stats.file_size = error ? 0 : size;
    }
    stats.problem = problem;
    stats.matches = onDisk && problem.empty();
    stats.in_use = companion != nullptr;
    return stats;
}

// ---------------------------------------------------------------- reading

template <class Error>
void TulmLocalIndex::readHeader(TulmFile::Bytes definition, uint32_t internalId, uint32_t ident) {
    static constexpr const char* FAULTS[] = {"", "TulmLocalIndex::getLocalIndex A : ",
                                             "TulmLocalIndex::getLocalIndex B : ",
                                             "TulmLocalIndex::getLocalIndex C : "};
    const auto fault = LocalIndexDefinition::decodeHeader(file, definition, internalId, ident);
    if (fault != LocalIndexDefinition::Fault::None) throw Error(FAULTS[static_cast<int>(fault)] + fileName);
}

bool TulmLocalIndex::getLocalIndex(uint32_t ident, std::vector<Term>& localDef) {
    return readRetried([&] {
        localDef.clear();
        uint32_t internalId = 0;
        const std::optional<TulmFile::Bytes> definition = loadDocument(ident, internalId);
        if (!definition) return false;
        readHeader<TulmLocalIndexException>(*definition, internalId, ident);
        LocalIndexDefinition::decodeTerms(file, localDef);
        return true;
    });
}

bool TulmLocalIndex::getLocalLength(uint32_t ident, uint32_t& termCount) {
    try {
        return readRetried([&] {
            uint32_t internalId = 0;
            const std::optional<TulmFile::Bytes> definition = loadDocument(ident, internalId);
            if (!definition) return false;
            readHeader<InvalidFileException>(*definition, internalId, ident);
            termCount = LocalIndexDefinition::countTerms(file);
            return true;
        });
    } catch (const FileException& caught) {
        reportReplacedException(caught);
        throw TulmLocalIndexException(fileName);
    }
}

// ---------------------------------------------------------------- writing

void TulmLocalIndex::beginBatch() { TulmIndex::beginBatch(); }

void TulmLocalIndex::commitBatch() {
    TulmFile::ProtectedUpdate update;
    TulmIndex::commitBatch();
}

void TulmLocalIndex::endBatch() {
    TulmFile::ProtectedUpdate update;
    TulmIndex::endBatch();
}

// The index has what the held changes describe (TulmIndex writes the
// definitions and entries first).
void TulmLocalIndex::batchWritten() {
    if (companion) companion->writeHeld();
}

void TulmLocalIndex::abandonBatch() {
    if (!inBatch()) return;
    TulmIndex::abandonBatch();
    // The translation took up the documents whose writes are dropped: it is
    // read from the file again, and the companion, which has them in memory,
    // is left as its last write left it.
    if (companion) companion->dropHeld();
    companion.reset();
    companionDocCount = 0;
    docIdTradExtInt.clear();
    shadowedDefinitions.clear();
    lastInternalDocId = 0;
    getFileIdentification(trailerIdentification);
    fillDocIdTradExtInt(1, uint64_t(readStoredLastInternalId()) + 1);
}

void TulmLocalIndex::setLocalDef(uint32_t ident, const std::vector<Term>& localDef,
                                 const Identification& fileIdentification) {
    storeLocalDef(ident, localDef, fileIdentification);
}

void TulmLocalIndex::setLocalDefViews(uint32_t ident, std::span<const TermView> localDef,
                                      const Identification& fileIdentification) {
    storeLocalDef(ident, localDef, fileIdentification);
}

template <class Terms>
void TulmLocalIndex::storeLocalDef(uint32_t ident, const Terms& localDef, const Identification& fileIdentification) {
    // Everything the format cannot hold is refused before the first write and
    // before the map changes.
    const uint32_t size = localDef.empty() ? 0 : checkedDefinitionSize(localDef);
    const uint32_t knownId = writerInternalId(ident);
    const bool known = knownId != 0;
    if (!known && !localDef.empty() && lastInternalDocId >= MAX_INTERNAL_ID)
        throw TulmLocalIndexException("TulmLocalIndex::setLocalDef no internal identifier left " + fileName);
    checkWriterLock();

    TulmFile::ProtectedUpdate update;
    if (!known && localDef.empty()) return;  // nothing to store or erase

    // The map follows the file: it changes only once the update is on disk,
    // so a failed update leaves no internal identifier without a definition.
    const uint32_t internalId = known ? knownId : lastInternalDocId + 1;
    const uint32_t lastId = known ? lastInternalDocId : internalId;
    const auto docCount = static_cast<uint32_t>(knownDocCount() + (known ? 0 : 1) - (localDef.empty() ? 1 : 0));
    try {
        // Shadowed definitions of the document go first: a process killed
        // after them still shows the document as it was.
        const auto [first, last] = shadowedDefinitions.equal_range(ident);
        for (auto shadowed = first; shadowed != last; ++shadowed)
            setDefinition(shadowed->second, {}, Trailer::ofWords({lastInternalDocId, knownDocCount()}, fileIdentification));
        shadowedDefinitions.erase(first, last);
        checkExtendIndirection(internalId, fileIdentification, true);
        TulmFile::Bytes definition;
        if (!localDef.empty())
            definition = LocalIndexDefinition::encode(file, internalId, ident, localDef, size, MAX_AREA_SIZE);
        setDefinition(internalId, definition, Trailer::ofWords({lastId, docCount}, fileIdentification));
    } catch (...) {
        // The trailer gets back what the map and the definitions on disk
        // agree on.
        restoreTrailer(Trailer::ofWords({lastInternalDocId, knownDocCount()},
                                        trailerIdentification));
        throw;
    }
    if (!known) lastInternalDocId = internalId;
    if (companion) {
        companionDocCount = docCount;
        const Pair change{ident, localDef.empty() ? 0 : internalId};
        const Stamp stamp{lastId, docCount, fileIdentification, file.getFileSize()};
        if (!inBatch()) {
            companion->record(change, stamp);
        } else {
            companion->hold(change, stamp);
            // Rewritten after the same change as outside a batch (within
            // this update's protection).
            if (companion->rewriteDue()) TulmIndex::commitBatch();
        }
    } else if (!known) {
        docIdTradExtInt.emplace(ident, internalId);
    } else if (localDef.empty()) {
        docIdTradExtInt.erase(ident);
    }
    trailerIdentification = fileIdentification;
}

// The exact size of the encoded definition, padding included, after checking
// that every count and length fits its byte.
template <class Terms>
uint32_t TulmLocalIndex::checkedDefinitionSize(const Terms& localDef) const {
    static constexpr const char* UNFIT[] = {"", "TulmLocalIndex::setLocalDef more than 255 localisations ",
                                            "TulmLocalIndex::setLocalDef length above 255 ",
                                            "TulmLocalIndex::setLocalDef definition too large "};
    const LocalIndexDefinition::Size size = LocalIndexDefinition::sizeOf(localDef, MAX_AREA_SIZE);
    if (size.unfit != LocalIndexDefinition::Unfit::None)
        throw TulmLocalIndexException(UNFIT[static_cast<int>(size.unfit)] + fileName);
    return static_cast<uint32_t>(size.bytes);
}

}  // namespace quorvel::tulmex
