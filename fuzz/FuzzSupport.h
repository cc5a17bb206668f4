// Shared by the fuzz targets: each target takes the fuzz input as the bytes
// of a file, opens it with one of the library's readers and calls every read
// operation of that reader. The only accepted outcomes are a result or a
// FileException; anything else (a crash, a sanitizer report, a hang, a huge
// allocation) is a finding.
//
// Most targets then open a copy of the input as a writer and change it. A
// writer that opened the file has checked its structure, so whatever it then
// writes must leave a file that a reader analyses without complaint and that
// reads back what was written; checkThat() turns a broken promise into a
// crash, so that libFuzzer reports it like any other finding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <map>

#include "core/FileException.h"
#include "documents/TulmLocalIndex.h"

namespace quorvel::tulmex::fuzzing {

// The words that the seed files hold and that the lexicon targets look up.
inline const std::vector<std::string>& seedWords() {
    static const std::vector<std::string> words{"alpha", "beta", "gamma", "delta", "", "epsilon", "z",
                                                "Ωmega", "alpha beta", std::string(254, 'w')};
    return words;
}

// A folder of this process for the input files, created on first use under
// TMPDIR (or /dev/shm when it exists, which keeps the per-run writes in
// memory), removed at exit.
const std::string& scratchDir();

// Writes the input to scratchDir()/`name` (replacing the file) and returns
// the path.
std::string writeInput(const std::string& name, const uint8_t* data, size_t size);

// Writes the local index `base` that the companion target fuzzes a
// companion beside (with a fixed identification, so that the seed companion
// matches it) and returns its documents: external identifier -> terms.
std::map<uint32_t, std::vector<quorvel::tulmex::TulmLocalIndex::Term>> writeCompanionFixture(const std::string& base);

// Runs `body`; a FileException is an accepted outcome. Returns whether the
// body completed.
template <class Body>
bool tolerate(Body body) {
    try {
        body();
        return true;
    } catch (const FileException&) {
        return false;
    }
}

// A promise of the library that a sound writer must keep.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::abort();
}

inline void checkThat(bool condition, const char* what) {
    if (!condition) broken(what);
}

// Runs `body`, which must not throw at all.
template <class Body>
void mustSucceed(Body body, const char* what) {
    try {
        body();
    } catch (const FileException& e) {
        std::fprintf(stderr, "%s\n", e.what());
        broken(what);
    }
}

}  // namespace quorvel::tulmex::fuzzing
