// The local index: for every document, the terms it contains with their
// category and the places (position, length) where they occur.
//
// A definition index whose file is named file_name_extensionless +
// ".tulmlocalindex". Callers name documents by their own 32-bit identifiers
// (external); the index stores each document under an internal identifier
// that it hands out itself, 1, 2, 3, ... in order of first appearance.
//
// The translation external -> internal comes from the companion file
// (TulmLocalIndexCompanion, file_name_extensionless + ".tulmlocalmap") when
// it describes the index as it is: opening then reads neither the entries
// nor the definitions. Otherwise it is rebuilt in memory from the definition
// headers at opening (which reports a damaged header there), and a writer
// writes the companion anew. A writer records every change in the companion;
// a reader follows a writer by reading the changes appended to the companion,
// then the headers of the documents added beyond them, when a lookup misses.
// Every document a reader reads has its header checked; a writer checks the
// header of a document the companion names before reading, rewriting or
// erasing it. When a header does not match, the translation is rebuilt from
// all the headers, which then reports a damaged header as an opening would.
// A document the companion does not name (or names erased) is not taken on
// its word either: damage there would hide a document, and make a writer
// store it a second time. The first such miss reads every header, as an
// opening without a companion does; the companion stays in use when it
// names exactly the documents the headers name (its misses are then final
// until a reader takes up changes it has not compared), and is otherwise
// dropped for the translation read from the headers (a writer writes it
// anew from them).
//
// The definition stored under an internal identifier, the document's terms
// with their localisations behind a head naming the document, is drawn beside
// its codec in documents/LocalIndexDefinition.h.
//
// Trailer specifics (storage/Trailer.h): the last internal identifier handed
// out and the number of documents, 4 bytes little-endian each. A new file
// holds 0 and 0.
//
// Limits: internal identifiers below 16,777,216, at most 255 localisations per
// term, lengths of at most 255, definitions below 16,777,216 bytes; what does
// not fit is refused before anything is written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "documents/LocalIndexDefinition.h"
#include "documents/TulmLocalIndexCompanion.h"
#include "storage/TulmIndex.h"

namespace quorvel::tulmex {

class TulmLocalIndex : public TulmIndex {
public:
    static constexpr uint8_t FLAG_LOCALDEF = LocalIndexDefinition::FLAG_LOCALDEF;
    static constexpr uint32_t DEFINITION_MINIMUM_SIZE = LocalIndexDefinition::MINIMUM_SIZE;
    static constexpr uint32_t HEADER_SIZE = LocalIndexDefinition::HEADER_SIZE;
    static constexpr uint32_t IDENTS_SIZE = LocalIndexDefinition::HEAD_SIZE;
    static constexpr uint32_t SPECIFICS_SIZE = 8;
    static constexpr uint32_t MAX_INTERNAL_ID = LocalIndexDefinition::MAX_INTERNAL_ID;
    static constexpr uint32_t MAX_LOCALISATIONS = LocalIndexDefinition::MAX_LOCALISATIONS;
    static constexpr uint32_t MAX_LENGTH = LocalIndexDefinition::MAX_LENGTH;
    static constexpr const char* EXTENSION = ".tulmlocalindex";
    static std::string fileNameOf(const std::string& fileNameExtensionless) {
        return fileNameExtensionless + EXTENSION;
    }

    using Localisation = LocalIndexDefinition::Localisation;
    using Term = LocalIndexDefinition::Term;

    TulmLocalIndex(const std::string& fileNameExtensionless, bool isWriter,
                   const Identification& lexiconIdentification, uint32_t indirectionBlocSize);
    ~TulmLocalIndex() override;

    // Fills `localDef` (cleared first) with the document's terms; false when
    // the document has no definition.
    bool getLocalIndex(uint32_t ident, std::vector<Term>& localDef);
    // The number of terms of the document; false when it has no definition.
    // Any failure is reported on standard error and replaced by a
    // TulmLocalIndexException whose detail is the file name alone.
    bool getLocalLength(uint32_t ident, uint32_t& termCount);
    // Stores the document's definition (an empty list erases it), as one
    // protected update. Input the format cannot hold is refused first.
    void setLocalDef(uint32_t ident, const std::vector<Term>& localDef, const Identification& fileIdentification);
    // The same for terms whose places are held elsewhere (the same bytes).
    using TermView = LocalIndexDefinition::TermView;
    void setLocalDefViews(uint32_t ident, std::span<const TermView> localDef, const Identification& fileIdentification);
    // Batches (TulmIndex): the writes of setLocalDef are held in memory and
    // written together, the index's first and then the companion's changes
    // that describe them, in one append. A reader following the writer sees
    // the documents of a batch once it is written, through their headers
    // until the companion has them. abandonBatch() forgets what is held and
    // reads the translation from the file again (without a companion, whose
    // upkeep stops); it throws when the file cannot be read, and the object
    // must then not write again.
    void beginBatch();
    void commitBatch();
    void endBatch();
    void abandonBatch();
    // The document count written by the last update of the file.
    uint32_t getDocCount();
    // A writer's second witness of the documents it does not hold (the
    // document lengths of the same index set, say): a document that both the
    // companion and the witness say is absent is taken as absent without
    // reading every header. Without one (the default), such a miss is
    // checked against the headers as described above.
    void setAbsenceWitness(std::function<bool(uint32_t)> absent) { absenceWitness = std::move(absent); }
    // Records the documents whose internal identifiers lie in [first, end).
    void fillDocIdTradExtInt(uint64_t first, uint64_t end);

    using CompanionStats = TulmLocalIndexCompanion::CompanionStats;
    std::string getCompanionFileName() const { return companionFileName; }
    // The companion file as it is on disk, compared with the index as it is
    // now; `in_use` tells whether this object looks documents up through a
    // companion.
    CompanionStats analyseCompanion();

protected:
    // Appends the companion's changes held for what the batch wrote.
    void batchWritten() override;

private:
    // The integrity walk reads the definitions as this class does (IndexSetWalk.h).
    friend class IndexSetWalk;
    using Stamp = TulmLocalIndexCompanion::Stamp;
    using Pair = TulmLocalIndexCompanion::Pair;

    // The index's trailer and size now.
    Stamp currentStamp();
    // Takes the companion up when it describes the index; false, with
    // nothing changed, when it does not.
    bool takeUpCompanion();
    // Why `candidate` does not describe the index in `state` ("" when it
    // does): its stamp, then the heads of the documents it samples.
    std::string mismatch(TulmLocalIndexCompanion& candidate, const Stamp& state);
    void adopt(std::unique_ptr<TulmLocalIndexCompanion> candidate, const Stamp& state);
    // Writer: writes the companion from the translation in memory and takes
    // it up (the translation in memory is then dropped).
    void writeCompanion();
    // Writer: the highest internal identifier up to `stored` whose entry
    // holds a definition.
    uint32_t highestDefinedInternalId(uint32_t stored);
    // What this object knows of `ident` without reading the file.
    uint32_t knownInternalId(uint32_t ident) const;
    // Reader: what was added since this object last looked (changes of the
    // companion, then headers); writer: headers beyond its last identifier.
    void refresh();
    // Rebuilds the translation from every header and drops the companion;
    // on failure everything stays as it was.
    void remapFromScratch();
    // What every header gives, read as an opening without a companion reads
    // it; the object's own translation stays as it was (also on failure).
    struct HeadScan {
        std::map<uint32_t, uint32_t> translation;  // external -> internal
        uint32_t lastInternalId = 0;
        std::multimap<uint32_t, uint32_t> shadowed;
    };
    HeadScan scanAllHeads();
    // Why the companion, with the documents `beyond` it, does not give the
    // translation of `scan` ("" when it gives exactly that).
    static std::string disagreement(const TulmLocalIndexCompanion& candidate,
                                    const std::map<uint32_t, uint32_t>& beyond, const HeadScan& scan);
    // A miss of a companion not yet compared with the headers: compares it,
    // keeps it when it agrees, and otherwise takes up the translation of the
    // headers instead (see the top of this file).
    void verifyCompanion();
    // Writer: the internal identifier of `ident`, its header checked when the
    // companion gave it.
    uint32_t writerInternalId(uint32_t ident);
    bool headNames(uint32_t internalId, uint32_t ident);
    uint32_t knownDocCount() const;

    // A document met by the scan of an opening: its internal identifier, the
    // offset of its definition and, once read, the external identifier.
    struct ScannedHead {
        int64_t offset;
        uint32_t internalId;
        uint32_t ident;
    };
    // The scan of fillDocIdTradExtInt, one identifier after the other.
    void scanOneByOne(uint64_t first, uint64_t end);
    // The same scan with large reads: the entries of [first, end) read a
    // chunk at a time, then the 8-byte heads in file order, neighbours read
    // together. False, with nothing recorded, at the first thing that is not
    // a sound head (the caller then scans one by one, which reports it).
    bool scanInBulk(uint64_t first, uint64_t end);
    bool collectEntries(uint64_t first, uint64_t end, std::vector<ScannedHead>& heads);
    bool readHeads(std::vector<ScannedHead>& heads);
    void recordHeads(std::vector<ScannedHead>& heads);
    template <class Terms>
    void storeLocalDef(uint32_t ident, const Terms& localDef, const Identification& fileIdentification);
    template <class Terms>
    uint32_t checkedDefinitionSize(const Terms& localDef) const;
    uint32_t findInternalId(uint32_t ident);
    std::optional<TulmFile::Bytes> loadDocument(uint32_t ident, uint32_t& internalId);
    uint32_t readStoredLastInternalId();
    template <class Error>
    void readHeader(TulmFile::Bytes definition, uint32_t internalId, uint32_t ident);

    // Without a companion, every document; with one, the documents found
    // in the headers beyond it.
    std::map<uint32_t, uint32_t> docIdTradExtInt;
    // A writer's record of the definitions its opening scan found shadowed:
    // a damaged file may hold several definitions naming one document, of
    // which the last (highest internal identifier) is the document. A write
    // of that document erases the others first, so that none of them comes
    // back in place of it (external -> internal identifiers).
    std::multimap<uint32_t, uint32_t> shadowedDefinitions;
    void noteShadowed(uint32_t ident, uint32_t internalId);
    // The highest internal identifier this object handed out or knows of.
    uint32_t lastInternalDocId = 0;
    std::string companionFileName;
    std::unique_ptr<TulmLocalIndexCompanion> companion;
    // With a companion, the writer's document count.
    uint32_t companionDocCount = 0;
    // Whether the companion's misses are final: it was compared with every
    // header, or written by this writer from them, and has taken up no change
    // of another writer since.
    bool companionVerified = false;
    std::function<bool(uint32_t)> absenceWitness;
    // The identification in the trailer after this writer's last update (or
    // at opening), written back when an update fails.
    Identification trailerIdentification;
};

}  // namespace quorvel::tulmex
