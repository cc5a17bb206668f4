/*
 * Turns a token list into term occurrences and groups them by term and category. The constructor
 * indexes the listed sequences by first word; compoundsOf() then gathers spans from both tables
 * and from capitalised runs, and sorts them and drops repeats. forEachOccurrence() interleaves
 * those compounds with the single words, and analyse() runs it twice over the same input: once to
 * number terms and groups and count their places, once to write each place into its group's range.
 * Both passes must see the same order, since the second finds its group by occurrence number.
 * Analysis leaves the tables unchanged.
 */
#include "pipeline/DocumentAnalyser.h"

#include <algorithm>
#include <array>

#include "pipeline/HashSlots.h"

namespace quorvel::tulmex {

namespace {

using Gap = Tokeniser::Gap;
// Terms and groups an analysis makes room for before it starts.
constexpr size_t kReservedTerms = 64;

// Capitalised function words that begin many sentences; a run of capitalised
// words loses them at its front ("The Python Tutorial" gives "python tutorial").
constexpr std::array<std::string_view, 34> kLeadingStopwords = {
    "a", "an", "and", "as", "at", "but", "by", "for", "from", "if", "in", "into", "is", "it", "its",
    "no", "not", "of", "on", "or", "see", "so", "that", "the", "then", "these", "this", "those",
    "to", "when", "where", "which", "while", "with",
};

// Comes to 5 ("these", "which"), so longer words are turned away without searching the list.
constexpr size_t kLongestStopword = std::ranges::max(kLeadingStopwords, {}, &std::string_view::size).size();

// The gap tested is the one stored on the later word of a pair, that is, the gap before it.
bool adjacentForPhrases(Gap gap) { return gap == Gap::SPACES || gap == Gap::LINE_BREAK; }

// The words of tokens [first, first + count) joined by one space, in `key`.
void joinWords(const Tokeniser::Tokens& tokens, uint32_t first, uint32_t count, std::string& key) {
    key.assign(tokens.word(first));
    for (uint32_t i = first + 1; i < first + count; ++i) {
        key.push_back(' ');
        key.append(tokens.word(i));
    }
}

}  // namespace

bool DocumentAnalyser::isLeadingStopword(std::string_view word) {
    if (word.empty() || word.size() > kLongestStopword) return false;
    return std::find(kLeadingStopwords.begin(), kLeadingStopwords.end(), word) != kLeadingStopwords.end();
}

const std::vector<std::vector<std::string>>* DocumentAnalyser::PhraseTable::find(std::string_view word,
                                                                                uint64_t hash) const {
    // A slot holds the index of a first word plus one, which leaves 0 for "not found". The hash is
    // compared first, and the text then settles words that share a hash.
    const uint32_t slot = slots.find(hash, [&](uint32_t f) { return hashes[f] == hash && firsts[f] == word; });
    return slot == 0 ? nullptr : &rests[slot - 1];
}

// Groups sequences under their first word: [new, york] and [new, york, city] give one entry "new"
// with the rests [york, city] and [york]. A sequence given twice is stored once.
DocumentAnalyser::PhraseTable DocumentAnalyser::makeTable(const std::vector<std::vector<std::string>>& sequences) {
    PhraseTable table;
    for (const auto& sequence : sequences) {
        if (sequence.size() < 2) continue;
        const uint64_t hash = wordHash(sequence.front());
        // Room is made before the slot is taken, because the reference to it is still written to
        // after the new word has been appended.
        table.slots.makeRoom(table.firsts.size() + 1, [&](size_t f) { return table.hashes[f]; });
        uint32_t& slot = table.slots.slotOf(
            hash, [&](uint32_t f) { return table.hashes[f] == hash && table.firsts[f] == sequence.front(); });
        if (slot == 0) {
            table.firsts.push_back(sequence.front());
            table.hashes.push_back(hash);
            table.rests.emplace_back();
            slot = static_cast<uint32_t>(table.firsts.size());
        }
        auto& rests = table.rests[slot - 1];
        std::vector<std::string> rest(sequence.begin() + 1, sequence.end());
        if (std::find(rests.begin(), rests.end(), rest) == rests.end()) rests.push_back(std::move(rest));
    }
    // longestMatch() returns the first rest that fits, so this order is what makes its answer the
    // longest one.
    for (auto& rests : table.rests)
        std::stable_sort(rests.begin(), rests.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return table;
}

DocumentAnalyser::DocumentAnalyser(const std::vector<std::vector<std::string>>& compounds,
                                   const std::vector<std::vector<std::string>>& collocations)
    : userTable(makeTable(compounds)), collocationTable(makeTable(collocations)), firstWordBits(FIRST_WORD_BITS / 64, 0) {
    for (const PhraseTable* table : {&userTable, &collocationTable})
        for (const uint64_t hash : table->hashes) {
            // The low 16 bits of the hash choose the bit: a value of 65 there sets bit 1 of
            // element 1. Words sharing those bits share the flag, so a set bit only means "look it
            // up", while a clear one rules the word out.
            const uint64_t bit = hash & (FIRST_WORD_BITS - 1);
            firstWordBits[bit / 64] |= uint64_t(1) << (bit % 64);
        }
}

bool DocumentAnalyser::mayBeFirst(uint64_t hash) const {
    const uint64_t bit = hash & (FIRST_WORD_BITS - 1);
    return (firstWordBits[bit / 64] >> (bit % 64)) & 1;
}

uint32_t DocumentAnalyser::longestMatch(const PhraseTable& table, const Tokeniser::Tokens& tokens,
                                        const std::vector<uint64_t>& hashes, size_t i) {
    if (table.empty()) return 0;
    const std::vector<std::vector<std::string>>* rests = table.find(tokens.word(i), hashes[i]);
    if (rests == nullptr) return 0;
    const size_t n = tokens.list.size();
    for (const auto& rest : *rests) {
        // The last token needed is i + rest.size(): with 5 tokens, a rest of 2 words fits from i =
        // 2 but not from i = 3. A rest that is too long is skipped, not the end of the search, as
        // shorter ones follow.
        if (i + rest.size() >= n) continue;
        bool match = true;
        for (size_t k = 0; k < rest.size() && match; ++k) {
            const size_t at = i + 1 + k;
            // Only the gaps inside the sequence count; whatever precedes token i does not matter.
            match = adjacentForPhrases(tokens.list[at].gap) && tokens.word(at) == rest[k];
        }
        if (match) return static_cast<uint32_t>(rest.size() + 1);
    }
    return 0;
}

// Appends spans with only the token range filled in; compoundsOf() sets the category, position and
// length. A run of more than MAX_RUN words is dropped whole, not cut, but the length is judged
// after the function words are removed: "The" followed by six capitalised names is kept as six
// words.
void DocumentAnalyser::capitalisedRuns(const Tokeniser::Tokens& tokens, std::vector<Occurrence>& out) const {
    const auto& list = tokens.list;
    size_t i = 0;
    while (i < list.size()) {
        if (!list[i].capitalised) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < list.size() && list[end].capitalised && list[end].gap == Gap::SPACES) ++end;
        size_t start = i;
        while (start < end && isLeadingStopword(tokens.word(start))) ++start;
        if (end - start >= 2 && end - start <= MAX_RUN)
            out.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(end - start), 0, 0, 0});
        // Resumes at the token that ended the run, which may be capitalised itself after a line
        // break or punctuation and then opens a run of its own.
        i = end;
    }
}

std::vector<DocumentAnalyser::Occurrence> DocumentAnalyser::occurrences(const Tokeniser::Tokens& tokens) const {
    std::vector<Occurrence> out;
    forEachOccurrence(tokens, compoundsOf(tokens, tokens.wordHashes()), [&](const Occurrence& o) { out.push_back(o); });
    return out;
}

// Expects one hash per token, in token order. Compounds may overlap or nest, since each token is
// tried as a start and matching does not skip the words already covered.
std::vector<DocumentAnalyser::Occurrence> DocumentAnalyser::compoundsOf(const Tokeniser::Tokens& tokens,
                                                                        const std::vector<uint64_t>& hashes) const {
    const auto& list = tokens.list;
    std::vector<Occurrence> spans;
    const bool phrases = !userTable.empty() || !collocationTable.empty();
    for (size_t i = 0; phrases && i < list.size(); ++i) {
        if (!mayBeFirst(hashes[i])) continue;
        // Each table gives at most one span per start. If both match with different word counts,
        // both spans stay; with the same count, they merge below.
        for (const PhraseTable* table : {&userTable, &collocationTable}) {
            const uint32_t count = longestMatch(*table, tokens, hashes, i);
            if (count >= 2) spans.push_back({static_cast<uint32_t>(i), count, 0, 0, 0});
        }
    }
    capitalisedRuns(tokens, spans);

    // The compounds in position order (then shorter first), each span once
    // (the same span found by two rules). Merged with the words, which come
    // in position order already, a word goes before the compounds that start
    // with it.
    std::vector<Occurrence> compounds;
    compounds.reserve(spans.size());
    for (Occurrence span : spans) {
        const auto& first = list[span.first];
        // Measured in the source text, gaps included, so it can differ from the length of the
        // joined term.
        const uint32_t length = list[span.first + span.count - 1].end - first.start;
        if (length > MAX_LENGTH) continue;
        span.cg = first.cg;
        span.position = first.start;
        span.length = length;
        compounds.push_back(span);
    }
    // Start and word count together identify a span, so equal keys are duplicates. The sort brings
    // them side by side for std::unique, and forEachOccurrence() depends on it as well: it walks
    // the compounds once, in step with the tokens, and an out-of-order one would hold up those
    // after it.
    auto key = [](const Occurrence& o) { return std::pair(o.position, o.count); };
    std::sort(compounds.begin(), compounds.end(), [&](const Occurrence& a, const Occurrence& b) { return key(a) < key(b); });
    compounds.erase(std::unique(compounds.begin(), compounds.end(),
                                [&](const Occurrence& a, const Occurrence& b) { return key(a) == key(b); }),
                    compounds.end());
    return compounds;
}

DocumentAnalyser::AnalysedText DocumentAnalyser::analyse(std::string_view text, uint32_t base) const {
    const Tokeniser::Tokens tokens = Tokeniser::tokens(text, base);
    const std::vector<uint64_t> wordHashes = tokens.wordHashes();
    const std::vector<Occurrence> compounds = compoundsOf(tokens, wordHashes);
    const size_t occurrenceCount = tokens.list.size() + compounds.size();
    AnalysedText out;
    // The terms by hash; a term's groups chained from its first.
    constexpr uint32_t kNone = UINT32_MAX;
    HashSlots slots;
    std::vector<uint64_t>& hashes = out.hashes;
    std::vector<uint32_t> firstGroup;  // by term
    std::vector<uint32_t> nextGroup;   // by group: the term's next group
    std::vector<uint32_t> groupOf(occurrenceCount);  // by occurrence
    // Room for the terms and groups of a short text at once (a long one
    // has far fewer terms than occurrences, and grows them as it goes).
    const size_t room = std::min<size_t>(occurrenceCount, kReservedTerms);
    out.termEnds.reserve(room);
    hashes.reserve(room);
    firstGroup.reserve(room);
    out.groups.reserve(room);
    nextGroup.reserve(room);
    std::string compound;
    size_t k = 0;
    forEachOccurrence(tokens, compounds, [&](const Occurrence& o) {
        // The buffer is reused for each compound, so the key is only valid within this visit; a
        // new term's bytes are copied into termBytes.
        if (o.count != 1) joinWords(tokens, o.first, o.count, compound);
        const std::string_view key = o.count == 1 ? tokens.word(o.first) : std::string_view(compound);
        const uint64_t hash = o.count == 1 ? wordHashes[o.first] : wordHash(key);
        slots.makeRoom(out.termCount() + 1, [&](size_t t) { return hashes[t]; });
        // Equal hashes alone do not make equal terms: the text is compared too, so colliding terms
        // get separate numbers.
        uint32_t& slot = slots.slotOf(hash, [&](uint32_t t) { return hashes[t] == hash && out.term(t) == key; });
        if (slot == 0) {
            slot = static_cast<uint32_t>(out.termCount() + 1);
            out.termBytes.append(key);
            out.termEnds.push_back(static_cast<uint32_t>(out.termBytes.size()));
            hashes.push_back(hash);
            firstGroup.push_back(kNone);
        }
        const uint32_t term = slot - 1;
        // Follows the term's chain to the group of this category, remembering the last link. If
        // there is none, the new group is hung on that link, or becomes the term's first group
        // when the chain is empty.
        uint32_t group = firstGroup[term];
        uint32_t last = kNone;
        while (group != kNone && out.groups[group].cg != o.cg) {
            last = group;
            group = nextGroup[group];
        }
        if (group == kNone) {
            group = static_cast<uint32_t>(out.groups.size());
            out.groups.push_back({term, o.cg, 0, 0});
            nextGroup.push_back(kNone);
            (last == kNone ? firstGroup[term] : nextGroup[last]) = group;
        }
        ++out.groups[group].count;
        groupOf[k++] = group;
        // Compounds are left out here, though they do count in occurrences.
        if (o.count == 1) ++out.words;
    });
    // The places, group after group; occurrences come in position order, so
    // each group's places do too.
    std::vector<uint32_t> cursor(out.groups.size());  // by group: where its next place goes
    uint32_t next = 0;
    // Running sums turn counts into ranges: groups of 2, 1 and 3 places start at 0, 2 and 3. The
    // cursor begins at each start and moves on as places are written, while first keeps its value.
    for (size_t g = 0; g < out.groups.size(); ++g) {
        out.groups[g].first = cursor[g] = next;
        next += out.groups[g].count;
    }
    out.places.resize(occurrenceCount);
    // Restarts the occurrence number so that groupOf gives back the group chosen in the first
    // pass.
    k = 0;
    forEachOccurrence(tokens, compounds, [&](const Occurrence& o) {
        out.places[cursor[groupOf[k++]]++] = Localisation(o.position, o.length);
    });
    out.occurrences = occurrenceCount;
    return out;
}

// Uses capacities, as room reserved but not filled takes memory too.
size_t DocumentAnalyser::AnalysedText::memoryBytes() const {
    return sizeof(*this) + termBytes.capacity() + termEnds.capacity() * sizeof(uint32_t) +
           hashes.capacity() * sizeof(uint64_t) + groups.capacity() * sizeof(TermPlaces) +
           places.capacity() * sizeof(Localisation);
}

}  // namespace quorvel::tulmex
