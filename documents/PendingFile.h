// The pending file `tulm.pending`: a writer's changes since the last commit,
// appended as they are made, so that the index files, which readers read,
// stay at the last commit until the changes are committed; and the commit
// file `tulm.commit`, which decides a commit before the index files change
// (what the committed documents it changes held, which a commit done again
// after a kill can no longer read from them).
//
// Layout (integers little-endian):
//
//   header   8 bytes  "TULMPEND", then 4 bytes: format (1)
//   record   4 bytes  n, the payload's length
//            4 bytes  CRC-32 of the payload
//            n bytes  payload, by its first byte:
//              'A'  add:    4 bytes document, 4 bytes path length p,
//                           p bytes path (the file system's bytes),
//                           the rest the text (UTF-8)
//              'R'  remove: 4 bytes document
//              'C'  commit: 8 bytes the generation it follows,
//                           8 bytes occurrences, 4 bytes m,
//                           m times 4 bytes: terms (ascending)
//
// A record that is cut short or fails its CRC ends the file: what follows it
// is not read. A commit file is the header and one commit record. This class
// is the only reader and writer of the layout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::tulmex {

class PendingFile {
public:
    static constexpr std::string_view MAGIC = "TULMPEND";
    static constexpr uint32_t FORMAT = 1;
    static constexpr uint32_t HEADER_SIZE = 12;
    static constexpr uint32_t FRAME_SIZE = 8;
    static constexpr uint64_t MAX_RECORD = 1ull << 31;  // a longer length is damage, not a record

    // An add or remove record as read: views into the reader's buffer, valid
    // during the visit.
    struct Change {
        uint32_t doc = 0;
        std::string_view path;
        std::optional<std::string_view> text;  // none: a removal
    };

    struct Commit {
        uint64_t generation = 0;      // the generation the commit follows
        std::vector<uint32_t> terms;  // what the committed documents it changes held
        uint64_t occurrences = 0;
        bool operator==(const Commit&) const = default;
    };

    // The last change the writer made to a document.
    enum class Last : uint8_t { None, Added, Removed };

    // A new pending file at `path` (one there is replaced), its header written.
    explicit PendingFile(std::string path);
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    void add(uint32_t doc, std::string_view path, std::string_view text);
    void remove(uint32_t doc);
    // Writes what is buffered; with `durable`, syncs the file's data too.
    void sync(bool durable);
    void close();

    const std::string& path() const { return filePath; }
    uint64_t bytes() const { return written; }
    uint64_t records() const { return recordCount; }
    Last last(uint32_t doc) const;
    // Whether some document was changed more than once (only its last change counts).
    bool repeats() const { return repeated; }
    // The documents changed, in no order.
    std::vector<uint32_t> documents() const;

    // Visits the add and remove records of the file at `path` in order, up to
    // the first that is cut short or damaged, or a commit record; nothing for
    // a missing file or one of another kind. Returns the records visited.
    static uint64_t readChanges(const std::string& path, const std::function<void(const Change&)>& visit);
    // The commit record of a commit file, none when there is none whole.
    static std::optional<Commit> readCommit(const std::string& path);
    // Writes a commit file in one write (a file cut short fails its CRC and
    // reads as no commit); with `durable`, syncs its data.
    static void writeCommit(const std::string& path, const Commit& commit, bool durable);

    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

private:
    void append(const std::string& payload);
    void note(uint32_t doc, Last change);

    std::string filePath;
    std::unique_ptr<std::FILE, FileCloser> file;
    std::string payload;  // the record being encoded, kept for its room
    uint64_t written = 0;
    uint64_t recordCount = 0;
    bool repeated = false;
    std::unordered_map<uint32_t, Last> changed;
};

}  // namespace quorvel::tulmex
