// The lexicon index: the persistent lexicon, a hash table on a definition
// index.
//
// Every word and every compound word (an ordered sequence of words) gets a
// stable identifier 1, 2, 3, ... in order of creation; 0 means "none". The
// identification in the file's trailer counts the identifiers handed out
// (lexicon_words_nb) and stamps the last change (lexicon_time).
//
// A word is hashed to a key (computeWordHash modulo N, N = the entry count of
// the file's first block, read from the file). The definition stored under a
// key holds every word with that key, each with its simple identifier and the
// compounds that end with it. A compound w1 .. wk (k >= 2) is the pair
// (identifier of w1 .. wk-1, wk), recorded in the definition of wk.
//
// The definition of a key, its word entries with their compounds, is drawn
// beside its codec in lexicon/LexiconIndexDefinition.h.
//
// No specifics in the trailer (storage/Trailer.h).
//
// With a retro lexicon attached, every identifier created here is also
// written there, after this file, with the same identification.
#pragma once

#include <concepts>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lexicon/LexiconIndexDefinition.h"
#include "lexicon/TulmRetrolexicon.h"
#include "storage/TulmIndex.h"

namespace quorvel::tulmex {

class TulmLexiconIndex : public TulmIndex {
public:
    static constexpr uint8_t FLAG_DEFINITION = LexiconIndexDefinition::FLAG_DEFINITION;
    static constexpr uint32_t DEFINITION_MINIMUM_SIZE = LexiconIndexDefinition::MINIMUM_SIZE;
    static constexpr uint32_t DEFINITION_HEADER_SIZE = LexiconIndexDefinition::HEADER_SIZE;

    using CompoundEntry = LexiconIndexDefinition::CompoundEntry;
    using DefinitionWord = LexiconIndexDefinition::WordEntry;

    // A key's definition in memory, in entry order.
    using DefinitionWords = std::list<DefinitionWord>;

    // Opens or creates `fileNameExtensionless` + ".tulmlexiconindex", and the
    // retro lexicon beside it when `withRetrolexicon` is true.
    TulmLexiconIndex(const std::string& fileNameExtensionless, bool isWriter, bool withRetrolexicon,
                     uint32_t indirectionBlocSize, uint32_t retroIndirectionBlocSize);
    ~TulmLexiconIndex() override;

    static uint32_t computeWordHash(const std::string& word);

    // The identifier of the whole sequence, creating what is missing.
    uint32_t addWord(const std::vector<std::string>& components);
    // Batches of additions: between beginBatch() and endBatch(), addWord
    // works as outside a batch, but the writes of both files are held in
    // memory (TulmIndex's and TulmRetrolexicon's batches) and written
    // together, the lexicon index first, then the retro lexicon: each key's
    // definition is read from the file once, however many words it gains,
    // and the files come out with the bytes that the same additions give
    // outside a batch. commitBatch() writes what is held and goes on;
    // abandonBatch() forgets it after a failure (the files are as the last
    // write of the batch left them, in step; the identifiers handed out since
    // are not handed out again, as after a failed addition). A batch also
    // writes what it holds whenever that passes BATCH_BYTES, and whenever the
    // lexicon index's batch has to (TulmIndex's batches).
    //
    // A batch begun with `deferDefinitions` (the indexing pipeline's, which
    // registers many new words at once) goes further: a key's definition is
    // decoded once and kept in memory while it gains words, and encoded once
    // when the batch writes, instead of being encoded again at every word.
    // Each definition comes out with the bytes the same additions give one
    // at a time (the same entries in the same order); where the definitions
    // lie in the file may differ. A definition whose entries do not all
    // decode (a damaged file) is not kept: additions to its key go to the
    // file as they would one at a time. Lookups see the words kept in memory
    // (getDefinitionWords, which reads the file, does not); batchBytes()
    // counts what they take.
    static constexpr uint64_t BATCH_BYTES = 8u << 20;
    void beginBatch(bool deferDefinitions = false);
    void commitBatch();
    void endBatch();
    void abandonBatch();
    uint64_t batchBytes() const { return TulmIndex::batchBytes() + deferredBytes; }
    // addWord of each sequence in order, in one batch (within the caller's
    // batch when one is begun); their identifiers. A failure abandons a batch
    // begun here.
    std::vector<uint32_t> addWords(const std::vector<std::vector<std::string>>& sequences);

    // The identifier of the whole sequence; 0 when any step is missing. The
    // words may be any range of strings or string views (the bindings pass
    // views of the words where Python keeps them): a word that is not a
    // std::string already is copied into one reused string, the form
    // getIdentifiant looks up.
    template <std::ranges::input_range Words>
        requires std::convertible_to<std::ranges::range_reference_t<Words>, std::string_view>
    uint32_t getWordId(const Words& components) {
        uint32_t ident = 0;
        std::string copy;
        for (const auto& word : components) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(word)>, std::string>) {
                ident = getIdentifiant(word, ident);
            } else {
                copy.assign(std::string_view(word));
                ident = getIdentifiant(copy, ident);
            }
            if (ident == 0) break;
        }
        return ident;
    }
    // The same for a list of words, braced lists included.
    uint32_t getWordId(const std::vector<std::string>& components) {
        return getWordId<std::vector<std::string>>(components);
    }
    // Simple identifier of `word` (prefix 0) or of the pair (prefix, word).
    uint32_t getIdentifiant(const std::string& word, uint32_t prefix);

    // Reads the definition of the word's key into `definitionWords` (entries
    // inserted at the front as they are read) and returns the word's entry,
    // inserting a new one at the front when it has none.
    DefinitionWord& getDefinitionWords(const std::string& word, DefinitionWords& definitionWords);
    // Stores `definitionWords` under `key` with the in-memory identification.
    void setDefinitionWords(uint32_t key, const DefinitionWords& definitionWords);

    bool getComponents(uint32_t ident, std::vector<std::string>& components);
    Identification getIdentification() const { return identification; }
    std::string getRetrolexiconFileName() const;
    uint32_t getKeyCount() const { return keyCount; }
    uint32_t keyOf(const std::string& word) const { return computeWordHash(word) % keyCount; }

    // Brings the retro lexicon of `fileNameExtensionless` back in step with its
    // lexicon index, for instance after a process was killed between the
    // writes of the two files: every identifier of the lexicon index whose
    // retro record is missing or differs gets its record (a word entry gives
    // (identifiant, word); a compound entry gives (identifiant, identifiant_a,
    // identifiant_s = the word's identifiant)), and the retro lexicon then
    // takes the lexicon index's identification, in its last write. A missing
    // retro lexicon is created. `retroIndirectionBlocSize` sizes the blocks
    // appended (0: the size of the retro lexicon's first block). Returns the
    // number of records written. Refuses a damaged lexicon index before
    // writing anything. Never runs by itself.
    static uint32_t repairRetrolexicon(const std::string& fileNameExtensionless, uint32_t retroIndirectionBlocSize);

    static constexpr const char* EXTENSION = ".tulmlexiconindex";
    static std::string fileNameOf(const std::string& fileNameExtensionless) {
        return fileNameExtensionless + EXTENSION;
    }

protected:
    // The retro lexicon's batch is written right after this file's, so that
    // the two stay in step whenever a batch writes.
    void batchWritten() override;

private:
    // The integrity walk reads the definitions as this class does (IndexSetWalk.h).
    friend class IndexSetWalk;
    using RetroWord = TulmRetrolexicon::RetroWord;

    void checkFormat();
    uint32_t addComponent(const std::string& word, uint32_t prefix);
    uint32_t newIdentifier(std::vector<RetroWord>& retroWords, DefinitionWord& entry, const std::string& word,
                           uint32_t prefix);
    // Reads the key's definition and checks its header as
    // checkDefinitionHeader does; nothing when the key has no definition.
    std::optional<TulmFile::Bytes> loadDefinition(uint32_t key, const char* badFlag, const char* badKey);
    // Checks the flag and key of `definition` and leaves the read cursor on
    // its word entries, from the first.
    void checkDefinitionHeader(TulmFile::Bytes definition, uint32_t key, const char* badFlag, const char* badKey);
    // What getIdentifiant found, with the key's definition it read.
    struct LookUp {
        uint32_t ident = 0;
        std::optional<TulmFile::Bytes> definition;
    };
    LookUp lookUp(const std::string& word, uint32_t prefix);
    // getDefinitionWords on a definition already loaded (or none).
    DefinitionWord& collectDefinitionWords(const std::string& word, DefinitionWords& definitionWords, bool loaded);
    // The payload length of the definition in the write buffer, then
    // setDefinition.
    void finishDefinition(uint32_t key);

    // The addition of a component to `definition`, the key's definition
    // whose header was just checked, copying the bytes it leaves alone
    // (every other entry, and the word and compounds of the entry it adds a
    // compound to): the same definition bytes as decoding and re-encoding
    // them. False, with nothing written and no identifier handed out, when an
    // entry is not in the form the encoder writes (a compact integer longer
    // than needed, a 255-byte word), or does not decode.
    bool addByCopy(TulmFile::Bytes definition, const std::string& word, uint32_t prefix,
                   std::vector<RetroWord>& retroWords, uint32_t& ident);
    [[noreturn]] void fail(const char* message) const;
    void openRetrolexicon(const std::string& fileNameExtensionless, bool isWriter, uint32_t retroIndirectionBlocSize);
    // The retro records that the definitions of every key imply, sorted by
    // identifier, after checking that the index is sound (no overlap, every
    // definition decodes under its own key, every identifier handed out once
    // and counted by the identification, every compound's prefix known).
    std::vector<RetroWord> impliedRetroWords();
    void collectRetroWords(uint32_t key, std::vector<RetroWord>& records);
    void checkRetroWords(const std::vector<RetroWord>& records) const;

    // Deferred definitions (see beginBatch). A key's definition kept in
    // memory: its entries in one vector, in entry order or, when `reversed`,
    // in the reverse of it (each addition reverses the entries, which the
    // flag does without moving them).
    struct HeldDefinition {
        std::vector<DefinitionWord> entries;
        // A hash of each entry's word, beside it: a search compares words
        // only where the hashes agree.
        std::vector<size_t> wordHashes;
        bool reversed = false;
        // The entry of `word` (the first in entry order, as a reader finds
        // it); null when there is none.
        DefinitionWord* find(const std::string& word);
        void append(DefinitionWord entry);
        // Reverses the entries, then puts `entry` first when given.
        void reverseAndPrepend(std::optional<DefinitionWord> entry);
    };
    template <class Entries>
    void encodeDefinitionWords(uint32_t key, const Entries& entries);
    // addComponent on the definition kept in memory; nullopt when it cannot
    // be kept (see deferredDefinition).
    std::optional<uint32_t> addDeferred(const std::string& word, uint32_t prefix);
    HeldDefinition* deferredDefinition(uint32_t key);
    // The definition of `key` kept in memory; null when it is not kept.
    HeldDefinition* heldDefinition(uint32_t key);
    void writeDeferred();
    void forgetDeferred();
    static uint64_t heldBytes(const DefinitionWord& entry);

    uint32_t keyCount = 0;
    Identification identification;
    bool deferring = false;
    // The definitions kept in memory with their keys, in the order they
    // were first met; heldAt[key] is a key's place in `held` plus one (0:
    // not kept), sized to the key count once a batch keeps definitions.
    std::vector<std::pair<uint32_t, HeldDefinition>> held;
    std::vector<uint32_t> heldAt;
    uint64_t deferredBytes = 0;
    bool with_retrolexicon;
    std::unique_ptr<TulmRetrolexicon> retrolexicon;
};

}  // namespace quorvel::tulmex
