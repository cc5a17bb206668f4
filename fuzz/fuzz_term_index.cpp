// Term index reads on arbitrary bytes: the specific words and every term
// definition a reader can reach; then, when a writer accepts a copy, term
// definitions written, rewritten, erased and placed in a new block must read
// back exactly, with the specific words, and leave no overlap.
#include <algorithm>
#include <optional>
#include <vector>

#include "documents/TulmTermIndex.h"
#include "fuzz/FuzzSupport.h"

using namespace quorvel::tulmex;
using Identification = TulmPadFile::Identification;
using TermCG = TulmTermIndex::TermCG;
using Document = TulmTermIndex::Document;

namespace {

constexpr uint32_t READ_LIMIT = 300;

class FuzzTermIndex : public TulmTermIndex {
public:
    using TulmTermIndex::TulmTermIndex;
    uint32_t specifics() const { return specificsSize; }
    uint32_t entries() const { return static_cast<uint32_t>(entriesTotal()); }
};

// The specifics size of the file, or nothing when it does not open.
std::optional<uint32_t> readAll(const std::string& base) {
    std::optional<uint32_t> specifics;
    fuzzing::tolerate([&] {
        FuzzTermIndex reader(base, false, Identification(), 2, 0);
        std::vector<TermCG> termDef;
        fuzzing::tolerate([&] { reader.getSpecificWords(); });
        const uint32_t reach = std::min(reader.entries(), READ_LIMIT);
        for (uint32_t ident = 0; ident <= reach; ++ident) fuzzing::tolerate([&] { reader.getTermDef(ident, termDef); });
        fuzzing::tolerate([&] { reader.getTermDef(0xFFFFFFFFu, termDef); });
        fuzzing::tolerate([&] { reader.analyseIndex(); });
        specifics = reader.specifics();
    });
    return specifics;
}

std::vector<TermCG> definition(uint32_t seed, size_t documents) {
    std::vector<TermCG> termDef{TermCG(static_cast<uint8_t>(seed), seed * 3), TermCG(7, 0)};
    for (size_t i = 0; i < documents; ++i) termDef[0].documents.emplace_back(seed + uint32_t(i) * 11, uint32_t(i));
    termDef[1].documents.emplace_back(0xFFFFFFF0u, seed);
    return termDef;
}

struct Write {
    uint32_t ident;
    std::vector<TermCG> termDef;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::writeInput("input.tulmtermindex", data, size);
    const std::optional<uint32_t> specificsSize = readAll(fuzzing::scratchDir() + "/input");
    if (!specificsSize) return 0;

    fuzzing::writeInput("copy.tulmtermindex", data, size);
    const std::string copy = fuzzing::scratchDir() + "/copy";
    const uint32_t words = *specificsSize / 4;
    std::optional<FuzzTermIndex> writer;
    // A writer accepts the file once it has opened it and mapped its free
    // areas (which it does before its first write).
    if (!fuzzing::tolerate([&] {
            writer.emplace(copy, true, Identification(), words, 4);
            writer->mapEmptySpacesOnce();
        }))
        return 0;
    const uint32_t fresh = std::max(writer->entries(), 2u);  // the first identifier of a new block
    const Identification identification(5, 6);
    const std::vector<Write> writes{{0, definition(1, 1)}, {1, definition(2, 30)}, {0, definition(3, 1)},
                                    {fresh, definition(4, 3)}, {1, {}}, {0, definition(5, 60)}};
    for (const Write& w : writes) {
        std::vector<uint32_t> specifics(words, w.ident + 1);
        std::vector<TermCG> found;
        fuzzing::mustSucceed(
            [&] {
                writer->setTermDef(w.ident, w.termDef, identification, specifics);
                const bool present = writer->getTermDef(w.ident, found);
                fuzzing::checkThat(present == !w.termDef.empty() && found == w.termDef, "term definition lost");
                fuzzing::checkThat(writer->getSpecificWords() == specifics, "specific words lost");
            },
            "a term definition write failed or does not read back");
    }
    fuzzing::mustSucceed([&] { writer->analyseIndex(); }, "a writer left overlapping definitions");
    writer.reset();
    fuzzing::mustSucceed(
        [&] {
            FuzzTermIndex reader(copy, false, identification, words, 0);
            reader.analyseIndex();
            std::vector<TermCG> found;
            fuzzing::checkThat(reader.getTermDef(0, found) && found == definition(5, 60), "definition lost on reopening");
            fuzzing::checkThat(reader.getTermDef(fresh, found) && found == definition(4, 3), "definition lost on reopening");
        },
        "a term index written by a writer does not reopen");
    return 0;
}
