// Retro lexicon decomposition on arbitrary bytes: every record a reader can
// reach, spelled out as words; then, when a writer accepts a copy, the
// records it adds (also in a new block) must read back exactly.
#include <algorithm>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lexicon/TulmRetrolexicon.h"

using namespace quorvel::tulmex;
using Identification = TulmPadFile::Identification;
using RetroWord = TulmRetrolexicon::RetroWord;

namespace {

constexpr uint32_t READ_LIMIT = 300;

// Reads every reachable record; false when the file does not open. `entries`
// is the number of entries over all blocks.
bool readAll(const std::string& base, uint32_t& entries) {
    return fuzzing::tolerate([&] {
        TulmRetrolexicon reader(base, false, Identification(), 0);
        TulmPadFile::PadFileStats stats = reader.analysePadFile();
        entries = 0;
        for (const auto& block : stats.blocks) entries += block.entries_total;
        std::vector<std::string> components;
        RetroWord record;
        for (uint32_t ident = 0; ident <= std::min(entries, READ_LIMIT); ++ident) {
            fuzzing::tolerate([&] { reader.getComponents(ident, components); });
            fuzzing::tolerate([&] { reader.getRetroWord(ident, record); });
        }
        fuzzing::tolerate([&] { reader.getComponents(0xFFFFFFFFu, components); });
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::writeInput("input.tulmretrolexicon", data, size);
    uint32_t entries = 0;
    if (!readAll(fuzzing::scratchDir() + "/input", entries)) return 0;

    fuzzing::writeInput("copy.tulmretrolexicon", data, size);
    const std::string copy = fuzzing::scratchDir() + "/copy";
    const uint32_t first = std::max(entries, 1u);  // identifiers of a new block
    const std::vector<RetroWord> records{RetroWord(first, "premier"), RetroWord(first + 1, std::string(255, 'x')),
                                         RetroWord(first + 2, first, first + 1), RetroWord(first + 3, "")};
    const Identification identification(first + 3, 12345);
    if (!fuzzing::tolerate([&] {
            TulmRetrolexicon writer(copy, true, Identification(), 8);
            writer.addRetroWords(records, identification);
        }))
        return 0;
    fuzzing::mustSucceed(
        [&] {
            TulmRetrolexicon reader(copy, false, identification, 0);
            reader.analysePadFile();
            for (const RetroWord& expected : records) {
                RetroWord found;
                fuzzing::checkThat(reader.getRetroWord(expected.identifiant, found) && found == expected,
                                   "added retro record does not read back");
            }
            std::vector<std::string> components;
            fuzzing::checkThat(reader.getComponents(first + 2, components) && components.size() == 2,
                               "added compound does not decompose");
        },
        "a retro lexicon written by a writer does not reopen");
    return 0;
}
