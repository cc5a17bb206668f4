// The tokeniser and the analyser on arbitrary bytes (texts that need not be
// UTF-8): every token lies inside the text, in order, with a word of at most
// 254 bytes of valid UTF-8; every occurrence points at its tokens.
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "pipeline/DocumentAnalyser.h"

using namespace quorvel::tulmex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Tokeniser::Tokens tokens = Tokeniser::tokens(text, 7);
    const uint64_t end = 7 + Tokeniser::characterCount(text);
    uint32_t previous = 7;
    for (const auto& token : tokens.list) {
        fuzzing::checkThat(previous <= token.start && token.start < token.end && token.end <= end, "token outside");
        const std::string_view word = tokens.word(token);
        fuzzing::checkThat(!word.empty() && word.size() <= Tokeniser::MAX_WORD_BYTES && Tokeniser::isValidUtf8(word),
                           "bad word");
        previous = token.end;
    }
    static const DocumentAnalyser analyser({{"alpha", "beta"}}, {{"x", "y"}});
    for (const auto& o : analyser.occurrences(tokens))
        fuzzing::checkThat(o.count >= 1 && o.first + o.count <= tokens.list.size() &&
                               o.length <= DocumentAnalyser::MAX_LENGTH,
                           "occurrence outside its tokens");
    analyser.analyse(text, 0);
    return 0;
}
