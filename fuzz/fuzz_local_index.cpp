// Local index reads on arbitrary bytes: opening without a companion (which
// scans every document header), then every document a reader can reach, by
// the external identifiers its headers name and by a few others; then, when
// a writer accepts a copy, documents added, rewritten and erased must read
// back exactly and leave no overlap.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "documents/TulmLocalIndex.h"
#include "documents/TulmLocalIndexCompanion.h"
#include "fuzz/FuzzSupport.h"

using namespace quorvel::tulmex;
using Identification = TulmPadFile::Identification;
using Term = TulmLocalIndex::Term;
using Localisation = TulmLocalIndex::Localisation;

namespace {

constexpr uint32_t READ_LIMIT = 300;

class FuzzLocalIndex : public TulmLocalIndex {
public:
    using TulmLocalIndex::TulmLocalIndex;
    uint32_t entries() const { return static_cast<uint32_t>(entriesTotal()); }

    // The external identifier that the header of internal `ident` names.
    std::optional<uint32_t> externalOf(uint32_t ident) {
        const std::optional<TulmFile::Bytes> head = getDefinition(ident, IDENTS_SIZE);
        if (!head) return std::nullopt;
        file.decode(*head);
        return LocalIndexDefinition::decodeHead(file).ident;
    }
};

void readDocument(FuzzLocalIndex& reader, uint32_t external) {
    std::vector<Term> localDef;
    uint32_t count = 0;
    fuzzing::tolerate([&] { reader.getLocalIndex(external, localDef); });
    fuzzing::tolerate([&] { reader.getLocalLength(external, count); });
}

bool readAll(const std::string& base) {
    return fuzzing::tolerate([&] {
        FuzzLocalIndex reader(base, false, Identification(), 0);
        fuzzing::tolerate([&] { reader.getDocCount(); });
        const uint32_t reach = std::min(reader.entries(), READ_LIMIT);
        for (uint32_t ident = 0; ident <= reach; ++ident) {
            std::optional<uint32_t> external;
            fuzzing::tolerate([&] { external = reader.externalOf(ident); });
            if (external) readDocument(reader, *external);
        }
        for (uint32_t external : {0u, 1u, 5u, 1000u, 0xFFFFFFFFu}) readDocument(reader, external);
        fuzzing::tolerate([&] { reader.analyseIndex(); });
    });
}

std::vector<Term> document(uint32_t seed, size_t terms) {
    std::vector<Term> localDef;
    for (size_t i = 0; i < terms; ++i) {
        Term& term = localDef.emplace_back(seed * 100 - uint32_t(i) * 3, static_cast<uint8_t>(i));
        for (size_t k = 0; k <= i % 4; ++k) term.localisation.emplace_back(seed + uint32_t(i * 5 - k), uint32_t(k));
    }
    return localDef;
}

struct Write {
    uint32_t external;
    std::vector<Term> localDef;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The inputs are index files alone: no companion of an earlier input may
    // stand beside them (fuzz_local_companion fuzzes the companion).
    for (const char* name : {"/input", "/copy"})
        std::filesystem::remove(fuzzing::scratchDir() + name + TulmLocalIndexCompanion::EXTENSION);
    fuzzing::writeInput("input.tulmlocalindex", data, size);
    if (!readAll(fuzzing::scratchDir() + "/input")) return 0;

    fuzzing::writeInput("copy.tulmlocalindex", data, size);
    const std::string copy = fuzzing::scratchDir() + "/copy";
    std::optional<FuzzLocalIndex> writer;
    // A writer accepts the file once it has opened it and mapped its free
    // areas (which it does before its first write).
    if (!fuzzing::tolerate([&] {
            writer.emplace(copy, true, Identification(), 4);
            writer->mapEmptySpacesOnce();
        }))
        return 0;
    const Identification identification(8, 9);
    const std::vector<Write> writes{{900001, document(1, 1)}, {900002, document(2, 40)}, {900001, document(3, 2)},
                                    {900002, {}},             {900003, document(4, 5)},  {900001, document(5, 80)}};
    // A damaged file may legitimately refuse a write (its stored last internal
    // identifier may lie far beyond its blocks); what was written must read
    // back, and whatever happened the index must stay free of overlaps.
    std::map<uint32_t, std::vector<Term>> expected;
    for (const Write& w : writes) {
        expected.erase(w.external);
        if (!fuzzing::tolerate([&] { writer->setLocalDef(w.external, w.localDef, identification); })) continue;
        std::vector<Term> found;
        fuzzing::mustSucceed(
            [&] {
                const bool present = writer->getLocalIndex(w.external, found);
                fuzzing::checkThat(present == !w.localDef.empty() && found == w.localDef, "document lost");
            },
            "a written document does not read back");
        expected[w.external] = w.localDef;
    }
    fuzzing::mustSucceed([&] { writer->analyseIndex(); }, "a writer left overlapping definitions");
    writer.reset();
    fuzzing::mustSucceed(
        [&] {
            FuzzLocalIndex reader(copy, false, Identification(), 0);
            reader.analyseIndex();
            for (const auto& [external, localDef] : expected) {
                std::vector<Term> found;
                const bool present = reader.getLocalIndex(external, found);
                fuzzing::checkThat(present == !localDef.empty() && found == localDef, "document lost on reopening");
            }
        },
        "a local index written by a writer does not reopen");
    return 0;
}
