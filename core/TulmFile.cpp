#include "core/TulmFile.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <new>

#include "core/FileException.h"

namespace quorvel::tulmex {

namespace {

// The SIGINT state shared by every TulmFile of the process. The handler reads
// and writes it, so it must be lock-free. One word holds both the number of
// threads inside a protected update and the held interrupt, so that every
// change sees both at once: a thread ending its update exits only when no
// other thread is inside one.
std::atomic<bool> handlerInstalled{false};
// Set by a host program that handles SIGINT itself (setHostHandlesInterrupts):
// no handler is installed, and one installed before is taken down again.
std::atomic<bool> hostHandlesInterrupts{false};
std::mutex handlerMutex;
struct sigaction handlerReplaced {};  // what the handler replaced, put back for the host
std::atomic<uint32_t> updateState{0};
constexpr uint32_t INTERRUPTED = 0x80000000u;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

// Whether this thread is inside a protected update.
thread_local bool threadInUpdate = false;

constexpr int INTERRUPT_STATUS = 2;

// What is written to stderr before the process ends on an interrupt (empty:
// nothing). Set by the program, read by the handler: the size is published
// after the bytes, so the handler never sees a half-copied notice.
char interruptNotice[TulmFile::MAX_INTERRUPT_NOTICE];
std::atomic<size_t> interruptNoticeSize{0};
static_assert(std::atomic<size_t>::is_always_lock_free);

[[noreturn]] void endOnInterrupt() {
    const size_t size = interruptNoticeSize.load();
    if (size > 0) [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, interruptNotice, size);
    _exit(INTERRUPT_STATUS);
}

extern "C" void onInterrupt(int) {
    if ((updateState.fetch_or(INTERRUPTED) & ~INTERRUPTED) == 0) endOnInterrupt();
}

std::unique_ptr<uint8_t[]> allocate(size_t size) {
    // new[] of 0 bytes still yields a distinct pointer, so a null result
    // always means the allocation failed.
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

}  // namespace

TulmFile::TulmFile(std::string name) : fileName(std::move(name)) { installSignalHandler(); }

TulmFile::~TulmFile() {
    if (!temporaryName.empty()) ::unlink(temporaryName.c_str());
}

// A process started with interrupts ignored keeps ignoring them.
void TulmFile::installSignalHandler() {
    if (handlerInstalled.load() || hostHandlesInterrupts.load()) return;
    std::lock_guard<std::mutex> lock(handlerMutex);
    if (handlerInstalled.load() || hostHandlesInterrupts.load()) return;
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0) return;
    handlerInstalled.store(true);
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) return;
    struct sigaction ours {};
    ours.sa_handler = onInterrupt;
    sigemptyset(&ours.sa_mask);
    if (::sigaction(SIGINT, &ours, &handlerReplaced) != 0) return;
}

void TulmFile::setHostHandlesInterrupts(bool host) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    hostHandlesInterrupts.store(host);
    if (!host) return;
    if (handlerInstalled.exchange(false)) {
        struct sigaction current {};
        if (::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == onInterrupt)
            ::sigaction(SIGINT, &handlerReplaced, nullptr);
    }
    updateState.fetch_and(~INTERRUPTED);
}

bool TulmFile::hostHandlesInterruptsNow() { return hostHandlesInterrupts.load(); }

void TulmFile::setInterruptNotice(const std::string& notice) {
    const size_t size = std::min(notice.size(), MAX_INTERRUPT_NOTICE);
    interruptNoticeSize.store(0);
    std::memcpy(interruptNotice, notice.data(), size);
    interruptNoticeSize.store(size);
}

void TulmFile::beginProtectedUpdate() {
    if (threadInUpdate) return;
    threadInUpdate = true;
    updateState.fetch_add(1);
}

void TulmFile::endProtectedUpdate() {
    if (!threadInUpdate) return;
    threadInUpdate = false;
    // Leave and look at the interrupt in one step: an interrupt arriving
    // after it finds no update left and exits from the handler itself, one
    // arriving before it is seen here by the last thread to leave, so none is
    // lost and none ends another thread's update.
    if (updateState.fetch_sub(1) - 1 == INTERRUPTED) {
        std::fflush(nullptr);
        endOnInterrupt();
    }
}

// ---------------------------------------------------------------- stream

bool TulmFile::open(const char* mode) {
    std::FILE* f = std::fopen(fileName.c_str(), mode);
    if (f == nullptr) return false;
    return adopt(f);
}

bool TulmFile::adopt(std::FILE* f) {
    stream.reset(f);
    // Unbuffered: one read() or write() per record, see the header.
    if (std::setvbuf(f, nullptr, _IONBF, 0) != 0 || fseeko(f, 0, SEEK_END) != 0) {
        stream.reset();
        return false;
    }
    fileSize = ftello(f);
    position = streamPosition = fileSize;
    lastAccess = Access::None;
    return fileSize >= 0;
}

// Only a file that is not there is created: any other failure (no right to
// read it, a read-only file system, a folder of that name) leaves the file
// as it is. The size is measured under the lock, so that it includes
// whatever a writer that held the lock until now appended.
TulmFile::WriterOpening TulmFile::openForWriting() {
    std::FILE* f = std::fopen(fileName.c_str(), "r+b");
    if (f == nullptr) return errno == ENOENT ? WriterOpening::Missing : WriterOpening::Failed;
    std::unique_ptr<std::FILE, StreamCloser> opened(f);
    writerLock = WriterLock::acquire(fileno(f), fileName, fileName);
    if (!writerLock.holds()) return WriterOpening::Failed;
    if (!adopt(opened.release())) {
        writerLock = WriterLock();
        return WriterOpening::Failed;
    }
    return WriterOpening::Opened;
}

namespace {

// Renames `from` to `to` unless `to` exists (false, errno EEXIST, then). File
// systems that do not know the no-replace flag get a hard link, which fails
// on an existing name in the same way, and the temporary name is removed.
bool renameWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

// Makes a rename in the folder of `name` durable; a folder that cannot be
// synced leaves the rename as durable as the file system makes it.
void syncFolderOf(const std::string& name) {
    std::string folder = std::filesystem::path(name).parent_path().string();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// NAME.<pid>-<n>.tmp, created exclusively: a name left by a killed process is
// skipped.
bool TulmFile::createTemporary() {
    static std::atomic<uint32_t> counter{0};
    constexpr int ATTEMPTS = 64;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        std::string name = fileName + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        temporaryName = name;
        std::FILE* f = ::fdopen(fd, "w+b");
        if (f == nullptr) {
            ::close(fd);
            return false;
        }
        std::unique_ptr<std::FILE, StreamCloser> created(f);
        writerLock = WriterLock::acquire(fd, name, fileName);
        return writerLock.holds() && adopt(created.release());
    }
    return false;
}

void TulmFile::publish() {
    if (std::fflush(stream.get()) != 0 || ::fsync(fileno(stream.get())) != 0) throw WriteFileException(fileName);
    if (!renameWithoutReplacing(temporaryName, fileName)) {
        if (errno == EEXIST) WriterLock::refuse(fileName);
        throw WriteFileException(fileName);
    }
    temporaryName.clear();
    syncFolderOf(fileName);
}

void TulmFile::checkWriterLock() const {
    if (writerLock.holds() && !writerLock.isCurrent()) throwReplacedWriter();
}

void TulmFile::throwReplacedWriter() const {
    throw WriterLockException("writer replaced by a newer writer of the same file: " + fileName);
}

void TulmFile::setPosition(int64_t offset, Origin origin) {
    if (origin == Origin::End && deferring) {
        // The length the deferred writes give the file.
        if (fileSize + offset < 0) throw ReadFileException(fileName);
        position = fileSize + offset;
        return;
    }
    if (origin == Origin::End) {
        if (fseeko(stream.get(), static_cast<off_t>(offset), SEEK_END) != 0) throw ReadFileException(fileName);
        position = streamPosition = ftello(stream.get());
        lastAccess = Access::None;
        return;
    }
    const int64_t target = origin == Origin::Current ? position + offset : offset;
    if (target < 0) throw ReadFileException(fileName);
    position = target;
}

void TulmFile::positionStream(Access access) {
    // Every write ends with a flush, which is enough before a read; a read
    // followed by a write needs a positioning call.
    const bool turning = lastAccess == Access::Read && access == Access::Write;
    if (streamPosition != position || turning) {
        if (fseeko(stream.get(), static_cast<off_t>(position), SEEK_SET) != 0) throw ReadFileException(fileName);
        streamPosition = position;
    }
    lastAccess = access;
}

namespace {

constexpr int64_t KEPT_PAGE = 4096;

// Brings the kept pages in step with bytes written at `offset`; a page kept
// short (the end of the file) that the write extends is let go.
void patchKeptPages(std::map<int64_t, std::string>& pages, int64_t offset, const void* data, size_t count) {
    if (pages.empty() || count == 0) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const int64_t end = offset + int64_t(count);
    for (auto it = pages.lower_bound(offset / KEPT_PAGE * KEPT_PAGE); it != pages.end() && it->first < end;) {
        const int64_t from = std::max(offset, it->first);
        const int64_t to = std::min(end, it->first + KEPT_PAGE);
        if (to > it->first + int64_t(it->second.size())) {
            it = pages.erase(it);
            continue;
        }
        std::memcpy(it->second.data() + (from - it->first), bytes + (from - offset), size_t(to - from));
        ++it;
    }
}

}  // namespace

size_t TulmFile::readFromStream(void* buffer, size_t count) {
    if (deferring) {
        const size_t got = readDeferred(static_cast<uint8_t*>(buffer), position, count);
        position += static_cast<int64_t>(got);
        return got;
    }
    positionStream(Access::Read);
    size_t got = std::fread(buffer, 1, count, stream.get());
    position += static_cast<int64_t>(got);
    // A short read leaves the end-of-file indicator set: the next access
    // positions the stream again, which clears it.
    streamPosition = got == count ? position : -1;
    return got;
}

size_t TulmFile::writeToStream(const void* buffer, size_t count) {
    if (count == 0) return 0;
    if (writerLock.holds() && !writerLock.permitsWrite()) throwReplacedWriter();
    if (deferring) {
        ++writeCount;
        deferWrite(position, buffer, count);
        position += static_cast<int64_t>(count);
        if (position > fileSize) fileSize = position;
        return count;
    }
    positionStream(Access::Write);
    ++writeCount;
    size_t written = std::fwrite(buffer, 1, count, stream.get());
    patchKeptPages(keptPages, position, buffer, written);
    position += static_cast<int64_t>(written);
    streamPosition = written == count ? position : -1;
    // Bytes of a short write are in the file too: the file size stays the
    // length of the file, where the next trailer must go.
    if (position > fileSize) fileSize = position;
    return written;
}

// ---------------------------------------------------------------- deferred writes

void TulmFile::deferWrites() {
    if (deferring) throw BadUseException("deferWrites : writes already deferred " + fileName);
    deferred = DeferredWrites();
    deferred.fileEnd = fileSize;
    deferredSize = 0;
    recentCount = 0;
    deferring = true;
}

TulmFile::DeferredWrites TulmFile::takeDeferredWrites() {
    if (!deferring) return DeferredWrites{fileSize, {}};
    DeferredWrites out = std::move(deferred);
    deferred = DeferredWrites();
    recentCount = 0;
    deferring = false;
    deferredSize = 0;
    fileSize = out.fileEnd;
    return out;
}


bool TulmFile::readKeptPages(uint8_t* out, int64_t start, size_t count) {
    constexpr int64_t PAGE = KEPT_PAGE;
    constexpr int64_t MAX_PAGES = 4;
    constexpr uint64_t MAX_KEPT = 16u << 20;
    const int64_t end = start + int64_t(count);
    const int64_t first = start / PAGE * PAGE;
    if ((end - 1) / PAGE * PAGE - first >= MAX_PAGES * PAGE) return false;
    if (keptBytes > MAX_KEPT) {
        keptPages.clear();
        keptBytes = 0;
    }
    for (int64_t page = first; page < end; page += PAGE) {
        if (keptPages.count(page) != 0) continue;
        // The missing pages from here on, in one read.
        int64_t to = page + PAGE;
        while (to < end && keptPages.count(to) == 0) to += PAGE;
        to = std::min(to, deferred.fileEnd);
        std::string bytes(size_t(to - page), '\0');
        const ssize_t got = ::pread(fileno(stream.get()), bytes.data(), bytes.size(), static_cast<off_t>(page));
        if (got != static_cast<ssize_t>(bytes.size())) return false;
        for (int64_t at = page; at < to; at += PAGE) {
            keptPages[at] = bytes.substr(size_t(at - page), size_t(std::min<int64_t>(PAGE, to - at)));
            keptBytes += PAGE;
        }
    }
    for (int64_t page = first; page < end; page += PAGE) {
        const std::string& bytes = keptPages.at(page);
        const int64_t from = std::max(start, page);
        const int64_t upTo = std::min(end, page + int64_t(bytes.size()));
        if (upTo < from) return false;
        std::memcpy(out + (from - start), bytes.data() + (from - page), size_t(upTo - from));
    }
    return true;
}

// The range that reaches the write's first byte (or a new one there) takes
// the bytes, and absorbs the ranges that begin within or right after them.
void TulmFile::deferWrite(int64_t start, const void* data, size_t count) {
    auto& ranges = deferred.bytes;
    const int64_t end = start + static_cast<int64_t>(count);
    // The range the write starts in or just after: one of the two written
    // last, most often, else found by a search (a new one when none).
    auto host = ranges.end();
    for (size_t k = 0; k < recentCount && host == ranges.end(); ++k)
        if (recentRanges[k]->first <= start && start <= recentRanges[k]->first + int64_t(recentRanges[k]->second.size()))
            host = recentRanges[k];
    if (host == ranges.end()) {
        auto next = ranges.upper_bound(start);
        if (next != ranges.begin() && std::prev(next)->first + int64_t(std::prev(next)->second.size()) >= start)
            host = std::prev(next);
        else
            host = ranges.emplace_hint(next, start, std::string());
    }
    std::string& text = host->second;
    const int64_t base = host->first;
    const size_t before = text.size();
    size_t absorbed = 0;
    for (auto after = std::next(host); after != ranges.end() && after->first <= end;) {
        const int64_t afterEnd = after->first + int64_t(after->second.size());
        if (afterEnd > end) {
            text.resize(size_t(end - base));
            text.append(after->second, size_t(end - after->first), std::string::npos);
        }
        absorbed += after->second.size();
        forgetRecentRange(after);
        after = ranges.erase(after);
    }
    if (text.size() < size_t(end - base)) text.resize(size_t(end - base));
    std::memcpy(text.data() + (start - base), data, count);
    deferredSize = deferredSize - before - absorbed + text.size();
    if (recentCount == 0) {
        recentRanges[0] = host;
        recentCount = 1;
    } else if (recentRanges[0] != host) {
        recentRanges[1] = recentRanges[0];
        recentRanges[0] = host;
        recentCount = 2;
    }
}

void TulmFile::forgetRecentRange(std::map<int64_t, std::string>::iterator range) {
    if (recentCount == 2 && recentRanges[1] == range) recentCount = 1;
    if (recentCount >= 1 && recentRanges[0] == range) {
        if (recentCount == 2) recentRanges[0] = recentRanges[1];
        --recentCount;
    }
}

// The file's bytes up to its own end, zero bytes beyond, the deferred bytes
// over them; no read at all when one range holds every byte asked for.
size_t TulmFile::readDeferred(uint8_t* out, int64_t start, size_t count) {
    const int64_t end = std::max(start, std::min<int64_t>(start + int64_t(count), fileSize));
    const size_t got = size_t(end - start);
    auto& ranges = deferred.bytes;
    auto first = ranges.upper_bound(start);
    if (first != ranges.begin()) --first;
    if (first != ranges.end() && first->first <= start && first->first + int64_t(first->second.size()) >= end) {
        if (got != 0) std::memcpy(out, first->second.data() + (start - first->first), got);
        return got;
    }
    const int64_t ownEnd = std::max(start, std::min(end, deferred.fileEnd));
    const size_t fromFile = size_t(ownEnd - start);
    if (fromFile != 0 && !readKeptPages(out, start, fromFile)) {
        const size_t read = preadFully(out, start, fromFile);
        if (read != fromFile) return read;
    }
    std::memset(out + fromFile, 0, got - fromFile);
    for (auto it = first; it != ranges.end() && it->first < end; ++it) {
        const int64_t from = std::max(start, it->first);
        const int64_t to = std::min(end, it->first + int64_t(it->second.size()));
        if (from < to) std::memcpy(out + (from - start), it->second.data() + (from - it->first), size_t(to - from));
    }
    return got;
}

// Fewer bytes than asked only at the end of the file; ReadFileException on a
// read error.
size_t TulmFile::preadFully(uint8_t* out, int64_t offset, size_t count) {
    const int fd = fileno(stream.get());
    size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd, out + got, count - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            throw ReadFileException(fileName);
        }
    }
    return got;
}

void TulmFile::flush() { std::fflush(stream.get()); }

void TulmFile::readBytes(void* buffer, size_t count) {
    if (count == 0) return;
    if (readFromStream(buffer, count) == count) return;
    if (deferring || std::feof(stream.get())) throw EofException(fileName);
    throw ReadFileException(fileName);
}

TulmFile::Bytes TulmFile::readAt(int64_t offset, uint32_t count) {
    readEnd = readLimit = readCursor = 0;
    if (!reserve(readBuffer, readAllocated, count)) throw BadAllocException("in read buffer " + fileName);
    readAt(offset, std::span<uint8_t>(readBuffer.get(), count));
    readEnd = readLimit = count;
    return {readBuffer.get(), count};
}

// While writes are held, the file as they would leave it.
void TulmFile::readAt(int64_t offset, std::span<uint8_t> out) {
    if (offset < 0) throw ReadFileException(fileName);
    if (out.empty()) return;
    const size_t got = deferring ? readDeferred(out.data(), offset, out.size()) : preadFully(out.data(), offset, out.size());
    if (got != out.size()) throw EofException(fileName);
}

// pwritev leaves the stream where it was, so the object's record of the
// stream position stays true. While writes are held, the pieces are held.
void TulmFile::writeAt(int64_t offset, std::initializer_list<Bytes> pieces) {
    constexpr size_t MAX_PIECES = 4;
    if (offset < 0 || pieces.size() > MAX_PIECES) throw BadUseException("in write at " + fileName);
    iovec vectors[MAX_PIECES];
    int used = 0;
    size_t length = 0;
    for (const Bytes& piece : pieces) {
        if (piece.empty()) continue;
        vectors[used++] = {const_cast<uint8_t*>(piece.data()), piece.size()};
        length += piece.size();
    }
    if (length == 0) return;
    if (writerLock.holds() && !writerLock.permitsWrite()) throwReplacedWriter();
    ++writeCount;
    if (deferring) {
        int64_t at = offset;
        for (int i = 0; i < used; ++i) {
            deferWrite(at, vectors[i].iov_base, vectors[i].iov_len);
            at += static_cast<int64_t>(vectors[i].iov_len);
        }
        if (at > fileSize) fileSize = at;
        return;
    }
    const ssize_t written = ::pwritev(fileno(stream.get()), vectors, used, static_cast<off_t>(offset));
    // Bytes of a short write are in the file too (see writeToStream).
    if (written > 0) {
        size_t left = static_cast<size_t>(written);
        int64_t at = offset;
        for (int i = 0; i < used && left != 0; ++i) {
            const size_t part = std::min(left, vectors[i].iov_len);
            patchKeptPages(keptPages, at, vectors[i].iov_base, part);
            at += static_cast<int64_t>(part);
            left -= part;
        }
        if (offset + written > fileSize) fileSize = offset + written;
    }
    if (written != static_cast<ssize_t>(length)) throw WriteFileException(fileName);
}

bool TulmFile::reserve(std::unique_ptr<uint8_t[]>& buffer, size_t& allocated, size_t size) {
    constexpr size_t KEPT = 1 << 16;
    if (buffer && size <= allocated && allocated <= std::max(KEPT, 4 * size)) return true;
    buffer.reset();
    allocated = 0;
    buffer = allocate(size);
    if (!buffer) return false;
    allocated = size;
    return true;
}

// ---------------------------------------------------------------- read buffer

void TulmFile::throwRead(char letter) const {
    throw OutReadBufferException(std::string("in read buffer (") + letter + ") " + fileName);
}


void TulmFile::decode(Bytes bytes) {
    if (bytes.data() != readBuffer.get() || bytes.size() > readEnd) {
        const size_t size = bytes.size();
        readEnd = readLimit = readCursor = 0;
        // Bytes held in the read buffer itself move to its start.
        const auto at = reinterpret_cast<uintptr_t>(bytes.data());
        const auto start = reinterpret_cast<uintptr_t>(readBuffer.get());
        if (readBuffer && at >= start && at + size <= start + readAllocated) {
            std::memmove(readBuffer.get(), bytes.data(), size);
        } else {
            if (!reserve(readBuffer, readAllocated, size)) throw BadAllocException("in read buffer " + fileName);
            if (size != 0) std::memcpy(readBuffer.get(), bytes.data(), size);
        }
    }
    readCursor = 0;
    readEnd = readLimit = bytes.size();
}

void TulmFile::fillReadBuffer(uint32_t size) {
    readEnd = readLimit = readCursor = 0;
    if (!reserve(readBuffer, readAllocated, size)) throw BadAllocException("in read buffer " + fileName);
    readEnd = readLimit = size;
    readBytes(readBuffer.get(), size);
}

uint32_t TulmFile::fillReadBufferUpTo(uint32_t size) {
    readEnd = readLimit = readCursor = 0;
    if (!reserve(readBuffer, readAllocated, size)) throw BadAllocException("in read buffer " + fileName);
    const size_t got = size == 0 ? 0 : readFromStream(readBuffer.get(), size);
    if (got < size && std::ferror(stream.get())) {
        std::clearerr(stream.get());
        throw ReadFileException(fileName);
    }
    readEnd = readLimit = got;
    return static_cast<uint32_t>(got);
}

void TulmFile::seekReadBuffer(uint32_t offset) {
    if (offset > readEnd) throwRead('A');
    readCursor = offset;
    readLimit = readEnd;
}

void TulmFile::setReadLimit(uint32_t count) {
    if (readCursor + count > readEnd) throwRead('A');
    readLimit = readCursor + count;
}

int64_t TulmFile::readInt5() {
    checkRead(5, 'F');
    const uint8_t* p = &readBuffer[readCursor];
    readCursor += 5;
    uint64_t value = 0;
    for (int i = 0; i < 5; ++i) value = value << 8 | p[i];
    return static_cast<int64_t>(value);
}

namespace {

// Length of a compact integer from its first byte; 0 for an invalid prefix.
int compactLength(uint8_t first) {
    if (first < 0x80) return 1;
    if (first < 0xC0) return 2;
    if (first < 0xE0) return 3;
    if (first < 0xF0) return 4;
    if (first < 0xF8) return 5;
    return 0;
}

}  // namespace

// Decodes the compact form shared by both integer codecs. `letters` holds the
// letters of bytes 1 to 5 and of a bad prefix; each further byte is checked
// against the limit with its own letter. Returns the payload and its width in
// bits (7, 14, 21, 28 or 32).
uint32_t TulmFile::readCompact(const char* letters, int& bits) {
    checkRead(1, letters[0]);
    uint8_t first = readBuffer[readCursor];
    if (first < 0x80) {
        ++readCursor;
        bits = 7;
        return first;
    }
    int length = compactLength(first);
    if (length == 0) throwRead(letters[5]);
    for (int k = 2; k <= length; ++k) checkRead(k, letters[k - 1]);
    const uint8_t* p = &readBuffer[readCursor];
    uint32_t value = length == 5 ? 0 : first & (0x7Fu >> (length - 1));
    for (int k = 1; k < length; ++k) value = value << 8 | p[k];
    readCursor += length;
    bits = length == 5 ? 32 : 7 * length;
    return value;
}

uint32_t TulmFile::readUIntCompactLong() {
    int bits = 0;
    return readCompact("GHIJKL", bits);
}

int32_t TulmFile::readSIntCompactLong() {
    int bits = 0;
    uint32_t value = readCompact("MNOPQR", bits);
    if (bits < 32 && (value >> (bits - 1)) & 1) value |= ~uint32_t(0) << bits;
    return static_cast<int32_t>(value);
}

std::string TulmFile::readString() {
    checkRead(1, 'S');
    uint32_t length = readBuffer[readCursor++];
    checkRead(length, 'T');
    std::string text(reinterpret_cast<const char*>(&readBuffer[readCursor]), length);
    readCursor += length;
    return text;
}

bool TulmFile::readStringMatches(const std::string& text) {
    checkRead(1, 'S');
    uint32_t length = readBuffer[readCursor++];
    checkRead(length, 'T');
    const bool same = length == text.size() && std::memcmp(&readBuffer[readCursor], text.data(), length) == 0;
    readCursor += length;
    return same;
}

std::string TulmFile::readRawString(uint32_t length) {
    checkRead(length, 'U');
    std::string text(reinterpret_cast<const char*>(readBuffer.get() + readCursor), length);
    readCursor += length;
    return text;
}

// ---------------------------------------------------------------- write buffer

void TulmFile::throwWrite(char letter) const {
    throw OutWriteBufferException(std::string("in write buffer (") + letter + ") " + fileName);
}

void TulmFile::throwOutOfRange(char letter) const {
    throw BadUseException(std::string("value out of range in write buffer (") + letter + ") " + fileName);
}


void TulmFile::createWriteBuffer(uint32_t size) {
    writeCapacity = writeCursor = 0;
    if (!reserve(writeBuffer, writeAllocated, size)) throw BadAllocException("in write buffer" + fileName);
    writeCapacity = size;
}

void TulmFile::overwriteInt3(uint32_t value, uint32_t offset) {
    checkFits(value <= MAX_INT3, 'E');
    if (size_t(offset) + 3 > writeCapacity) throwWrite('E');
    for (int i = 0; i < 3; ++i) writeBuffer[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void TulmFile::writeInt5(int64_t value) {
    checkFits(value >= 0 && value <= MAX_INT5, 'G');
    checkWrite(5, 'G');
    uint8_t* p = &writeBuffer[writeCursor];
    writeCursor += 5;
    for (int i = 0; i < 5; ++i) p[i] = static_cast<uint8_t>(uint64_t(value) >> (8 * (4 - i)));
}

namespace {

// Stores `value` in the compact form of `length` bytes at `out`; for the
// 5-byte form `first5` is the whole first byte.
void storeCompact(uint8_t* out, uint32_t value, int length, uint8_t first5) {
    static constexpr uint8_t prefix[] = {0x00, 0x80, 0xC0, 0xE0};
    if (length == 5) {
        out[0] = first5;
    } else {
        out[0] = static_cast<uint8_t>(prefix[length - 1] | (value >> (8 * (length - 1)) & (0x7Fu >> (length - 1))));
    }
    for (int k = 1; k < length; ++k) out[k] = static_cast<uint8_t>(value >> (8 * (length - 1 - k)));
}

}  // namespace

void TulmFile::writeUIntCompactLong(uint32_t value) {
    int length = static_cast<int>(uIntCompactLength(value));
    checkWrite(length, "HIJKL"[length - 1]);
    storeCompact(&writeBuffer[writeCursor], value, length, 0xF0);
    writeCursor += length;
}

void TulmFile::writeSIntCompactLong(int32_t value) {
    int length = static_cast<int>(sIntCompactLength(value));
    checkWrite(length, "MNOPQ"[length - 1]);
    storeCompact(&writeBuffer[writeCursor], static_cast<uint32_t>(value), length, value < 0 ? 0xF7 : 0xF0);
    writeCursor += length;
}

void TulmFile::writeString(const std::string& text) {
    if (text.size() > 254) throw OutWriteBufferException("String length " + fileName);
    checkWrite(1 + text.size(), 'R');
    writeBuffer[writeCursor++] = static_cast<uint8_t>(text.size());
    std::memcpy(&writeBuffer[writeCursor], text.data(), text.size());
    writeCursor += text.size();
}

void TulmFile::writeRawString(const std::string& text) {
    if (text.size() > 255) throw OutWriteBufferException("String length " + fileName);
    checkWrite(text.size(), 'S');
    std::memcpy(&writeBuffer[writeCursor], text.data(), text.size());
    writeCursor += text.size();
}

void TulmFile::writeRawBytes(const std::string& bytes) {
    checkWrite(bytes.size(), 'S');
    if (bytes.empty()) return;
    std::memcpy(&writeBuffer[writeCursor], bytes.data(), bytes.size());
    writeCursor += bytes.size();
}

void TulmFile::appendInt4(std::string& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
}

void TulmFile::writeRepeatedByte(uint8_t value, uint32_t count) {
    checkWrite(count, 'B');
    std::memset(&writeBuffer[writeCursor], value, count);
    writeCursor += count;
}

void TulmFile::writeBytes(Bytes bytes) {
    checkWrite(bytes.size(), 'C');
    if (bytes.empty()) return;
    std::memcpy(&writeBuffer[writeCursor], bytes.data(), bytes.size());
    writeCursor += bytes.size();
}

// The stream is unbuffered, so the flush has nothing left to send; it stays
// as the positioning call that the C stream rules ask for between a write
// and a following read.
int64_t TulmFile::finishWrite(size_t written, size_t length) {
    bool flushed = std::fflush(stream.get()) == 0;
    if (written != length || !flushed) throw WriteFileException(fileName);
    if (position > fileSize) fileSize = position;
    return position;
}

int64_t TulmFile::writeBufferToFile(uint32_t offset, uint32_t length) {
    if (length == 0) length = static_cast<uint32_t>(writeCursor);
    if (size_t(offset) + length > writeCapacity) throwWrite('B');
    size_t written = writeToStream(writeBuffer.get() + offset, length);
    int64_t end = finishWrite(written, length);
    writeCursor = 0;
    return end;
}

int64_t TulmFile::writeFill(uint8_t value, uint32_t count) {
    std::unique_ptr<uint8_t[]> fill = allocate(count);
    if (!fill) throw BadAllocException("in write value buffer " + fileName);
    std::memset(fill.get(), value, count);
    size_t written = writeToStream(fill.get(), count);
    fill.reset();
    return finishWrite(written, count);
}

}  // namespace quorvel::tulmex
