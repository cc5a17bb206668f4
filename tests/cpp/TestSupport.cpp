/*
 * Gives the tests scratch directories and a view of index files that bypasses the index classes:
 * whole files are loaded, overwritten or patched as bytes, and rawDefinition follows the entry
 * found by rawEntry to a term's stored bytes.
 */
#include "TestSupport.h"

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace quorvel::tulmex::testkit {

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    dir = std::filesystem::temp_directory_path() /
          ("tulm-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    // A directory left by an earlier process with the same pid would otherwise bring old files
    // into the test.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir, ignored);
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void patchFileBytes(const std::string& path, int64_t offset, const std::vector<uint8_t>& bytes) {
    // Opening with in and out together keeps the bytes around the patch; out alone would truncate
    // the file.
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(offset);
    io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

int64_t bigEndian5(const std::vector<uint8_t>& f, size_t at) {
    int64_t v = 0;
    // at() turns a truncated file into an exception instead of a read past the end.
    for (size_t i = 0; i < 5; ++i) v = v << 8 | f.at(at + i);
    return v;
}

uint32_t littleEndian3(const std::vector<uint8_t>& f, size_t at) {
    return f.at(at) | f.at(at + 1) << 8 | f.at(at + 2) << 16;
}

}  // namespace

// Walks the chain of entry blocks from byte 4. With 100 entries per block, ident 150 skips the
// first block and reads entry 50 of the second, at header + 9 + 400.
std::pair<int64_t, uint32_t> rawEntry(const std::vector<uint8_t>& f, uint32_t ident) {
    size_t header = 4;
    uint64_t first = 0;
    for (;;) {
        const uint32_t count = littleEndian3(f, header + 6);
        if (ident < first + count) {
            const size_t entry = header + 9 + (ident - first) * 8;
            return {bigEndian5(f, entry), littleEndian3(f, entry + 5)};
        }
        first += count;
        header = static_cast<size_t>(bigEndian5(f, header + 1));
        // A zero link ends the chain.
        if (header == 0) throw std::runtime_error("no entry");
    }
}

std::vector<uint8_t> rawDefinition(const std::string& path, uint32_t ident) {
    const std::vector<uint8_t> f = readFileBytes(path);
    const auto [offset, size] = rawEntry(f, ident);
    return std::vector<uint8_t>(f.begin() + offset, f.begin() + offset + size);
}

}  // namespace quorvel::tulmex::testkit
