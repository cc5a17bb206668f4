#include "lexicon/TulmRetrolexicon.h"

#include "core/FileException.h"

namespace quorvel::tulmex {

namespace {

constexpr uint32_t SPECIFICS_SIZE = 0;
// Write buffer of a simple word: at most 255 word bytes, then the trailer.
constexpr uint32_t MAX_WORD_BYTES = 255;

}  // namespace

TulmRetrolexicon::TulmRetrolexicon(const std::string& fileNameExtensionless, bool isWriter,
                                   const Identification& lexiconIdentification, uint32_t indirectionBlocSize)
    : TulmPadFile(fileNameOf(fileNameExtensionless), isWriter, lexiconIdentification, SPECIFICS_SIZE, ENTRY_SIZE,
                  indirectionBlocSize) {
    checkFormat();
    if (isWriter) getFileIdentification(trailerIdentification);
}

TulmRetrolexicon::~TulmRetrolexicon() = default;

void TulmRetrolexicon::fail(const char* message) const { throw TulmRetrolexiconException(message + fileName); }

// A reader takes the entry and specifics sizes from the file; another kind of
// pad file (an index has 8-byte entries) would be decoded as garbage.
void TulmRetrolexicon::checkFormat() {
    if (dataEntrySize != ENTRY_SIZE || specificsSize != SPECIFICS_SIZE)
        fail("TulmRetrolexicon::TulmRetrolexicon not a retro lexicon ");
}

// ---------------------------------------------------------------- writing

// The records go out under the identification the file already carries (in
// the trailers written behind word bytes and new blocks); the new
// identification comes last, in a write of its own. A process killed half way
// thus leaves the retro lexicon with its old identification, which its lexicon
// index no longer has: the pair refuses to open and can be repaired, instead
// of opening with records missing.
void TulmRetrolexicon::addRetroWords(const std::vector<RetroWord>& retroWords,
                                     const Identification& lexiconIdentification) {
    if (!isWriter) fail("TulmRetrolexicon::addRetroWords retro lexicon is not writable");
    checkWriterLock();
    // In a batch nothing reaches the file before the batch is written whole:
    // a word's bytes go out with the new trailer at once, which then needs
    // no writing again unless a block of entries comes after it (the same
    // bytes in the end).
    bool trailerWritten = false;
    for (const RetroWord& record : retroWords) {
        const uint64_t entriesBefore = entriesTotal();
        int64_t entryOffset = entryOffsetAdding(record.identifiant, trailerIdentification);
        if (entriesTotal() != entriesBefore) trailerWritten = false;
        if (record.isCompound()) {
            writeEntry(entryOffset, RetrolexiconEntry::compound(record.identifiant_a, record.identifiant_s));
        } else {
            writeSimple(entryOffset, record, batching ? lexiconIdentification : trailerIdentification);
            trailerWritten = batching;
        }
    }
    if (!trailerWritten) writeTrailer(Trailer({}, lexiconIdentification));
    trailerIdentification = lexiconIdentification;
}

// A block size of 0 appends nothing: addRetroWords then refuses the record.
void TulmRetrolexicon::addEntriesBlocksBelow(uint32_t ident) {
    if (!isWriter) fail("TulmRetrolexicon::addRetroWords retro lexicon is not writable");
    if (dataEntriesBlocSize == 0) return;
    while (uint64_t(ident) >= entriesTotal() + dataEntriesBlocSize) addEntriesBlock(trailerIdentification);
}

// The entry of `ident`, appending one block when it lies just beyond the
// last one.
int64_t TulmRetrolexicon::entryOffsetAdding(uint32_t ident, const Identification& lexiconIdentification) {
    int64_t entryOffset = getEntryOffset(ident);
    if (entryOffset != 0) return entryOffset;
    // A block size of 0 would append a block that holds nothing.
    if (dataEntriesBlocSize == 0) fail("TulmRetrolexicon::addRetroWords : ");
    addEntriesBlock(lexiconIdentification);
    entryOffset = getEntryOffset(ident);
    if (entryOffset == 0) fail("TulmRetrolexicon::addRetroWords : ");
    return entryOffset;
}

// The entry (lexicon/RetrolexiconEntry.h); a simple one leaves its last two
// bytes as they are.
void TulmRetrolexicon::writeEntry(int64_t entryOffset, const RetrolexiconEntry& entry) {
    const auto bytes = entry.encode();
    file.writeAt(entryOffset, {TulmFile::Bytes(bytes.data(), entry.encodedSize())});
}

// The word bytes and a fresh trailer where the trailer stood, then the simple
// entry that points at them.
void TulmRetrolexicon::writeSimple(int64_t entryOffset, const RetroWord& record,
                                   const Identification& lexiconIdentification) {
    int64_t wordOffset = positionAtTrailer();
    const RetrolexiconEntry entry =
        RetrolexiconEntry::simple(static_cast<uint32_t>(record.mot_simple.size()), wordOffset);
    file.createWriteBuffer(MAX_WORD_BYTES + trailerSize());
    file.writeRawString(record.mot_simple);
    // A word longer than 255 bytes is refused by the write buffer above; an
    // offset past 5 bytes is refused here, before anything is written.
    if (!entry.fits()) throw BadUseException("value out of range in TulmRetrolexicon::addRetroWords " + fileName);
    Trailer({}, lexiconIdentification).encodeTo(file);
    file.writeBufferToFile();
    writeEntry(entryOffset, entry);
}

// ---------------------------------------------------------------- batches

void TulmRetrolexicon::beginBatch() {
    if (!isWriter) fail("TulmRetrolexicon::addRetroWords retro lexicon is not writable");
    if (batching) throw BadUseException("TulmRetrolexicon::beginBatch : batch already begun " + fileName);
    batchIdentification = trailerIdentification;
    beginDeferredWrites();
    batching = true;
}

// The records go out under the identification the file held (as outside a
// batch, where each record's trailer carries it), the new one last.
void TulmRetrolexicon::commitBatch() {
    if (!batching) return;
    const Trailer interim({}, batchIdentification);
    writeDeferred(&interim);
    batchIdentification = trailerIdentification;
    beginDeferredWrites();
}

void TulmRetrolexicon::endBatch() {
    if (!batching) return;
    const Trailer interim({}, batchIdentification);
    writeDeferred(&interim);
    batching = false;
}

void TulmRetrolexicon::abandonBatch() {
    if (!batching) return;
    batching = false;
    dropDeferredWrites();
    getFileIdentification(trailerIdentification);
}

// ---------------------------------------------------------------- reading

bool TulmRetrolexicon::getRetroWord(uint32_t ident, RetroWord& retroWord) {
    int64_t entryOffset = getEntryOffset(ident);
    if (entryOffset == 0) return false;
    const std::optional<RetrolexiconEntry> entry = RetrolexiconEntry::decode(file.readAt(entryOffset, ENTRY_SIZE));
    if (!entry) fail("TulmRetrolexicon::getRetroWord : ");
    switch (entry->kind) {
        case RetrolexiconEntry::Kind::Compound:
            retroWord = RetroWord(ident, entry->identifiant_a, entry->identifiant_s);
            return true;
        case RetrolexiconEntry::Kind::Simple:
            file.decode(file.readAt(entry->wordOffset, entry->wordLength));
            retroWord = RetroWord(ident, file.readRawString(entry->wordLength));
            return true;
        default:
            return false;
    }
}

TulmRetrolexicon::RetroWord TulmRetrolexicon::requireRecord(uint32_t ident, const char* missing) {
    RetroWord record;
    if (!getRetroWord(ident, record)) fail(missing);
    return record;
}

// Walks the chain of pairs from the last word back to the first, inserting
// each word at the front. The bound on the number of words also ends the walk
// on a damaged file whose pairs form a cycle.
bool TulmRetrolexicon::getComponents(uint32_t ident, std::vector<std::string>& components) {
    components.clear();
    RetroWord current;
    if (!getRetroWord(ident, current)) return false;
    while (current.isCompound()) {
        RetroWord last = requireRecord(current.identifiant_s, "TulmRetrolexicon::getComponents A : ");
        if (last.isCompound()) fail("TulmRetrolexicon::getComponents B : ");
        components.insert(components.begin(), std::move(last.mot_simple));
        current = requireRecord(current.identifiant_a, "TulmRetrolexicon::getComponents C : ");
        if (components.size() == MAX_COMPONENTS) fail("TulmRetrolexicon::getComponents D : ");
    }
    components.insert(components.begin(), std::move(current.mot_simple));
    return true;
}

}  // namespace quorvel::tulmex
