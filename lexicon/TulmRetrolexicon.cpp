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
    for (const RetroWord& record : retroWords) {
        int64_t entryOffset = entryOffsetAdding(record.identifiant, trailerIdentification);
        if (record.isCompound())
            writeCompound(entryOffset, record);
        else
            writeSimple(entryOffset, record, trailerIdentification);
    }
    writeTrailer(Trailer({}, lexiconIdentification));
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

// Compound entry: 31, identifiant_a (4), identifiant_s (4).
void TulmRetrolexicon::writeCompound(int64_t entryOffset, const RetroWord& record) {
    file.setPosition(entryOffset);
    file.createWriteBuffer(ENTRY_SIZE);
    file.writeInt1(FLAG_COMPOUND);
    file.writeInt4(record.identifiant_a);
    file.writeInt4(record.identifiant_s);
    file.writeBufferToFile();
}

// The word bytes and a fresh trailer where the trailer stood, then the simple
// entry: 37, length (1), offset of the bytes (5).
void TulmRetrolexicon::writeSimple(int64_t entryOffset, const RetroWord& record,
                                   const Identification& lexiconIdentification) {
    int64_t wordOffset = positionAtTrailer();
    file.createWriteBuffer(MAX_WORD_BYTES + trailerSize());
    file.writeRawString(record.mot_simple);
    Trailer({}, lexiconIdentification).encodeTo(file);
    file.writeBufferToFile();

    file.setPosition(entryOffset);
    file.createWriteBuffer(ENTRY_SIZE);
    file.writeInt1(FLAG_SIMPLE);
    file.writeInt1(static_cast<uint32_t>(record.mot_simple.size()));
    file.writeInt5(wordOffset);
    file.writeBufferToFile();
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
    file.decode(file.readAt(entryOffset, ENTRY_SIZE));
    switch (file.readInt1()) {
        case 0:
            return false;
        case FLAG_COMPOUND: {
            uint32_t identA = file.readInt4();
            uint32_t identS = file.readInt4();
            retroWord = RetroWord(ident, identA, identS);
            return true;
        }
        case FLAG_SIMPLE: {
            uint32_t length = file.readInt1();
            int64_t wordOffset = file.readInt5();
            file.decode(file.readAt(wordOffset, length));
            retroWord = RetroWord(ident, file.readRawString(length));
            return true;
        }
        default:
            fail("TulmRetrolexicon::getRetroWord : ");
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
