// The companion of a local index on arbitrary bytes, beside a sound local
// index: readers open the index with it and read every document, a writer
// opens a copy with it and adds, rewrites and erases. The only accepted
// outcomes are results and file errors; a document that a reader returns
// must be the one stored under its identifier (every head read is checked),
// and what a writer wrote must read back, with its companion and without.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "documents/TulmLocalIndex.h"
#include "documents/TulmLocalIndexCompanion.h"
#include "fuzz/FuzzSupport.h"

using namespace quorvel::tulmex;
using Term = TulmLocalIndex::Term;
using Contents = std::map<uint32_t, std::vector<Term>>;
namespace fs = std::filesystem;

namespace {

// The sound index, written once per process, and its documents.
const Contents& fixture() {
    static const Contents contents = fuzzing::writeCompanionFixture(fuzzing::scratchDir() + "/fixture");
    return contents;
}

// The sound index's bytes, read once the fixture is written. Each input's
// copy is written from them: std::filesystem::copy_file gives up when the
// fuzzer's timer signal interrupts its sendfile (EINTR), a plain write goes
// on.
const std::string& fixtureIndexBytes() {
    static const std::string bytes = [] {
        fixture();
        std::ifstream in(fuzzing::scratchDir() + "/fixture" + TulmLocalIndex::EXTENSION, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

void copyIndex(const std::string& name) {
    const std::string& bytes = fixtureIndexBytes();
    fuzzing::writeInput(name + TulmLocalIndex::EXTENSION, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A reader returns no document but the one stored under its identifier.
void readEvery(TulmLocalIndex& index, const Contents& contents) {
    for (const auto& document : contents) {
        std::vector<Term> found;
        bool present = false;
        if (!fuzzing::tolerate([&] { present = index.getLocalIndex(document.first, found); })) continue;
        fuzzing::checkThat(!present || found == document.second, "a reader returned another document");
    }
    std::vector<Term> none;
    fuzzing::tolerate([&] { index.getLocalIndex(424242, none); });
    fuzzing::tolerate([&] { index.analyseCompanion(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Contents& contents = fixture();
    const std::string base = fuzzing::scratchDir() + "/input";
    copyIndex("input");
    fuzzing::writeInput(std::string("input") + TulmLocalIndexCompanion::EXTENSION, data, size);
    fuzzing::tolerate([&] {
        TulmLocalIndex reader(base, false, TulmPadFile::Identification(), 0);
        readEvery(reader, contents);
    });

    std::optional<TulmLocalIndex> writer;
    if (!fuzzing::tolerate([&] { writer.emplace(base, true, TulmPadFile::Identification(), 4); })) return 0;
    Contents written;
    const TulmPadFile::Identification identification(8, 9);
    for (uint32_t external : {5u, 424242u, 1000u, 77u}) {
        std::vector<Term> localDef(external % 7 + 1, Term(external, 1));
        localDef.front().localisation.emplace_back(external, 3);
        if (external == 1000) localDef.clear();
        fuzzing::mustSucceed([&] { writer->setLocalDef(external, localDef, identification); },
                             "a writer refused a write on a sound index");
        written[external] = localDef;
    }
    writer.reset();
    for (int withCompanion = 1; withCompanion >= 0; --withCompanion) {
        if (!withCompanion) fs::remove(base + TulmLocalIndexCompanion::EXTENSION);
        fuzzing::mustSucceed(
            [&] {
                TulmLocalIndex reader(base, false, TulmPadFile::Identification(), 0);
                reader.analyseIndex();
                for (const auto& [external, localDef] : written) {
                    std::vector<Term> found;
                    const bool present = reader.getLocalIndex(external, found);
                    fuzzing::checkThat(present == !localDef.empty() && found == localDef, "a written document is lost");
                }
            },
            "a local index written beside a companion does not reopen");
    }
    return 0;
}
