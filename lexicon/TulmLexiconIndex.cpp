#include "lexicon/TulmLexiconIndex.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <limits>
#include <thread>

#include "core/FileException.h"

namespace quorvel::tulmex {

namespace {

constexpr uint32_t SPECIFICS_SIZE = 0;
uint32_t now() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace

TulmLexiconIndex::TulmLexiconIndex(const std::string& fileNameExtensionless, bool isWriter, bool withRetrolexicon,
                                   uint32_t indirectionBlocSize, uint32_t retroIndirectionBlocSize)
    : TulmIndex(fileNameOf(fileNameExtensionless), isWriter, Identification(), SPECIFICS_SIZE,
                DEFINITION_MINIMUM_SIZE, indirectionBlocSize),
      with_retrolexicon(withRetrolexicon) {
    checkFormat();
    // The key count comes from the file, so reopening with another block
    // size keeps every key where it was.
    keyCount = getFirstEntriesBlockSize();
    if (keyCount == 0) fail("TulmLexiconIndex::TulmLexiconIndex null key count ");
    getFileIdentification(identification);
    if (with_retrolexicon) openRetrolexicon(fileNameExtensionless, isWriter, retroIndirectionBlocSize);
}

// A reader opening beside a writer can read this file's identification before
// an addition and the retro lexicon's after it, or the reverse: it reads both
// again a few times before it calls the pair a mismatch, with the described
// text of the retro lexicon's own check.
void TulmLexiconIndex::openRetrolexicon(const std::string& fileNameExtensionless, bool isWriter,
                                        uint32_t retroIndirectionBlocSize) {
    constexpr int PAIR_ATTEMPTS = 50;
    for (int attempt = 1; !isWriter && attempt < PAIR_ATTEMPTS; ++attempt) {
        auto retro = std::make_unique<TulmRetrolexicon>(fileNameExtensionless, false, Identification(),
                                                        retroIndirectionBlocSize);
        Identification retroIdentification;
        retro->getFileIdentification(retroIdentification);
        if (retroIdentification == identification) {
            retrolexicon = std::move(retro);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        getFileIdentification(identification);
    }
    retrolexicon = std::make_unique<TulmRetrolexicon>(fileNameExtensionless, isWriter, identification,
                                                      retroIndirectionBlocSize);
}

TulmLexiconIndex::~TulmLexiconIndex() = default;

void TulmLexiconIndex::fail(const char* message) const { throw TulmLexiconIndexException(message + fileName); }

// A reader takes the entry and specifics sizes from the file; a file of
// another kind would be decoded as garbage.
void TulmLexiconIndex::checkFormat() {
    if (dataEntrySize != ENTRY_SIZE || specificsSize != SPECIFICS_SIZE)
        fail("TulmLexiconIndex::TulmLexiconIndex not a lexicon index ");
}

uint32_t TulmLexiconIndex::computeWordHash(const std::string& word) {
    uint32_t hash = 0x55555555;
    for (size_t i = 0; i < word.size(); ++i)
        hash ^= uint32_t(static_cast<unsigned char>(word[i])) << ((5 * i) % 23);
    return hash;
}

std::string TulmLexiconIndex::getRetrolexiconFileName() const {
    return retrolexicon ? retrolexicon->getFileName() : std::string();
}

bool TulmLexiconIndex::getComponents(uint32_t ident, std::vector<std::string>& components) {
    if (!with_retrolexicon) fail("TulmLexiconIndex::getComponents No retro lexicon ");
    return retrolexicon->getComponents(ident, components);
}

// ---------------------------------------------------------------- lookups

std::optional<TulmFile::Bytes> TulmLexiconIndex::loadDefinition(uint32_t key, const char* badFlag,
                                                                const char* badKey) {
    const std::optional<TulmFile::Bytes> definition = getDefinition(key, 0);
    if (definition) checkDefinitionHeader(*definition, key, badFlag, badKey);
    return definition;
}

void TulmLexiconIndex::checkDefinitionHeader(TulmFile::Bytes definition, uint32_t key, const char* badFlag,
                                             const char* badKey) {
    switch (LexiconIndexDefinition::decodeHeader(file, definition, key)) {
    case LexiconIndexDefinition::Fault::None: return;
    case LexiconIndexDefinition::Fault::Flag: fail(badFlag);
    case LexiconIndexDefinition::Fault::Key: fail(badKey);
    }
}

uint32_t TulmLexiconIndex::getIdentifiant(const std::string& word, uint32_t prefix) {
    if (deferring) {
        if (HeldDefinition* definition = heldDefinition(keyOf(word)); definition != nullptr) {
            const DefinitionWord* entry = definition->find(word);
            return entry == nullptr ? 0 : LexiconIndexDefinition::findIdentifiant(*entry, prefix);
        }
    }
    return readRetried([&] { return lookUp(word, prefix).ident; });
}

TulmLexiconIndex::LookUp TulmLexiconIndex::lookUp(const std::string& word, uint32_t prefix) {
    LookUp found{0, loadDefinition(keyOf(word), "TulmLexiconIndex::getIdentifiant A : ",
                                   "TulmLexiconIndex::getIdentifiant B : ")};
    if (found.definition) found.ident = LexiconIndexDefinition::findIdentifiant(file, word, prefix);
    return found;
}

// ---------------------------------------------------------------- update

TulmLexiconIndex::DefinitionWord& TulmLexiconIndex::getDefinitionWords(const std::string& word,
                                                                       DefinitionWords& definitionWords) {
    const std::optional<TulmFile::Bytes> definition = loadDefinition(
        keyOf(word), "TulmLexiconIndex::getDefinitionWords A : ", "TulmLexiconIndex::getDefinitionWords B : ");
    return collectDefinitionWords(word, definitionWords, definition.has_value());
}

// Decodes the entries of the definition whose header was just checked (when
// `loaded`).
TulmLexiconIndex::DefinitionWord& TulmLexiconIndex::collectDefinitionWords(const std::string& word,
                                                                          DefinitionWords& definitionWords,
                                                                          bool loaded) {
    definitionWords.clear();
    DefinitionWord* match = nullptr;
    if (loaded) {
        while (!file.endOfReadBuffer()) {
            definitionWords.push_front(LexiconIndexDefinition::decodeEntry(file));
            if (match == nullptr && definitionWords.front().word == word) match = &definitionWords.front();
        }
    }
    if (match != nullptr) return *match;
    definitionWords.push_front(DefinitionWord{word, 0, {}});
    return definitionWords.front();
}

// The header, then the word entries front to back; setDefinition pads the
// definition to its minimum size.
template <class Entries>
void TulmLexiconIndex::encodeDefinitionWords(uint32_t key, const Entries& entries) {
    const uint64_t capacity = LexiconIndexDefinition::capacityFor(entries);
    file.createWriteBuffer(static_cast<uint32_t>(std::min<uint64_t>(capacity, std::numeric_limits<uint32_t>::max())));
    LexiconIndexDefinition::encodeHeader(file, key);
    for (const DefinitionWord& entry : entries) LexiconIndexDefinition::encodeEntry(file, entry);
    finishDefinition(key);
}

void TulmLexiconIndex::setDefinitionWords(uint32_t key, const DefinitionWords& definitionWords) {
    encodeDefinitionWords(key, definitionWords);
}

void TulmLexiconIndex::finishDefinition(uint32_t key) {
    uint32_t length = file.getWriteBufferLength();
    // The payload length and the area size are 3-byte fields.
    if (length > MAX_AREA_SIZE) fail("TulmLexiconIndex::setDefinitionWords definition too large ");
    LexiconIndexDefinition::encodePayloadLength(file);
    setDefinition(key, file.writtenBytes(), Trailer({}, identification));
}

// The new definition has the entries in the order the decoding path gives
// them (LexiconIndexDefinition::encodeAddition).
bool TulmLexiconIndex::addByCopy(TulmFile::Bytes definition, const std::string& word, uint32_t prefix,
                                 std::vector<RetroWord>& retroWords, uint32_t& ident) {
    LexiconIndexDefinition::Scan found;
    try {
        if (!LexiconIndexDefinition::scan(file, word, found)) return false;
    } catch (const FileException&) {
        return false;  // the decoding path reports it
    }
    const bool known = found.match < found.entries.size();
    // A known word gains one compound; anything else (an entry without its
    // simple identifier, which only damage leaves) goes the decoding way.
    if (known && (prefix == 0 || found.matched.identifiant == 0)) return false;
    DefinitionWord entry{word, known ? found.matched.identifiant : 0, {}};
    ident = newIdentifier(retroWords, entry, word, prefix);
    LexiconIndexDefinition::encodeAddition(file, definition, keyOf(word), found, entry);
    finishDefinition(keyOf(word));
    return true;
}

// Hands out the identifiers that `entry` lacks: the simple identifier of a
// new word, then the compound (prefix, word). The in-memory count keeps them
// even if the writes that follow fail, so they are never handed out twice.
uint32_t TulmLexiconIndex::newIdentifier(std::vector<RetroWord>& retroWords, DefinitionWord& entry,
                                         const std::string& word, uint32_t prefix) {
    uint32_t needed = (entry.identifiant == 0 ? 1 : 0) + (prefix != 0 ? 1 : 0);
    uint32_t& count = identification.lexicon_words_nb;
    if (count > std::numeric_limits<uint32_t>::max() - needed) fail("TulmLexiconIndex::addWord no identifier left ");
    if (entry.identifiant == 0) {
        entry.identifiant = ++count;
        retroWords.emplace_back(entry.identifiant, word);
    }
    if (prefix != 0) {
        ++count;
        entry.compounds.push_back({prefix, count});
        retroWords.emplace_back(count, prefix, entry.identifiant);
    }
    identification.lexicon_time = now();
    return count;
}

// One component: nothing is written when (prefix, word) is known; otherwise
// the lexicon index file is written completely, then the retro lexicon. The
// lookup and the update share one read of the key's definition: the update
// walks again, from its first entry, the definition that the lookup returned
// (the file cannot have changed in between), copying the entries it leaves
// alone, or decoding and re-encoding them all when their bytes are not in
// the encoder's form; setDefinition reuses the entry that the lookup read.
uint32_t TulmLexiconIndex::addComponent(const std::string& word, uint32_t prefix) {
    if (deferring) {
        if (const std::optional<uint32_t> ident = addDeferred(word, prefix)) return *ident;
        // A definition whose entries do not all decode is changed as one
        // addition at a time changes it (which may find the word before the
        // damage, or refuse the addition).
    }
    const LookUp found = lookUp(word, prefix);
    if (found.ident != 0) return found.ident;
    uint32_t ident = 0;
    const uint32_t key = keyOf(word);
    auto rewind = [&] {
        checkDefinitionHeader(*found.definition, key, "TulmLexiconIndex::getDefinitionWords A : ",
                              "TulmLexiconIndex::getDefinitionWords B : ");
    };
    std::vector<RetroWord> retroWords;
    const bool loaded = found.definition.has_value();
    if (loaded) rewind();
    if (!loaded || !addByCopy(*found.definition, word, prefix, retroWords, ident)) {
        if (loaded) rewind();
        DefinitionWords definitionWords;
        DefinitionWord& entry = collectDefinitionWords(word, definitionWords, loaded);
        ident = newIdentifier(retroWords, entry, word, prefix);
        setDefinitionWords(key, definitionWords);
    }
    if (retrolexicon && !retroWords.empty()) {
        // Identifiers handed out by additions that failed have no record and
        // can put this one more than a block beyond the retro lexicon's
        // entries.
        retrolexicon->addEntriesBlocksBelow(retroWords.front().identifiant);
        retrolexicon->addRetroWords(retroWords, identification);
    }
    return ident;
}

uint32_t TulmLexiconIndex::addWord(const std::vector<std::string>& components) {
    if (!isWriter) fail("TulmLexiconIndex::addWord lexicon is not writable");
    // Both files must still be this object's, or the lexicon index would be
    // written and its retro lexicon refused.
    checkWriterLock();
    if (retrolexicon) retrolexicon->checkWriterLock();
    // An interrupt during the update is held until every component is on
    // disk in both files.
    TulmFile::ProtectedUpdate update;
    uint32_t prefix = 0;
    for (const std::string& word : components) prefix = addComponent(word, prefix);
    return prefix;
}

// ---------------------------------------------------------------- batches

void TulmLexiconIndex::beginBatch(bool deferDefinitions) {
    if (!isWriter) fail("TulmLexiconIndex::addWord lexicon is not writable");
    TulmIndex::beginBatch();
    if (retrolexicon) retrolexicon->beginBatch();
    deferring = deferDefinitions;
}

// The lexicon index first, then (batchWritten) the retro lexicon: a process
// killed in between leaves the index ahead of its retro lexicon, which
// repairRetrolexicon brings in step, as outside a batch.
void TulmLexiconIndex::commitBatch() {
    TulmFile::ProtectedUpdate update;
    writeDeferred();
    TulmIndex::commitBatch();
}

void TulmLexiconIndex::endBatch() {
    TulmFile::ProtectedUpdate update;
    writeDeferred();
    TulmIndex::endBatch();
    if (retrolexicon) retrolexicon->endBatch();
    deferring = false;
}

// Within an addition, the batch writes what the additions before it held:
// the retro lexicon then holds exactly their records.
void TulmLexiconIndex::batchWritten() {
    if (retrolexicon && retrolexicon->inBatch()) retrolexicon->commitBatch();
}

void TulmLexiconIndex::abandonBatch() {
    forgetDeferred();
    deferring = false;
    TulmIndex::abandonBatch();
    if (retrolexicon) retrolexicon->abandonBatch();
}

// ---------------------------------------------------------------- deferred definitions

uint64_t TulmLexiconIndex::heldBytes(const DefinitionWord& entry) {
    // The entry with the vector's spare room and its word's hash, the word,
    // the compounds.
    constexpr uint64_t ENTRY_OVERHEAD = 104;
    return ENTRY_OVERHEAD + entry.word.capacity() + entry.compounds.capacity() * sizeof(CompoundEntry);
}

namespace {

size_t heldWordHash(std::string_view word) { return std::hash<std::string_view>{}(word); }

}  // namespace

TulmLexiconIndex::DefinitionWord* TulmLexiconIndex::HeldDefinition::find(const std::string& word) {
    const size_t hash = heldWordHash(word);
    const auto same = [&](size_t i) { return wordHashes[i] == hash && entries[i].word == word; };
    const size_t n = entries.size();
    if (reversed) {
        for (size_t i = n; i-- > 0;)
            if (same(i)) return &entries[i];
    } else {
        for (size_t i = 0; i < n; ++i)
            if (same(i)) return &entries[i];
    }
    return nullptr;
}

void TulmLexiconIndex::HeldDefinition::append(DefinitionWord entry) {
    wordHashes.push_back(heldWordHash(entry.word));
    entries.push_back(std::move(entry));
}

void TulmLexiconIndex::HeldDefinition::reverseAndPrepend(std::optional<DefinitionWord> entry) {
    reversed = !reversed;
    if (!entry) return;
    const size_t hash = heldWordHash(entry->word);
    if (reversed) {
        wordHashes.push_back(hash);
        entries.push_back(std::move(*entry));
    } else {
        wordHashes.insert(wordHashes.begin(), hash);
        entries.insert(entries.begin(), std::move(*entry));
    }
}

// The key's definition as kept in memory, decoded from the file the first
// time the batch needs it; null when its entries do not all decode (a
// damaged file), which the batch then leaves on disk.
TulmLexiconIndex::HeldDefinition* TulmLexiconIndex::heldDefinition(uint32_t key) {
    if (key >= heldAt.size() || heldAt[key] == 0) return nullptr;
    return &held[heldAt[key] - 1].second;
}

TulmLexiconIndex::HeldDefinition* TulmLexiconIndex::deferredDefinition(uint32_t key) {
    if (HeldDefinition* kept = heldDefinition(key); kept != nullptr) return kept;
    HeldDefinition definition;
    uint64_t bytes = 0;
    if (loadDefinition(key, "TulmLexiconIndex::getDefinitionWords A : ", "TulmLexiconIndex::getDefinitionWords B : ")) {
        try {
            while (!file.endOfReadBuffer()) {
                definition.append(LexiconIndexDefinition::decodeEntry(file));
                bytes += heldBytes(definition.entries.back());
            }
        } catch (const FileException&) {
            return nullptr;
        }
    }
    deferredBytes += bytes;
    if (heldAt.size() < keyCount) heldAt.resize(keyCount, 0);
    held.emplace_back(key, std::move(definition));
    heldAt[key] = static_cast<uint32_t>(held.size());
    return &held.back().second;
}

// addComponent on the definition kept in memory. Its entries change as one
// addition at a time changes them on disk: a new word's entry goes first,
// before the old entries from the last to the first; a known word's entry
// gains the compound at its end, in its place among the reversed entries.
std::optional<uint32_t> TulmLexiconIndex::addDeferred(const std::string& word, uint32_t prefix) {
    // Refused as the encoder refuses it, before any identifier is handed out.
    if (word.size() > LexiconIndexDefinition::MAX_WORD_BYTES)
        throw OutWriteBufferException("String length " + file.getFileName());
    HeldDefinition* kept = deferredDefinition(keyOf(word));
    if (kept == nullptr) return std::nullopt;
    HeldDefinition& definition = *kept;
    std::vector<RetroWord> retroWords;
    DefinitionWord* match = definition.find(word);
    uint32_t ident = 0;
    if (match == nullptr) {
        DefinitionWord added{word, 0, {}};
        ident = newIdentifier(retroWords, added, word, prefix);
        deferredBytes += heldBytes(added);
        definition.reverseAndPrepend(std::move(added));
    } else {
        if (const uint32_t known = LexiconIndexDefinition::findIdentifiant(*match, prefix); known != 0) return known;
        const uint64_t heldBefore = heldBytes(*match);
        ident = newIdentifier(retroWords, *match, word, prefix);
        deferredBytes += heldBytes(*match) - heldBefore;
        definition.reverseAndPrepend(std::nullopt);
    }
    if (retrolexicon) {
        retrolexicon->addEntriesBlocksBelow(retroWords.front().identifiant);
        retrolexicon->addRetroWords(retroWords, identification);
    }
    return ident;
}

// Encodes every definition kept in memory into the batch, by key.
void TulmLexiconIndex::writeDeferred() {
    if (held.empty()) return;
    std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < held.size(); ++i) heldAt[held[i].first] = static_cast<uint32_t>(i + 1);
    for (auto& [key, definition] : held) {
        if (definition.reversed) std::reverse(definition.entries.begin(), definition.entries.end());
        encodeDefinitionWords(key, definition.entries);
    }
    forgetDeferred();
}

void TulmLexiconIndex::forgetDeferred() {
    for (const auto& [key, definition] : held) heldAt[key] = 0;
    held.clear();
    deferredBytes = 0;
}

std::vector<uint32_t> TulmLexiconIndex::addWords(const std::vector<std::vector<std::string>>& sequences) {
    const bool own = !inBatch();
    if (own) beginBatch();
    std::vector<uint32_t> idents;
    idents.reserve(sequences.size());
    try {
        for (const std::vector<std::string>& components : sequences) {
            idents.push_back(addWord(components));
            const uint64_t held = batchBytes() + (retrolexicon ? retrolexicon->batchBytes() : 0);
            if (held > BATCH_BYTES) commitBatch();
        }
        if (own) endBatch();
    } catch (...) {
        if (own) abandonBatch();
        throw;
    }
    return idents;
}

}  // namespace quorvel::tulmex
