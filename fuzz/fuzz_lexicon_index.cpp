// Lexicon index lookups on arbitrary bytes: simple words, compound steps and
// whole sequences, for the words of the seed files and for one-byte words
// spread over the byte values (so over the keys); then, when a writer accepts a copy, word additions must keep
// the index free of overlaps, and the copy must reopen and answer lookups;
// the same additions in a batch that keeps definitions in memory must hand
// out the same identifiers.
#include <optional>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lexicon/TulmLexiconIndex.h"

using namespace quorvel::tulmex;

namespace {

std::vector<std::string> lookupWords() {
    std::vector<std::string> words = fuzzing::seedWords();
    for (int b = 0; b < 256; b += 17) words.emplace_back(1, static_cast<char>(b));
    return words;
}

void lookUpAll(TulmLexiconIndex& lexicon) {
    static const std::vector<std::string> words = lookupWords();
    const uint32_t count = lexicon.getIdentification().lexicon_words_nb;
    for (const std::string& word : words)
        for (uint32_t prefix : {0u, 2u, count})
            fuzzing::tolerate([&] { lexicon.getIdentifiant(word, prefix); });
    const auto& seeds = fuzzing::seedWords();
    for (size_t n = 1; n <= 4; ++n)
        fuzzing::tolerate([&] { lexicon.getWordId(std::vector<std::string>(seeds.begin(), seeds.begin() + n)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::writeInput("input.tulmlexiconindex", data, size);
    const std::string base = fuzzing::scratchDir() + "/input";
    const bool opened = fuzzing::tolerate([&] {
        TulmLexiconIndex reader(base, false, false, 0, 0);
        lookUpAll(reader);
        fuzzing::tolerate([&] { reader.analyseIndex(); });
    });
    if (!opened) return 0;

    fuzzing::writeInput("copy.tulmlexiconindex", data, size);
    const std::string copy = fuzzing::scratchDir() + "/copy";
    const std::vector<std::vector<std::string>> sequences{{"alpha"}, {"alpha", "beta"}, {"fresh", "alpha", "new"}};
    std::vector<uint32_t> idents;
    bool added = fuzzing::tolerate([&] {
        TulmLexiconIndex writer(copy, true, false, 0, 0);
        for (const auto& sequence : sequences) idents.push_back(writer.addWord(sequence));
        fuzzing::mustSucceed([&] { writer.analyseIndex(); }, "word additions left overlapping definitions");
    });
    if (!added) return 0;
    // The same additions in a batch that keeps the definitions in memory
    // hand out the same identifiers and leave a sound file.
    fuzzing::writeInput("deferred.tulmlexiconindex", data, size);
    const std::string deferred = fuzzing::scratchDir() + "/deferred";
    fuzzing::mustSucceed(
        [&] {
            TulmLexiconIndex writer(deferred, true, false, 0, 0);
            writer.beginBatch(true);
            for (size_t i = 0; i < sequences.size(); ++i)
                fuzzing::checkThat(writer.addWord(sequences[i]) == idents[i], "a deferred batch handed out other identifiers");
            writer.endBatch();
            writer.analyseIndex();
        },
        "a deferred batch failed where additions one at a time did not");
    fuzzing::mustSucceed(
        [&] {
            TulmLexiconIndex reader(copy, false, false, 0, 0);
            reader.analyseIndex();
            // A damaged definition may hold a word twice, so only a clean
            // lookup is required here, not the identifiers themselves.
            for (const auto& sequence : sequences) reader.getWordId(sequence);
        },
        "a lexicon index written by a writer does not reopen");
    return 0;
}
