// The analyser: a text cut into term occurrences, the words of the tokeniser
// and the compound words found among them, grouped for the local index.
//
// Compound words are sequences of adjacent words (Tokeniser::Gap):
//  - the sequences of the user's list: at every word, the longest sequence
//    of the list that starts there, its words separated by spaces and at
//    most one line break each;
//  - the learned collocations (pairs of words), under the same rule;
//  - runs of capitalised words separated by spaces only (never a line break
//    or punctuation), capitalised function words ("The", "In", ...) dropped
//    at the front, when 2 to MAX_RUN words remain.
// A compound occurrence longer than MAX_LENGTH characters from its first to
// its last character is left out (the local index stores lengths in one
// byte); the same span found by two rules counts once.
//
// Every occurrence has the category of its first word's surface form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "documents/TulmLocalIndex.h"
#include "pipeline/HashSlots.h"
#include "pipeline/Tokeniser.h"

namespace quorvel::tulmex {

class DocumentAnalyser {
public:
    static constexpr size_t MAX_RUN = 6;
    static constexpr uint32_t MAX_LENGTH = 255;

    using Localisation = TulmLocalIndex::Localisation;

    // One occurrence of a term: tokens [first, first + count) of the list.
    struct Occurrence {
        uint32_t first = 0;
        uint32_t count = 0;
        uint8_t cg = 0;
        uint32_t position = 0;
        uint32_t length = 0;
    };

    // One term in one category: its places, in position order, are
    // AnalysedText::places[first, first + count).
    struct TermPlaces {
        uint32_t term = 0;  // index into AnalysedText::terms
        uint8_t cg = 0;
        uint32_t first = 0;
        uint32_t count = 0;
    };

    // A text's terms, ready for the lexicon, the local index and the postings.
    struct AnalysedText {
        // The distinct terms (words joined by one space) in order of first
        // occurrence, end to end: term i ends at termEnds[i].
        std::string termBytes;
        std::vector<uint32_t> termEnds;
        std::vector<uint64_t> hashes;     // wordHash of each term
        std::vector<TermPlaces> groups;   // one per (term, category), in order of first occurrence
        std::vector<Localisation> places; // the groups' places, group after group
        uint32_t words = 0;               // occurrences of simple words
        uint64_t occurrences = 0;         // occurrences of all terms
        size_t termCount() const { return termEnds.size(); }
        std::string_view term(size_t i) const {
            const uint32_t start = i == 0 ? 0 : termEnds[i - 1];
            return std::string_view(termBytes.data() + start, termEnds[i] - start);
        }
        std::span<const Localisation> placesOf(const TermPlaces& group) const {
            return std::span<const Localisation>(places).subspan(group.first, group.count);
        }
        size_t memoryBytes() const;
    };

    // `compounds`: the user's sequences (two words or more, lower case);
    // `collocations`: learned pairs. Sequences of fewer than two words are
    // ignored.
    DocumentAnalyser(const std::vector<std::vector<std::string>>& compounds,
                     const std::vector<std::vector<std::string>>& collocations);

    // Every occurrence of a text in position order (then shorter first), with
    // the tokens they point into.
    std::vector<Occurrence> occurrences(const Tokeniser::Tokens& tokens) const;
    AnalysedText analyse(std::string_view text, uint32_t base) const;

    static bool isLeadingStopword(std::string_view word);

private:
    // The compounds of occurrences(), from the wordHash of each token.
    std::vector<Occurrence> compoundsOf(const Tokeniser::Tokens& tokens, const std::vector<uint64_t>& hashes) const;
    // The occurrences of occurrences(), given the compounds.
    template <class Visit>
    static void forEachOccurrence(const Tokeniser::Tokens& tokens, const std::vector<Occurrence>& compounds,
                                  Visit visit) {
        size_t next = 0;
        for (size_t i = 0; i < tokens.list.size(); ++i) {
            const Tokeniser::Token& token = tokens.list[i];
            visit(Occurrence{static_cast<uint32_t>(i), 1, token.cg, token.start, token.end - token.start});
            for (; next < compounds.size() && compounds[next].first == i; ++next) visit(compounds[next]);
        }
    }

    // Sequences by their first word, found by its wordHash (which a text's
    // tokens have already); the rests of the sequences it begins, longest
    // first.
    struct PhraseTable {
        HashSlots slots;
        std::vector<std::string> firsts;
        std::vector<uint64_t> hashes;  // of firsts
        std::vector<std::vector<std::vector<std::string>>> rests;  // by first word
        bool empty() const { return firsts.empty(); }
        // The rests of the sequences that begin with `word`; null for none.
        const std::vector<std::vector<std::string>>* find(std::string_view word, uint64_t hash) const;
    };
    static PhraseTable makeTable(const std::vector<std::vector<std::string>>& sequences);
    // The longest sequence of `table` starting at token i, in tokens (0: none).
    static uint32_t longestMatch(const PhraseTable& table, const Tokeniser::Tokens& tokens,
                                 const std::vector<uint64_t>& hashes, size_t i);
    void capitalisedRuns(const Tokeniser::Tokens& tokens, std::vector<Occurrence>& out) const;

    // Whether a word (by its wordHash) may begin a sequence of either table:
    // a bit per value of the hash's low bits, set for every first word, so
    // that most words are passed over without a lookup.
    bool mayBeFirst(uint64_t hash) const;

    static constexpr size_t FIRST_WORD_BITS = size_t(1) << 16;
    PhraseTable userTable;
    PhraseTable collocationTable;
    std::vector<uint64_t> firstWordBits;
};

}  // namespace quorvel::tulmex
