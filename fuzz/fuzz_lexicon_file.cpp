// The in-memory lexicon's file on arbitrary bytes: loading it as a reader,
// lookups, the integrity check and the dump; then, when a writer accepts a
// copy, the words it adds must be found with the same identifiers by a reader
// of the copy.
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lexicon/TulmLexicon.h"

using namespace quorvel::tulmex;

namespace {

using Sequence = std::vector<std::string>;

void lookUpAll(TulmLexicon& lexicon) {
    const auto& words = fuzzing::seedWords();
    for (const std::string& word : words) lexicon.getId({word});
    for (size_t n = 2; n <= 4; ++n) lexicon.getId(Sequence(words.begin(), words.begin() + n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzing::writeInput("input.lexicon", data, size);
    const bool opened = fuzzing::tolerate([&] {
        TulmLexicon reader(path, false);
        lookUpAll(reader);
        reader.getIdentification();
        reader.integrityAndCounts();
        reader.dump();
    });
    if (!opened) return 0;

    const std::string copy = fuzzing::writeInput("copy.lexicon", data, size);
    const std::vector<Sequence> sequences{{"alpha"}, {"alpha", "beta"}, {"fresh", "alpha", "new"}};
    std::vector<uint32_t> idents;
    const bool added = fuzzing::tolerate([&] {
        TulmLexicon writer(copy, true);
        for (const Sequence& sequence : sequences) idents.push_back(writer.addWord(sequence));
    });
    if (!added) return 0;
    fuzzing::mustSucceed(
        [&] {
            TulmLexicon reader(copy, false);
            for (size_t i = 0; i < sequences.size(); ++i)
                fuzzing::checkThat(reader.getId(sequences[i]) == idents[i], "added word not found again");
        },
        "a lexicon file written by a writer does not reopen");
    return 0;
}
