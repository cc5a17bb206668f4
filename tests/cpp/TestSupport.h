// Helpers shared by the C++ tests: temporary folders and raw file access.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/FileException.h"

namespace quorvel::tulmex::testkit {

// A fresh folder under the system temporary folder, removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return (dir / name).string(); }

private:
    std::filesystem::path dir;
};

std::vector<uint8_t> readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Overwrites bytes of an existing file at `offset`.
void patchFileBytes(const std::string& path, int64_t offset, const std::vector<uint8_t>& bytes);

// The `what()` text of the library error that `fn` throws, or "(no exception)".
template <class Fn>
std::string messageOf(Fn fn) {
    try {
        fn();
    } catch (const FileException& e) {
        return e.what();
    }
    return "(no exception)";
}

// The indirection entry of `ident` in the bytes of a definition index,
// decoded by walking the block chain: (area offset, area size).
std::pair<int64_t, uint32_t> rawEntry(const std::vector<uint8_t>& file, uint32_t ident);
// The bytes of the area recorded for `ident` in the index file at `path`.
std::vector<uint8_t> rawDefinition(const std::string& path, uint32_t ident);

// Runs `body` in a child process and returns its exit status (or 128 + the
// signal number when it was killed). The child ends with status 0 when the
// body returns.
template <class Body>
int runInChild(Body body);

}  // namespace quorvel::tulmex::testkit

#include <sys/wait.h>
#include <unistd.h>

template <class Body>
int quorvel::tulmex::testkit::runInChild(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
