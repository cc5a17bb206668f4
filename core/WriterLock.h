// One writer per file: the writer's lock and the process's registry of them.
//
// A writer holds an exclusive advisory lock (flock) on its file from its
// opening until it goes away; a writer in another process finds the lock
// taken and is refused at once. Readers take no lock and are never blocked.
// The lock is the kernel's: a killed writer's lock goes with its process.
//
// Within one process a file may be opened for writing again while its
// earlier writer object still lives (Python evaluates `w = Index(name, True)`
// before it drops the object `w` held). A flock belongs to an open file
// description, so a second lock taken in the same process would conflict
// with the first; instead the process keeps one registry entry per file
// (device and inode) with a descriptor of its own that holds the lock, and
// the generation of the one writer object allowed to write:
//
//  - a new writer of a file the process already writes takes a new
//    generation, and the earlier object is refused every write from then on;
//  - a writer that goes away without having written gives the file back to
//    the writer it took it from, when that one still lives (a reopening that
//    failed leaves the earlier writer as it was); otherwise, when it was the
//    current writer, the lock is released.
//
// A child made by fork() holds no lock: its copies of the entries are dropped
// (their descriptors closed), so its copies of writer objects are refused
// every write, and it may open writers of its own once the parent's are gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>

namespace quorvel::tulmex {

class WriterLock {
public:
    // A lock that holds nothing (a reader's).
    WriterLock() = default;
    ~WriterLock();
    WriterLock(WriterLock&& other) noexcept;
    WriterLock& operator=(WriterLock&& other) noexcept;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    // Makes the caller the writer of the file open on `fd`, which `path`
    // names; `fileName` is the name errors give. Refuses (see refuse()) when
    // a writer of another process holds the file. A lock that holds nothing comes back
    // when the system refuses the lock or `path` no longer names that file.
    static WriterLock acquire(int fd, const std::string& path, const std::string& fileName);

    // The refusal of a second writer: WriterLockException
    // "file open for writing elsewhere: " + fileName.
    [[noreturn]] static void refuse(const std::string& fileName);

    bool holds() const { return generation != 0; }
    // True while no newer writer object of this process has taken the file.
    bool isCurrent() const;
    // isCurrent(), for a write that follows: once this writer has written,
    // the writer it took the file from can never have it back.
    bool permitsWrite();

private:
    using Key = std::pair<dev_t, ino_t>;

    using Generation = std::atomic<uint64_t>;

    WriterLock(Key key, std::shared_ptr<const Generation> current, uint64_t generation, uint64_t predecessor)
        : key(key), current(std::move(current)), generation(generation), predecessor(predecessor) {}
    void release();

    Key key{};
    // The generation allowed to write the file, shared with the registry,
    // which changes it under its mutex: a write looks at it without the
    // mutex.
    std::shared_ptr<const Generation> current;
    uint64_t generation = 0;   // 0: holds nothing
    uint64_t predecessor = 0;  // the writer this one took the file from
    bool wrote = false;
};

}  // namespace quorvel::tulmex
