// Repair of a retro lexicon that fell behind its lexicon index.
//
// The lexicon index is written before its retro lexicon, so a process killed
// between the two writes leaves the lexicon index ahead: its identification
// counts identifiers that the retro lexicon lacks, and the pair refuses to
// open together. Everything the retro lexicon should hold can be read back
// from the lexicon index's definitions, which the repair walks key by key.
#include <algorithm>

#include "core/FileException.h"
#include "lexicon/TulmLexiconIndex.h"

namespace quorvel::tulmex {

namespace {

// The block size for records beyond the retro lexicon's blocks: the caller's,
// or that of the file's first block. A missing file is created with the
// caller's size.
uint32_t retroBlocSize(const std::string& fileNameExtensionless, uint32_t requested) {
    if (requested != 0) return requested;
    try {
        TulmRetrolexicon probe(fileNameExtensionless, false, TulmPadFile::Identification(), 0);
        return probe.getFirstEntriesBlockSize();
    } catch (const OpenFileException&) {
        return 0;
    }
}

}  // namespace

uint32_t TulmLexiconIndex::repairRetrolexicon(const std::string& fileNameExtensionless,
                                              uint32_t retroIndirectionBlocSize) {
    std::vector<RetroWord> records;
    Identification identification;
    {
        TulmLexiconIndex lexicon(fileNameExtensionless, false, false, 0, 0);
        records = lexicon.impliedRetroWords();
        identification = lexicon.getIdentification();
    }
    const uint32_t blocSize = retroBlocSize(fileNameExtensionless, retroIndirectionBlocSize);
    // Held until the repair is complete; interrupted anyway (killed), the
    // retro lexicon keeps its old identification, the pair still refuses to
    // open and the repair can simply run again.
    TulmFile::ProtectedUpdate update;
    TulmRetrolexicon retrolexicon(fileNameExtensionless, true, Identification(), blocSize);
    Identification before;
    retrolexicon.getFileIdentification(before);
    std::vector<RetroWord> missing;
    for (const RetroWord& record : records) {
        RetroWord found;
        bool present = false;
        try {
            present = retrolexicon.getRetroWord(record.identifiant, found);
        } catch (const FileException&) {
            // An unreadable record is rewritten like a missing one.
        }
        if (!present || !(found == record)) missing.push_back(record);
    }
    if (missing.empty() && before == identification) return 0;
    // Identifiers that no definition holds (handed out by additions that
    // failed) leave no record: the blocks up to the last missing record are
    // appended first, however far it lies beyond the others (addRetroWords
    // appends one more when needed).
    if (!missing.empty()) retrolexicon.addEntriesBlocksBelow(missing.back().identifiant);
    retrolexicon.addRetroWords(missing, before);
    retrolexicon.addRetroWords({}, identification);
    return static_cast<uint32_t>(missing.size());
}

std::vector<TulmLexiconIndex::RetroWord> TulmLexiconIndex::impliedRetroWords() {
    std::vector<RetroWord> records;
    try {
        analyseIndex();
        for (uint32_t key = 0; key < keyCount; ++key) collectRetroWords(key, records);
        std::sort(records.begin(), records.end(),
                  [](const RetroWord& a, const RetroWord& b) { return a.identifiant < b.identifiant; });
        checkRetroWords(records);
    } catch (const FileException& caught) {
        reportReplacedException(caught);
        fail("TulmLexiconIndex::repairRetrolexicon damaged lexicon index ");
    }
    return records;
}

// Every word entry of the key's definition gives its simple record, and each
// of its compound entries a compound record ending with the word.
void TulmLexiconIndex::collectRetroWords(uint32_t key, std::vector<RetroWord>& records) {
    if (!loadDefinition(key, "TulmLexiconIndex::getDefinitionWords A : ", "TulmLexiconIndex::getDefinitionWords B : "))
        return;
    while (!file.endOfReadBuffer()) {
        const DefinitionWord entry = LexiconIndexDefinition::decodeEntry(file);
        if (keyOf(entry.word) != key) fail("TulmLexiconIndex::repairRetrolexicon word under another key ");
        records.emplace_back(entry.identifiant, entry.word);
        for (const CompoundEntry& compound : entry.compounds)
            records.emplace_back(compound.identifiant, compound.identifiant_a, entry.identifiant);
    }
}

// `records` sorted by identifier.
void TulmLexiconIndex::checkRetroWords(const std::vector<RetroWord>& records) const {
    const uint32_t count = identification.lexicon_words_nb;
    for (size_t i = 0; i < records.size(); ++i) {
        const uint32_t ident = records[i].identifiant;
        if (ident == 0 || ident > count) fail("TulmLexiconIndex::repairRetrolexicon identifier out of range ");
        if (i > 0 && records[i - 1].identifiant == ident)
            fail("TulmLexiconIndex::repairRetrolexicon identifier handed out twice ");
    }
    const auto known = [&records](uint32_t ident) {
        return std::binary_search(records.begin(), records.end(), RetroWord(ident, std::string()),
                                  [](const RetroWord& a, const RetroWord& b) { return a.identifiant < b.identifiant; });
    };
    for (const RetroWord& record : records)
        if (record.isCompound() && !known(record.identifiant_a))
            fail("TulmLexiconIndex::repairRetrolexicon compound of an unknown prefix ");
}

}  // namespace quorvel::tulmex
