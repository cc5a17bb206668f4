// The companion of a local index: the translation from external to internal
// document identifiers, kept in a file beside the index
// (file_name_extensionless + ".tulmlocalmap") so that opening the index need
// not read the head of every document.
//
// The local index file is the truth and does not change; the companion is
// derived from it, and stamped with the state of the index it describes.
// A companion that does not describe the index as it is (missing, written
// before a writer that did not keep it, for another index, truncated,
// damaged) is never an error: the index is then opened by reading every
// document head, as without a companion, and its writer writes the companion
// anew.
//
// File layout (integers little-endian unless stated):
//
//   header, 26 bytes
//     +0   1 byte    FLAG_HEADER (71, 'G')
//     +1   4 bytes   n, the number of pairs
//     +5   21 bytes  stamp of the index when the pairs were written
//   n pairs, 8 bytes each, in increasing external order, one per document
//     +0   4 bytes   external identifier
//     +4   4 bytes   internal identifier
//   changes made since, 29 bytes each, oldest first
//     +0   1 byte    FLAG_CHANGE (73, 'I')
//     +1   3 bytes   internal identifier of the document; 0 when it was erased
//     +4   4 bytes   external identifier
//     +8   21 bytes  stamp of the index after the change
//
//   stamp, 21 bytes: the index's trailer and size after an update
//     +0   4 bytes   last internal identifier    (the index's specifics)
//     +4   4 bytes   document count
//     +8   4 bytes   lexicon_words_nb            (the index's identification)
//     +12  4 bytes   lexicon_time
//     +16  5 bytes   size of the local index file, big-endian
//
// The companion's stamp is that of its last change, or of its header when it
// has none. Every addition of a document raises the index's last internal
// identifier and every erasure lowers its count, so a writer that did not
// keep the companion leaves a stamp that no longer matches; so does a process
// killed between its write of the index and that of the companion.
//
// A writer appends one change per update of the index, in one write (or,
// when the index's writes are held in a batch, the changes of the batch in
// one write once the index has them). It
// rewrites the whole file (pairs merged with the changes) under
// FILE + ".new", then renames it over the companion, when the changes exceed
// a quarter of the pairs and REWRITE_MINIMUM, and when it closes with more
// than CLOSE_REWRITE changes, so that the next opening reads few of them. A
// reader that meets a partial change at the end (the writer is writing it)
// leaves it for its next look.
//
// The pairs are read through a read-only shared mapping of the file, which
// this object owns. Tulm only ever appends to a companion or replaces it
// whole (a reader keeps the file it opened); a companion truncated in place
// by another program while a reader has it mapped makes that reader fail.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/TulmFile.h"
#include "storage/TulmPadFile.h"

namespace quorvel::tulmex {

class TulmLocalIndexCompanion {
public:
    using Identification = TulmPadFile::Identification;

    static constexpr const char* EXTENSION = ".tulmlocalmap";
    static constexpr uint8_t FLAG_HEADER = 71;
    static constexpr uint8_t FLAG_CHANGE = 73;
    static constexpr uint32_t STAMP_SIZE = 21;
    static constexpr uint32_t HEADER_SIZE = 5 + STAMP_SIZE;
    static constexpr uint32_t PAIR_SIZE = 8;
    static constexpr uint32_t CHANGE_SIZE = 8 + STAMP_SIZE;
    static constexpr uint32_t MAX_INTERNAL_ID = 16777215;
    static constexpr size_t REWRITE_MINIMUM = 4096;
    static constexpr size_t CLOSE_REWRITE = 1024;
    static constexpr uint32_t SAMPLED_PAIRS = 8;

    // The state of a local index after an update: its trailer and its size.
    struct Stamp {
        uint32_t lastInternalId = 0;
        uint32_t docCount = 0;
        Identification identification;
        int64_t indexSize = 0;
        bool operator==(const Stamp&) const = default;
    };

    // A document: its external identifier and its internal one (0 in a
    // change: the document was erased).
    struct Pair {
        uint32_t external = 0;
        uint32_t internal = 0;
        bool operator==(const Pair&) const = default;
    };

    // What the analysis tells about a companion file.
    struct CompanionStats {
        std::string file_name;
        bool present = false;       // the file exists
        bool matches = false;       // it describes the index as the index is now
        bool in_use = false;        // the object analysed looks documents up through it
        std::string problem;        // why it does not match, "" when it does
        uint32_t pairs_count = 0;   // documents of the sorted part
        uint32_t changes_count = 0; // complete changes after them
        uint64_t file_size = 0;
        uint32_t last_internal_id = 0;  // the companion's stamp
        uint32_t doc_count = 0;
        Identification identification;
        uint64_t index_size = 0;
    };

    // Opens the companion `fileName`: maps it and reads its changes. Null,
    // with `problem` saying why, when the file is missing or is not a sound
    // companion (a writer also refuses a partial change at the end, which it
    // would append behind). Never throws.
    static std::unique_ptr<TulmLocalIndexCompanion> open(const std::string& fileName, bool isWriter,
                                                         std::string& problem);
    // Writes a new companion holding `pairs` (in increasing external order)
    // and no change, under a temporary name renamed over `fileName`; false
    // when that fails (what was under `fileName` then stays). Never throws.
    static bool create(const std::string& fileName, const std::vector<Pair>& pairs, const Stamp& stamp);
    // What the file holds, for the analysis: its size, pairs, changes and
    // stamp (`matches` and `in_use` are for the caller to tell).
    CompanionStats stats() const;

    ~TulmLocalIndexCompanion();
    TulmLocalIndexCompanion(const TulmLocalIndexCompanion&) = delete;
    TulmLocalIndexCompanion& operator=(const TulmLocalIndexCompanion&) = delete;

    const Stamp& stamp() const { return lastStamp; }
    // The internal identifier of document `external`; 0 when the companion
    // does not know it or knows it erased.
    uint32_t find(uint32_t external) const;
    // Up to SAMPLED_PAIRS pairs spread from the first to the last (those a
    // change does not replace) and the last change when it is no erasure:
    // the documents whose heads an opening checks.
    std::vector<Pair> samples() const;
    // Every document the companion names, pairs and changes merged, in
    // increasing external order (erased ones left out): what a check
    // compares with the heads of the index.
    std::vector<Pair> documents() const;

    // Reader: reads the changes appended since it last looked; true when
    // there were any. False as well when the file was replaced (see
    // replaced()) or cannot be read.
    bool readNewChanges();
    // Whether the name now leads to another file than the one opened (a
    // writer rewrote the companion) or to none.
    bool replaced() const;

    // Writer: appends `change` with the stamp of the index after it, and
    // rewrites the file when the changes have grown past their bound. A
    // failure to write stops the upkeep of the file (which no longer matches
    // the index) but not the translation held here, which stays exact.
    void record(const Pair& change, const Stamp& stamp);
    // Writer, for an index whose writes are held (a batch): takes `change`
    // into the translation at once, as record() does, but keeps its bytes
    // until writeHeld(), once the index has what the change describes.
    void hold(const Pair& change, const Stamp& stamp);
    // Whether the changes have grown past their bound: the caller writes the
    // index and then writeHeld() at once, which rewrites the file after the
    // same change as record() would.
    bool rewriteDue() const;
    // Appends the held changes in one write, then rewrites the file when
    // due; failures stop the upkeep of the file, as in record().
    void writeHeld();
    // Forgets the held changes (their index writes were dropped) and stops
    // the upkeep of the file, which the translation no longer matches.
    void dropHeld();
    // Writer closing: rewrites the file when it holds more than
    // CLOSE_REWRITE changes.
    void close();

private:
    // A read-only shared mapping of a whole file, with the open descriptor
    // that reads what is appended behind it later.
    class Mapping {
    public:
        Mapping() = default;
        ~Mapping();
        Mapping(const Mapping&) = delete;
        Mapping& operator=(const Mapping&) = delete;
        // False when the file cannot be opened, examined or mapped.
        bool open(const std::string& fileName);
        const uint8_t* bytes() const { return address; }
        size_t size() const { return length; }
        // Reads up to `count` bytes at `offset` behind the mapping into
        // `buffer`; the number of bytes read (0 at the end or on an error).
        size_t readAt(int64_t offset, size_t count, uint8_t* buffer) const;
        // The length of the file now (the mapping keeps its first length);
        // -1 when it cannot be told.
        int64_t currentSize() const;
        bool sameFile(dev_t otherDevice, ino_t otherInode) const { return device == otherDevice && inode == otherInode; }

    private:
        int descriptor = -1;
        const uint8_t* address = nullptr;
        size_t length = 0;
        dev_t device = 0;
        ino_t inode = 0;
    };

    using PairVisitor = std::function<void(const Pair&)>;

    explicit TulmLocalIndexCompanion(std::string fileName);
    // Maps the file and decodes its header and changes; "" or the problem
    // found.
    std::string load(bool isWriter);
    uint32_t findPair(uint32_t external) const;
    void apply(const Pair& change, const Stamp& stamp);
    // Writes the header, the `count` pairs that `forEachPair` gives its
    // visitor and no change under a temporary name, then renames it over
    // `fileName`. Never throws.
    static bool replaceFile(const std::string& fileName, uint32_t count, const Stamp& stamp,
                            const std::function<void(const PairVisitor&)>& forEachPair);
    // The pairs and the changes merged in increasing external order, without
    // the erased documents (and without pairs out of order, which only
    // damage can leave).
    void visitMerged(const PairVisitor& visit) const;
    // Replaces the file with the merged pairs and no change, and takes the
    // new file up; false when that fails.
    bool rewrite();
    // Rewrites when due; a failure stops the upkeep of the file.
    void rewriteWhenDue();
    bool openAppender();

    // The codecs of the file, beside the layout above.
    static void encodeStamp(TulmFile& file, const Stamp& stamp);
    static Stamp decodeStamp(const uint8_t* bytes);
    static void encodeHeader(TulmFile& file, uint32_t pairs, const Stamp& stamp);
    static void encodePair(TulmFile& file, const Pair& pair);
    static Pair decodePair(const uint8_t* bytes);
    static void encodeChange(TulmFile& file, const Pair& change, const Stamp& stamp);
    // False when the bytes are not a change.
    static bool decodeChange(const uint8_t* bytes, Pair& change, Stamp& stamp);

    std::string fileName;
    std::unique_ptr<Mapping> mapping;
    uint32_t pairsCount = 0;
    // The changes after the pairs: the last one of every document.
    std::unordered_map<uint32_t, uint32_t> changes;
    size_t changesCount = 0;
    Pair lastChange;
    Stamp lastStamp;
    // Bytes of the file read so far (header, pairs and complete changes):
    // where the next change is read, or appended.
    int64_t knownSize = 0;
    // Writer: the stream that appends the changes; null once the upkeep of
    // the file stopped.
    std::unique_ptr<TulmFile> appender;
    // Writer: the encoded changes hold() kept, oldest first.
    std::string held;
};

}  // namespace quorvel::tulmex
