#include "core/WriterLock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "core/FileException.h"

namespace quorvel::tulmex {

namespace {

// One file written by this process.
struct Entry {
    int fd = -1;  // the registry's own descriptor, holding the flock
    // The generation allowed to write (0: none), shared with the writers.
    std::shared_ptr<std::atomic<uint64_t>> current;
    std::set<uint64_t> living;  // the generations whose objects still live
};

struct Registry {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, Entry> entries;
    uint64_t lastGeneration = 0;
};

// Never destroyed: writer objects may outlive the static objects of the
// library at the end of the process.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

// fork() copies the registry with the mutex held (no other thread can be
// changing it); the child drops every entry and closes their descriptors,
// which leaves the parent's locks with the parent.
void beforeFork() { registry().mutex.lock(); }
void afterForkInParent() { registry().mutex.unlock(); }
void afterForkInChild() {
    Registry& r = registry();
    for (auto& [key, entry] : r.entries) {
        entry.current->store(0);  // the child's copies of the writers write nothing
        ::close(entry.fd);
    }
    r.entries.clear();
    r.mutex.unlock();
}

void installForkHandlers() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); });
}

// A descriptor of the file open on `fd`, opened again from `path` so that its
// open file description is the registry's alone; -1 when `path` no longer
// names that file.
int openLockDescriptor(int fd, const std::string& path, std::pair<dev_t, ino_t>& key) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return -1;
    key = {opened.st_dev, opened.st_ino};
    const int own = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0) return -1;
    struct stat again {};
    if (::fstat(own, &again) != 0 || again.st_dev != opened.st_dev || again.st_ino != opened.st_ino) {
        ::close(own);
        return -1;
    }
    return own;
}

}  // namespace

WriterLock WriterLock::acquire(int fd, const std::string& path, const std::string& fileName) {
    installForkHandlers();
    Registry& r = registry();
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return WriterLock();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto found = r.entries.find({opened.st_dev, opened.st_ino});
    if (found != r.entries.end()) {
        Entry& entry = found->second;
        const uint64_t generation = ++r.lastGeneration;
        const uint64_t predecessor = entry.current->load();
        entry.current->store(generation);
        entry.living.insert(generation);
        return WriterLock(found->first, entry.current, generation, predecessor);
    }
    Key key;
    const int own = openLockDescriptor(fd, path, key);
    if (own < 0) return WriterLock();
    if (::flock(own, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(own);
        if (error == EWOULDBLOCK) refuse(fileName);
        return WriterLock();
    }
    const uint64_t generation = ++r.lastGeneration;
    auto current = std::make_shared<std::atomic<uint64_t>>(generation);
    r.entries.emplace(key, Entry{own, current, {generation}});
    return WriterLock(key, std::move(current), generation, 0);
}

void WriterLock::refuse(const std::string& fileName) {
    throw WriterLockException("file open for writing elsewhere: " + fileName);
}

WriterLock::~WriterLock() { release(); }

WriterLock::WriterLock(WriterLock&& other) noexcept
    : key(other.key),
      current(std::move(other.current)),
      generation(other.generation),
      predecessor(other.predecessor),
      wrote(other.wrote) {
    other.generation = 0;
}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
    if (this != &other) {
        release();
        key = other.key;
        current = std::move(other.current);
        generation = other.generation;
        predecessor = other.predecessor;
        wrote = other.wrote;
        other.generation = 0;
    }
    return *this;
}

bool WriterLock::isCurrent() const { return generation != 0 && current->load() == generation; }

bool WriterLock::permitsWrite() {
    if (!isCurrent()) return false;
    wrote = true;
    return true;
}

void WriterLock::release() {
    if (generation == 0) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto found = r.entries.find(key);
    if (found != r.entries.end()) {
        Entry& entry = found->second;
        entry.living.erase(generation);
        if (entry.current->load() == generation) {
            if (!wrote && predecessor != 0 && entry.living.count(predecessor) != 0) {
                entry.current->store(predecessor);
            } else {
                entry.current->store(0);
                ::close(entry.fd);  // releases the lock
                r.entries.erase(found);
            }
        }
    }
    current.reset();
    generation = 0;
}

}  // namespace quorvel::tulmex
