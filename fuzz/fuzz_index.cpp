// The definition index on arbitrary bytes: every definition a reader can
// reach and the analysis; then, when a writer accepts a copy (which maps its
// free areas), definitions written in place, moved, appended, erased and
// placed in a new block must read back exactly and leave no overlap.
#include <algorithm>
#include <optional>

#include "fuzz/FuzzSupport.h"
#include "storage/TulmIndex.h"

using namespace quorvel::tulmex;
using Identification = TulmPadFile::Identification;

namespace {

constexpr uint32_t MINIMUM = 18;
constexpr uint32_t READ_LIMIT = 300;

class FuzzIndex : public TulmIndex {
public:
    using TulmIndex::TulmIndex;
    uint32_t specifics() const { return specificsSize; }
    uint32_t entries() const { return static_cast<uint32_t>(entriesTotal()); }

    // Stores `length` bytes derived from `seed` under `ident`, with a trailer
    // image of zero specifics.
    void put(uint32_t ident, uint32_t length, uint8_t seed) {
        checkExtendIndirection(ident, Identification(3, 4));
        std::vector<uint8_t> bytes(length);
        for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
        setDefinition(ident, bytes, Trailer(std::string(specificsSize, '\0'), Identification(3, 4)));
    }

    // Whether the definition of `ident` starts with the bytes put() wrote.
    bool holds(uint32_t ident, uint32_t length, uint8_t seed) {
        const std::optional<TulmFile::Bytes> read = getDefinition(ident, length);
        if (!read) return length == 0;
        if (read->size() != length) return false;
        for (uint32_t i = 0; i < length; ++i)
            if ((*read)[i] != static_cast<uint8_t>(seed + i)) return false;
        return true;
    }
};

std::optional<uint32_t> readAll(const std::string& path) {
    std::optional<uint32_t> specifics;
    fuzzing::tolerate([&] {
        FuzzIndex index(path, false, Identification(), 0, MINIMUM, 0);
        const uint32_t reach = std::min(index.entries(), READ_LIMIT);
        for (uint32_t ident = 0; ident <= reach; ++ident) fuzzing::tolerate([&] { index.getDefinition(ident); });
        fuzzing::tolerate([&] { index.getDefinition(0xFFFFFFFFu, 8); });
        fuzzing::tolerate([&] { index.analyseIndex(); });
        specifics = index.specifics();
    });
    return specifics;
}

struct Write {
    uint32_t ident;
    uint32_t length;
    uint8_t seed;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzing::writeInput("input.index", data, size);
    const std::optional<uint32_t> specifics = readAll(path);
    if (!specifics) return 0;

    const std::string copy = fuzzing::writeInput("copy.index", data, size);
    std::optional<FuzzIndex> writer;
    // A writer accepts the file once it has opened it and mapped its free
    // areas (which it does before its first write).
    if (!fuzzing::tolerate([&] {
            writer.emplace(copy, true, Identification(), *specifics, MINIMUM, 4);
            writer->mapEmptySpacesOnce();
        }))
        return 0;
    // The first identifier of a new block, kept apart from 0, 1 and 2.
    const uint32_t fresh = std::max(writer->entries(), 3u);
    const Write writes[] = {{0, 20, 1}, {1, 40, 2}, {0, 19, 3}, {1, 0, 0}, {fresh, 30, 4}, {0, 90, 5}, {2, 18, 6}};
    for (const Write& w : writes) {
        fuzzing::mustSucceed([&] { writer->put(w.ident, w.length, w.seed); }, "a definition write failed");
        fuzzing::mustSucceed([&] { fuzzing::checkThat(writer->holds(w.ident, w.length, w.seed), "definition lost"); },
                             "a written definition does not read back");
    }
    fuzzing::mustSucceed([&] { writer->analyseIndex(); }, "a writer left overlapping definitions");
    writer.reset();
    fuzzing::mustSucceed(
        [&] {
            FuzzIndex reader(copy, false, Identification(3, 4), 0, MINIMUM, 0);
            reader.analyseIndex();
            fuzzing::checkThat(reader.holds(0, 90, 5) && reader.holds(fresh, 30, 4) && reader.holds(1, 0, 0),
                               "definitions lost after reopening");
        },
        "a file written by a writer does not reopen");
    return 0;
}
