// Document lengths reads on arbitrary bytes: the reader accepts a file (of
// either format) only when its size, count and totals agree with its
// lengths; an accepted file written back must read back the same.
#include "fuzz/FuzzSupport.h"
#include "pipeline/DocumentLengths.h"

using namespace quorvel::tulmex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzing::writeInput("input.doclengths", data, size);
    DocumentLengths lengths;
    if (!fuzzing::tolerate([&] { lengths = DocumentLengths::read(path); })) return 0;
    uint64_t words = 0;
    uint32_t documents = 0;
    const std::vector<uint32_t> idents = lengths.documentIdents();
    for (uint32_t ident : idents)
        if (auto length = lengths.length(ident)) {
            words += *length;
            ++documents;
        }
    fuzzing::checkThat(words == lengths.totalWords() && documents == lengths.documentCount(), "totals accepted wrong");
    const std::string copy = fuzzing::scratchDir() + "/copy.doclengths";
    fuzzing::mustSucceed(
        [&] {
            lengths.write(copy);
            const DocumentLengths back = DocumentLengths::read(copy);
            bool same = back.documentIdents() == idents;
            for (uint32_t ident : idents) same = same && back.length(ident) == lengths.length(ident);
            fuzzing::checkThat(same && back.totalWords() == words &&
                                   back.totalOccurrences() == lengths.totalOccurrences() &&
                                   back.identification == lengths.identification,
                               "lengths do not read back");
        },
        "accepted lengths do not write back");
    return 0;
}
