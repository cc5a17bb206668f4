// The pad file reader and its analysis on arbitrary bytes; then, when a
// writer accepts a copy, one appended entries block, after which the copy
// must still analyse cleanly with one more block.
#include "fuzz/FuzzSupport.h"
#include "storage/TulmPadFile.h"

using namespace quorvel::tulmex;
using Identification = TulmPadFile::Identification;

namespace {

class FuzzPadFile : public TulmPadFile {
public:
    using TulmPadFile::TulmPadFile;
    using TulmPadFile::addEntriesBlock;
    using TulmPadFile::getEntryOffset;
    uint32_t entrySize() const { return dataEntrySize; }
    uint32_t specifics() const { return specificsSize; }
};

struct Shape {
    uint32_t entrySize = 0;
    uint32_t specifics = 0;
    size_t blocks = 0;
};

// Every read operation of a reader; the file's shape when the analysis passes.
bool readAll(const std::string& path, Shape& shape) {
    bool analysed = false;
    fuzzing::tolerate([&] {
        FuzzPadFile pad(path, false, Identification(), 0, 8, 0);
        Identification identification;
        fuzzing::tolerate([&] { pad.getFileIdentification(identification); });
        fuzzing::tolerate([&] { pad.getSpecifics(); });
        fuzzing::tolerate([&] { pad.getFirstEntriesBlockSize(); });
        for (uint32_t ident : {0u, 1u, 7u, 100u, 4096u, 0xFFFFFFFFu})
            fuzzing::tolerate([&] { pad.getEntryOffset(ident); });
        TulmPadFile::PadFileStats stats = pad.analysePadFile();
        shape = {pad.entrySize(), pad.specifics(), stats.blocks.size()};
        analysed = true;
    });
    return analysed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzing::writeInput("input.pad", data, size);
    Shape shape;
    if (!readAll(path, shape)) return 0;

    const std::string copy = fuzzing::writeInput("copy.pad", data, size);
    bool appended = fuzzing::tolerate([&] {
        FuzzPadFile writer(copy, true, Identification(), shape.specifics, shape.entrySize, 3);
        writer.addEntriesBlock(Identification(7, 9));
    });
    if (!appended) return 0;
    fuzzing::mustSucceed(
        [&] {
            TulmPadFile reader(copy, false, Identification(7, 9), 0, 8, 0);
            TulmPadFile::PadFileStats stats = reader.analysePadFile();
            fuzzing::checkThat(stats.blocks.size() == shape.blocks + 1, "appended block not in the chain");
        },
        "a pad file extended by a writer does not analyse");
    return 0;
}
