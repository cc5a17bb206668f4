// The retro lexicon: identifiers back to words.
//
// A pad file with one 9-byte entry per identifier (the entry of identifier i
// is the i-th entry counted over the blocks in chain order; identifier 0 is
// never written) and no specifics. Each record is either a simple word or a
// compound pair (prefix identifier, identifier of the last word).
//
// The entry, 9 bytes, is drawn beside its codec in lexicon/RetrolexiconEntry.h.
//
// Word bytes have no length prefix and no terminator. They are written where
// the trailer stood, and the trailer is written again right behind them, so
// the file grows as: header, first block, word bytes, next block when needed,
// more word bytes, ..., trailer (storage/Trailer.h, no specifics).
//
// The word bytes and their trailer always reach the disk before the entry
// that points at them, and a new identification reaches the trailer only
// after all the records written with it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lexicon/RetrolexiconEntry.h"
#include "storage/TulmPadFile.h"

namespace quorvel::tulmex {

class TulmRetrolexicon : public TulmPadFile {
public:
    static constexpr uint32_t ENTRY_SIZE = RetrolexiconEntry::SIZE;
    // Longest compound that getComponents spells out.
    static constexpr size_t MAX_COMPONENTS = 30;

    // One record. A record is a compound exactly when identifiant_a is not 0;
    // mot_simple is then ignored.
    struct RetroWord {
        uint32_t identifiant = 0;
        std::string mot_simple;
        uint32_t identifiant_a = 0;
        uint32_t identifiant_s = 0;

        RetroWord() = default;
        RetroWord(uint32_t ident, std::string word) : identifiant(ident), mot_simple(std::move(word)) {}
        RetroWord(uint32_t ident, uint32_t identA, uint32_t identS)
            : identifiant(ident), identifiant_a(identA), identifiant_s(identS) {}
        bool isCompound() const { return identifiant_a != 0; }
        bool operator==(const RetroWord&) const = default;
    };

    // Opens or creates `fileNameExtensionless` + ".tulmretrolexicon". An
    // existing file must carry `lexiconIdentification` unless it is (0, 0).
    TulmRetrolexicon(const std::string& fileNameExtensionless, bool isWriter,
                     const Identification& lexiconIdentification, uint32_t indirectionBlocSize);
    ~TulmRetrolexicon() override;

    // Writes the records in order, then `lexiconIdentification` in the
    // trailer (the records themselves go out under the old identification).
    void addRetroWords(const std::vector<RetroWord>& retroWords, const Identification& lexiconIdentification);
    // Appends blocks, each under the identification the file carries, until
    // `ident` lies less than one block beyond the entries. addRetroWords
    // appends one block at most for a record; identifiers that no record
    // will fill (handed out by an addition that failed) can leave the next
    // record further away.
    void addEntriesBlocksBelow(uint32_t ident);
    // Batches: between beginBatch() and endBatch() the writes of
    // addRetroWords and addEntriesBlocksBelow are held in memory and written
    // together (TulmPadFile::writeDeferred): the word bytes of consecutive
    // records in one write, behind them the trailer the file had when the
    // batch began, then their entries a page at a time, then the trailer
    // with the last identification. The file comes out with the bytes the
    // same calls give outside a batch. commitBatch() writes what is held and
    // goes on; abandonBatch() forgets it (the file is as the last commit
    // left it).
    void beginBatch();
    void commitBatch();
    void endBatch();
    void abandonBatch();
    bool inBatch() const { return batching; }
    uint64_t batchBytes() const { return file.deferredBytes(); }
    // False (and `retroWord` untouched) when `ident` has no record.
    bool getRetroWord(uint32_t ident, RetroWord& retroWord);
    // The words of `ident`, first to last; false when it has no record.
    bool getComponents(uint32_t ident, std::vector<std::string>& components);

    static constexpr const char* EXTENSION = ".tulmretrolexicon";
    static std::string fileNameOf(const std::string& fileNameExtensionless) {
        return fileNameExtensionless + EXTENSION;
    }

private:
    void checkFormat();
    int64_t entryOffsetAdding(uint32_t ident, const Identification& lexiconIdentification);
    void writeEntry(int64_t entryOffset, const RetrolexiconEntry& entry);
    void writeSimple(int64_t entryOffset, const RetroWord& record, const Identification& lexiconIdentification);
    // The record of a compound's part; throws `missing` when there is none.
    RetroWord requireRecord(uint32_t ident, const char* missing);
    [[noreturn]] void fail(const char* message) const;

    // A writer's identification as its trailer holds it (only a writer
    // changes its file: see TulmPadFile.h).
    Identification trailerIdentification;
    bool batching = false;
    // The identification the file holds when the batch's writes begin.
    Identification batchIdentification;
};

}  // namespace quorvel::tulmex
