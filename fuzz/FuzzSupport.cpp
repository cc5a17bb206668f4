/*
 * Gives the fuzz targets their files on disk. The first request for the scratch folder creates it,
 * and later calls in the process share it. Inputs are written there under fixed names, so each run
 * overwrites the last one's, while the fixture builder writes an index at the base path it is
 * given and returns the expected contents.
 */
#include "fuzz/FuzzSupport.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace quorvel::tulmex::fuzzing {

namespace {

std::filesystem::path baseDir() {
    if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

struct Scratch {
    std::string path;
    Scratch() {
        // The process id keeps fuzzers running in parallel out of each other's files.
        std::filesystem::path dir = baseDir() / ("tulm-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        path = dir.string();
    }
    ~Scratch() {
        // The error_code overload reports failure without throwing, since an exception leaving a
        // destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::string& scratchDir() {
    static Scratch scratch;
    return scratch.path;
}

std::string writeInput(const std::string& name, const uint8_t* data, size_t size) {
    std::string path = scratchDir() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // The stream's destructor flushes and closes the file before the caller can open it.
    return path;
}

std::map<uint32_t, std::vector<TulmLocalIndex::Term>> writeCompanionFixture(const std::string& base) {
    const TulmPadFile::Identification identification(7, 1700000000);
    std::map<uint32_t, std::vector<TulmLocalIndex::Term>> contents;
    std::filesystem::remove(base + TulmLocalIndex::EXTENSION);
    TulmLocalIndex locals(base, true, identification, 4);
    for (uint32_t external = 1; external <= 40; ++external) {
        std::vector<TulmLocalIndex::Term> localDef;
        // External 7 gets 7 % 5 + 1 = 3 terms, built from 7, 10 and 13, and is stored under 77.
        for (uint32_t t = 0; t < external % 5 + 1; ++t)
            localDef.emplace_back(external + t * 3, static_cast<uint8_t>(t)).localisation.emplace_back(t * 10, 3);
        locals.setLocalDef(external * 11, localDef, identification);
        contents[external * 11] = localDef;
    }
    for (uint32_t external : {11u, 220u, 440u}) {
        locals.setLocalDef(external, {}, identification);  // erased, the last one at the top
        // Erased documents stay as keys with empty lists, so callers still look them up.
        contents[external].clear();
    }
    return contents;
}

}  // namespace quorvel::tulmex::fuzzing
