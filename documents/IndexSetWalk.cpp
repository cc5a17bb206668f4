// The integrity walk of an index set (see IndexSetWalk.h).
#include "documents/IndexSetWalk.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/FileException.h"
#include "documents/TulmLocalIndex.h"
#include "documents/TulmTermIndex.h"
#include "lexicon/TulmLexiconIndex.h"
#include "lexicon/TulmRetrolexicon.h"
#include "pipeline/DocumentLengths.h"

namespace quorvel::tulmex {

namespace {

using RetroWord = TulmRetrolexicon::RetroWord;
// The largest size_t, which no place in `records` can reach, so indexOf can return it for an
// identifier that is not held.
constexpr size_t NONE = std::numeric_limits<size_t>::max();

// The detail is added after a colon only when there is one, so a sentence never ends in an empty
// colon.
std::string said(const FileException& error) {
    return error.detail.empty() ? std::string(error.what()) : std::string(error.what()) + ": " + error.detail;
}

// Only the part after the last slash goes into a message; a path without a slash is returned
// whole.
std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t mix(uint64_t x) {  // splitmix64's finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// One posting, the same from either index.
uint64_t postingMix(uint32_t term, uint8_t cg, uint32_t document, uint64_t frequency) {
    // Term and document each fill one half of a 64-bit word, so two different pairs never give the
    // inner mix the same input: term 3 in document 5 gives 0x0000000300000005. The category sits
    // in the top byte, clear of any frequency below 2^56. Mixing again after that makes the sums
    // of postings depend on which values belong together, not just on their totals.
    return mix(mix((uint64_t(term) << 32) | document) ^ ((uint64_t(cg) << 56) ^ frequency));
}

// The lengths in characters that an occurrence of the simple word `word`
// (lower case, UTF-8) may have: its characters, less one for each combining
// dot above (U+0307) that lower-casing a capital I with a dot (U+0130) makes,
// the one character whose lower case is longer (the tokeniser's rule).
std::pair<uint32_t, uint32_t> surfaceLengths(const std::string& word) {
    uint32_t characters = 0, dots = 0;
    for (size_t i = 0; i < word.size(); ++i) {
        const auto byte = static_cast<uint8_t>(word[i]);
        // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts the
        // characters.
        if ((byte & 0xC0) != 0x80) ++characters;
        // 0xCC 0x87 is U+0307 in UTF-8. The test on i + 1 comes first so that a word ending in
        // 0xCC is not read past its end.
        if (byte == 0xCC && i + 1 < word.size() && static_cast<uint8_t>(word[i + 1]) == 0x87) ++dots;
    }
    // The larger length comes first, and walkLocal unpacks the pair in that order. The bytes 69 CC
    // 87 78 (i, dot above, x) are 3 characters with 1 dot and give {3, 2}.
    return {characters, characters - std::min(dots, characters)};
}

}  // namespace

// The walk's state: what each file gave, for the cross-checks after it.
class IndexSetWalk::Walker {
public:
    Walker(const std::string& base, const std::string& lengthsFile, uint32_t specificsNumber)
        : base(base), lengthsFile(lengthsFile), specificsNumber(specificsNumber) {}

    // The order matters. walkLexicon fills `records` and `idents`, which the other walks look
    // identifiers up in; walkTerms adds up the postings of each document, and walkLocal takes them
    // away again as it matches them; walkLengths needs the specific words of the one and the
    // counts of the other. An unread lexicon leaves `records` empty, and the checks against it are
    // then left out. The report is moved out at the end, so a Walker serves for one run.
    IndexSetWalk::Report run() {
        const bool lexiconRead = walkLexicon();
        if (lexiconRead) walkRetrolexicon();
        const bool termsRead = walkTerms(lexiconRead);
        const bool localRead = walkLocal(lexiconRead);
        // Both arrays of sums are given their size only once their own walk has opened its file,
        // and comparePostings indexes the two by the same places, so it needs all three walks to
        // have succeeded.
        if (lexiconRead && termsRead && localRead) comparePostings();
        walkLengths(localRead, termsRead);
        return std::move(report);
    }

private:
    // `problems` and `areas` grow together, so entry i of one belongs to entry i of the other.
    // Once MAX_PROBLEMS sentences are kept, a further one is only counted and its text dropped.
    void problem(const char* area, std::string text) {
        if (report.problems.size() >= IndexSetWalk::MAX_PROBLEMS) {
            ++report.more_problems;
            return;
        }
        report.problems.push_back(std::move(text));
        report.areas.emplace_back(area);
    }

    // A binary search, which relies on `idents` being sorted and on its place i standing for
    // record i. Before walkLexicon has filled it, or when the lexicon did not open, every
    // identifier gives NONE.
    size_t indexOf(uint32_t ident) const {
        const auto at = std::lower_bound(idents.begin(), idents.end(), ident);
        return at != idents.end() && *at == ident ? static_cast<size_t>(at - idents.begin()) : NONE;
    }

    // Words an identifier for a message: a simple word 12 spelled "house" gives "12 (house)", and
    // a compound is named by its last word. An identifier that the lexicon does not hold comes out
    // as the bare number, so this can be called on damaged references too.
    std::string spelled(uint32_t ident) const {
        const size_t at = indexOf(ident);
        if (at == NONE) return std::to_string(ident);
        const RetroWord& record = records[at];
        if (!record.isCompound()) return std::to_string(ident) + " (" + record.mot_simple + ")";
        const size_t last = indexOf(record.identifiant_s);
        return std::to_string(ident) + " (compound ending in " +
               (last == NONE ? std::to_string(record.identifiant_s) : records[last].mot_simple) + ")";
    }

    // ---- lexicon index and retro lexicon

    bool walkLexicon() {
        const std::string name = nameOf(TulmLexiconIndex::fileNameOf(base));
        try {
            lexicon = std::make_unique<TulmLexiconIndex>(base, false, false, 0, 0);
        } catch (const FileException& error) {
            problem("lexicon", name + " does not open: " + said(error));
            return false;
        }
        const uint32_t count = lexicon->getIdentification().lexicon_words_nb;
        // A key that fails is reported and the loop goes on, so one bad definition does not hide
        // the state of the others.
        for (uint32_t key = 0; key < lexicon->getKeyCount(); ++key) {
            try {
                lexicon->collectRetroWords(key, records);
            } catch (const FileException& error) {
                problem("lexicon", name + ": the definition of key " + std::to_string(key) +
                                       " does not decode under its key: " + said(error));
            }
        }
        // The records arrive key by key, and the walk needs them by identifier. The stable sort
        // leaves records with the same identifier in the order they were collected, so the loop
        // below keeps the first of them and reports the rest.
        std::stable_sort(records.begin(), records.end(),
                         [](const RetroWord& a, const RetroWord& b) { return a.identifiant < b.identifiant; });
        std::vector<RetroWord> unique;
        unique.reserve(records.size());
        for (const RetroWord& record : records) {
            // Valid identifiers run from 1 to `count`. Dropping the others here keeps 0 out of
            // `records`, which lets `firstWords` use 0 for unknown.
            if (record.identifiant == 0 || record.identifiant > count) {
                problem("lexicon", name + ": identifier " + std::to_string(record.identifiant) +
                                       " is beyond the " + std::to_string(count) + " its identification counts");
                continue;
            }
            // After the sort a duplicate stands right behind the record already kept: identifiers
            // 4, 7, 7 leave 4 and 7 and report the second 7.
            if (!unique.empty() && unique.back().identifiant == record.identifiant) {
                problem("lexicon", name + ": identifier " + std::to_string(record.identifiant) +
                                       " is handed out twice");
                continue;
            }
            unique.push_back(record);
        }
        // `idents` is built from the filtered list, so that both have the same places. indexOf,
        // and with it spelled, gives useful answers only from here on, which is why the messages
        // above print bare numbers.
        records = std::move(unique);
        idents.reserve(records.size());
        for (const RetroWord& record : records) idents.push_back(record.identifiant);
        for (const RetroWord& record : records) {
            // Both parts of a compound must be held, its prefix and its last word.
            if (record.isCompound() && (indexOf(record.identifiant_a) == NONE || indexOf(record.identifiant_s) == NONE))
                problem("lexicon", name + ": compound " + std::to_string(record.identifiant) +
                                       " is made of an identifier the lexicon does not hold");
        }
        report.words = static_cast<uint32_t>(records.size());
        // Each record's words give its identifier back.
        for (const RetroWord& record : records) {
            uint32_t found = 0;
            try {
                if (!record.isCompound()) {
                    // A simple word is looked up with prefix 0, a compound by the spelling of its
                    // last word together with the identifier of its prefix.
                    found = lexicon->getIdentifiant(record.mot_simple, 0);
                } else {
                    const size_t last = indexOf(record.identifiant_s);
                    if (last == NONE) continue;  // reported above
                    found = lexicon->getIdentifiant(records[last].mot_simple, record.identifiant_a);
                }
            } catch (const FileException& error) {
                problem("lexicon", name + ": looking up the words of " + spelled(record.identifiant) +
                                       " fails: " + said(error));
                continue;
            }
            if (found != record.identifiant)
                problem("lexicon", name + ": the words of " + spelled(record.identifiant) + " give identifier " +
                                       std::to_string(found) + " when looked up");
        }
        // True means that the lexicon opened and `records` can be used, not that no problem was
        // found.
        return true;
    }

    // Goes through the records that walkLexicon kept, so it must run after it. Each one is fetched
    // by identifier and compared whole; a read that fails, an absent record and a differing one
    // are reported apart, and none of them stops the loop.
    void walkRetrolexicon() {
        const std::string name = nameOf(TulmRetrolexicon::fileNameOf(base));
        std::unique_ptr<TulmRetrolexicon> retro;
        try {
            retro = std::make_unique<TulmRetrolexicon>(base, false, TulmPadFile::Identification(), 0);
        } catch (const FileException& error) {
            problem("lexicon", name + " does not open: " + said(error));
            return;
        }
        for (const RetroWord& record : records) {
            // Declared inside the loop, so that nothing from the record before can pass for this
            // one.
            RetroWord found;
            bool present = false;
            try {
                present = retro->getRetroWord(record.identifiant, found);
            } catch (const FileException& error) {
                problem("lexicon", name + ": the record of " + spelled(record.identifiant) +
                                       " does not read: " + said(error));
                continue;
            }
            if (!present)
                problem("lexicon", name + ": no record for " + spelled(record.identifiant));
            else if (!(found == record))
                problem("lexicon", name + ": the record of " + spelled(record.identifiant) +
                                       " is not what the lexicon index holds");
        }
    }

    // ---- term index

    bool walkTerms(bool lexiconRead) {
        const std::string name = nameOf(TulmTermIndex::fileNameOf(base));
        std::unique_ptr<TulmTermIndex> terms;
        TulmIndex::IndexStats stats;
        try {
            terms = std::make_unique<TulmTermIndex>(base, false, TulmPadFile::Identification(), specificsNumber, 0);
            stats = terms->analyseIndex();
            // Kept for walkLengths, which compares these numbers with the totals of the lengths
            // file.
            specifics = terms->getSpecificWords();
        } catch (const FileException& error) {
            problem("terms", name + " does not open or analyse: " + said(error));
            return false;
        }
        // One sum for each lexicon record, at the same place as in `records`. With no lexicon read
        // this is empty, and nothing is added to it because indexOf then gives NONE.
        termPostings.assign(records.size(), 0);
        std::vector<TulmTermIndex::TermCG> groups;
        // The counter has 64 bits so that the loop ends even if max_ident is 4294967295, where a
        // 32-bit counter would wrap to 0 and start again.
        for (uint64_t term = 1; term <= stats.max_ident; ++term) {
            const uint32_t ident = static_cast<uint32_t>(term);
            try {
                // An identifier without a definition is no problem here: it is passed over and not
                // counted in report.terms.
                if (!terms->getTermDef(ident, groups)) continue;
            } catch (const FileException& error) {
                problem("terms", name + ": the definition of term " + std::to_string(ident) +
                                     " does not decode: " + said(error));
                continue;
            }
            ++report.terms;
            const size_t at = indexOf(ident);
            if (lexiconRead && at == NONE)
                problem("terms", name + ": term " + std::to_string(ident) + " is not an identifier of the lexicon");
            for (const auto& group : groups) {
                uint64_t sum = 0;
                uint32_t previous = 0;
                bool ordered = true;
                for (const auto& document : group.documents) {
                    // `previous` starts at 0, so a document numbered 0 fails the test as well as a
                    // repeated or smaller one: 3, 7, 7 fails at the second 7.
                    if (document.ident <= previous) ordered = false;
                    previous = document.ident;
                    sum += document.frequency;
                    ++report.postings;
                    // The same value goes into the sum of the term and that of the document.
                    // Unsigned addition wraps and does not depend on order, so the local index,
                    // read document by document, must arrive at the same sums.
                    const uint64_t h = postingMix(ident, group.cg, document.ident, document.frequency);
                    // A term unknown to the lexicon has no place for a sum of its own, but it
                    // still counts for its document below, as it does on the local side.
                    if (at != NONE) termPostings[at] += h;
                    documentPostings[document.ident] += h;
                }
                if (!ordered || group.documents.empty())
                    problem("terms", name + ": term " + spelled(ident) + ", category " + std::to_string(group.cg) +
                                         ": its documents are not listed once each in increasing order");
                // The sum is taken in 64 bits and capped at 4294967295 before the comparison, so a
                // group whose true sum is larger must carry exactly that cap.
                if (std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()) != group.frequency)
                    problem("terms", name + ": term " + spelled(ident) + ", category " + std::to_string(group.cg) +
                                         ": frequency " + std::to_string(group.frequency) + ", its documents' sum " +
                                         std::to_string(sum));
            }
        }
        return true;
    }

    // ---- local index

    bool walkLocal(bool lexiconRead) {
        const std::string name = nameOf(TulmLocalIndex::fileNameOf(base));
        std::unique_ptr<TulmLocalIndex> local;
        TulmLocalIndex::HeadScan heads;
        uint32_t stored = 0;
        try {
            local = std::make_unique<TulmLocalIndex>(base, false, TulmPadFile::Identification(), 0);
            heads = local->scanAllHeads();
            stored = local->getDocCount();
        } catch (const FileException& error) {
            problem("local", name + " does not open or its heads do not read: " + said(error));
            return false;
        }
        // A shadowed head is one whose document has another definition too; it is reported but not
        // walked, since the loop below goes through `translation`.
        for (const auto& [ident, internal] : heads.shadowed)
            problem("local", name + ": document " + std::to_string(ident) + " has a second definition (internal " +
                                 std::to_string(internal) + ")");
        if (stored != heads.translation.size())
            problem("local", name + ": its trailer counts " + std::to_string(stored) + " documents, its heads name " +
                                 std::to_string(heads.translation.size()));
        localPostings.assign(records.size(), 0);
        std::vector<TulmLocalIndex::Term> terms;
        std::vector<std::pair<uint64_t, uint32_t>> grouped;  // (term << 8 | cg, places)
        std::vector<std::pair<uint32_t, uint32_t>> spans;    // (position, length) of the simple words
        std::vector<uint64_t> starts, ends;                  // (word << 32 | where each occurrence starts, ends)
        firstWords.assign(records.size(), 0);
        // One pass is enough because the records are in increasing order and a prefix comes before
        // its compounds, so its first word is already known. If word 1 is simple, compound 5 has
        // prefix 1 and compound 8 has prefix 5, both compounds get first word 1. A prefix that is
        // missing or does not come earlier leaves 0, and the compound's span is then not checked.
        for (size_t i = 0; i < records.size(); ++i) {  // a prefix is handed out before its compounds
            if (!records[i].isCompound()) {
                firstWords[i] = records[i].identifiant;
            } else if (const size_t prefix = indexOf(records[i].identifiant_a); prefix != NONE && prefix < i) {
                firstWords[i] = firstWords[prefix];
            }
        }
        report.document_idents.reserve(heads.translation.size());
        for (const auto& [ident, internal] : heads.translation) {
            // The identifier and an end of 0 are added before the definition is read, so the two
            // lists stay in step even when the document fails to decode.
            report.document_idents.push_back(ident);
            report.document_ends.push_back(0);
            ++report.documents;
            try {
                if (!local->getLocalIndex(ident, terms)) {
                    problem("local", name + ": document " + std::to_string(ident) +
                                         " has a head but its lookup finds nothing");
                    continue;
                }
            } catch (const FileException& error) {
                problem("local", name + ": the definition of document " + std::to_string(ident) +
                                     " does not decode: " + said(error));
                continue;
            }
            // The four work lists are reused from document to document and must be emptied before
            // each one.
            grouped.clear();
            spans.clear();
            starts.clear();
            ends.clear();
            // Shared by the two length checks below and by all the terms, so a document gives at
            // most one sentence about lengths however many places are wrong.
            bool lengthReported = false;
            uint64_t simple = 0;
            for (const auto& term : terms) {
                const size_t at = indexOf(term.term);
                if (lexiconRead && at == NONE) {
                    problem("local", name + ": document " + std::to_string(ident) + " holds term " +
                                         std::to_string(term.term) + ", which is not an identifier of the lexicon");
                } else if (at != NONE && !records[at].isCompound()) {
                    simple += term.localisation.size();
                    const auto [most, least] = surfaceLengths(records[at].mot_simple);
                    for (const auto& place : term.localisation) {
                        // A place of length 0 covers no character; left in, it would count as an
                        // overlap whenever it fell inside another word.
                        if (place.length != 0) spans.emplace_back(place.position, place.length);
                        // With the word in the upper half and the position in the lower, one
                        // binary search answers whether this word has an occurrence that starts,
                        // or in `ends` finishes, at a given position.
                        starts.push_back((uint64_t(term.term) << 32) | place.position);
                        // The mask keeps an end beyond 32 bits from spilling into the word's half;
                        // the search for compounds below applies the same mask.
                        ends.push_back((uint64_t(term.term) << 32) | ((place.position + place.length) & 0xFFFFFFFFu));
                        // Added in 64 bits so that the overflow shows: position 4294967290 with
                        // length 10 ends at 4294967300, above 4294967295.
                        if (uint64_t(place.position) + place.length > 0xFFFFFFFFu && !lengthReported) {
                            lengthReported = true;
                            problem("local", name + ": document " + std::to_string(ident) + ": an occurrence of " +
                                                 spelled(term.term) + " ends beyond the largest position");
                        }
                        if ((place.length < least || place.length > most) && !lengthReported) {
                            lengthReported = true;
                            problem("local", name + ": document " + std::to_string(ident) + ": an occurrence of " +
                                                 spelled(term.term) + " at position " +
                                                 std::to_string(place.position) + " is " +
                                                 std::to_string(place.length) + " characters long");
                        }
                    }
                }
                if (term.localisation.empty())
                    problem("local", name + ": document " + std::to_string(ident) + " holds term " +
                                         spelled(term.term) + " with no place");
                // Every place counts towards the document's extent, those of compounds and unknown
                // terms included, and the sum is in 64 bits so that it cannot wrap.
                for (const auto& place : term.localisation)
                    report.document_ends.back() =
                        std::max<uint64_t>(report.document_ends.back(), uint64_t(place.position) + place.length);
                report.occurrences += term.localisation.size();
                // The key puts the term above the 8 bits of the category: term 5 in category 1
                // gives 1281. One term and category may come in several entries, which are put
                // together further down.
                grouped.emplace_back((uint64_t(term.term) << 8) | term.cg, term.localisation.size());
            }
            // Two occurrences of simple words never share a character.
            std::sort(spans.begin(), spans.end());
            for (size_t i = 1; i < spans.size(); ++i) {
                if (uint64_t(spans[i - 1].first) + spans[i - 1].second > spans[i].first) {
                    problem("local", name + ": document " + std::to_string(ident) + ": the places of two words " +
                                         "overlap at position " + std::to_string(spans[i].first));
                    break;
                }
            }
            // A compound's occurrence spans its words': one of its first word
            // starts where it starts, one of its last word ends where it ends.
            std::sort(starts.begin(), starts.end());
            std::sort(ends.begin(), ends.end());
            for (const auto& term : terms) {
                const size_t at = indexOf(term.term);
                // Compounds with an unknown first word are passed over, because there is no
                // occurrence to look for.
                if (at == NONE || !records[at].isCompound() || firstWords[at] == 0) continue;
                const uint64_t first = uint64_t(firstWords[at]) << 32, last = uint64_t(records[at].identifiant_s) << 32;
                // If a compound's first word is 1 and its last word 2, its occurrence at position
                // 10 with length 9 needs an occurrence of word 1 starting at 10 and one of word 2
                // ending at 19. A term with no place passes here, having been reported above.
                const bool spanned = std::all_of(term.localisation.begin(), term.localisation.end(), [&](const auto& place) {
                    return std::binary_search(starts.begin(), starts.end(), first | place.position) &&
                           std::binary_search(ends.begin(), ends.end(),
                                              last | ((place.position + place.length) & 0xFFFFFFFFu));
                });
                if (!spanned) {
                    problem("local", name + ": document " + std::to_string(ident) + ": an occurrence of " +
                                         spelled(term.term) + " does not span occurrences of its words");
                    break;
                }
            }
            report.simple_occurrences += simple;
            simpleLengths.emplace(ident, simple);
            // Sorting brings the entries of one term and category together. The term index holds a
            // single frequency for them, so their places are added before mixing: entries of 255
            // and 45 places make one posting of frequency 300.
            std::sort(grouped.begin(), grouped.end());
            uint64_t documentSum = 0;
            for (size_t i = 0; i < grouped.size();) {
                uint64_t places = 0;
                size_t j = i;
                for (; j < grouped.size() && grouped[j].first == grouped[i].first; ++j) places += grouped[j].second;
                const uint32_t term = static_cast<uint32_t>(grouped[i].first >> 8);
                const uint64_t h = postingMix(term, static_cast<uint8_t>(grouped[i].first), ident, places);
                documentSum += h;
                const size_t at = indexOf(term);
                if (at != NONE) localPostings[at] += h;
                // Goes on behind the whole run; `j` is at least i + 1, so the loop always
                // advances.
                i = j;
            }
            // A document that the term index does not list counts as a sum of 0. Its entry is
            // removed once compared, so what remains after the walk are the documents that only
            // the term index names, which comparePostings reports.
            const auto listed = documentPostings.find(ident);
            const uint64_t termSide = listed == documentPostings.end() ? 0 : listed->second;
            if (listed != documentPostings.end()) documentPostings.erase(listed);
            // The counter moves only when the sums differ, and it stops these sentences after 10,
            // so that one widespread fault does not use up the places in the report.
            if (termSide != documentSum && localOnlyReported++ < 10)
                problem("local", name + ": document " + std::to_string(ident) +
                                     ": its terms are not those the term index lists it under");
        }
        return true;
    }

    // Must follow both walks: it reads what walkLocal left in `documentPostings`, then compares
    // the sums term by term. A wrong posting in a document common to both indexes thus shows
    // twice, once under its document and once under its term.
    void comparePostings() {
        const std::string name = nameOf(TulmTermIndex::fileNameOf(base));
        for (const auto& [ident, sum] : documentPostings)
            if (sum != 0)
                problem("terms", name + " lists document " + std::to_string(ident) +
                                     ", which the local index does not hold");
        for (size_t i = 0; i < records.size(); ++i)
            if (termPostings[i] != localPostings[i])
                problem("terms", name + ": the documents of term " + spelled(records[i].identifiant) +
                                     " are not those whose local definitions hold it");
    }

    // ---- document lengths

    void walkLengths(bool localRead, bool termsRead) {
        const std::string name = nameOf(lengthsFile);
        // Optional so that it can be declared outside the try block and filled inside it.
        std::optional<DocumentLengths> lengths;
        try {
            lengths = DocumentLengths::read(lengthsFile);
        } catch (const FileException& error) {
            problem("lengths", name + " does not read: " + said(error));
            return;
        }
        // The first two specific words are the number of documents and of occurrences. This check
        // needs the term index and the lengths file alone, so it is made before the return for an
        // unread local index.
        if (termsRead && specificsNumber >= 2 && specifics.size() >= 2) {
            // The specific words have 32 bits, so a larger total is compared as 4294967295.
            const uint64_t occurrences = std::min<uint64_t>(lengths->totalOccurrences(), std::numeric_limits<uint32_t>::max());
            if (specifics[0] != lengths->documentCount() || specifics[1] != occurrences)
                problem("terms", nameOf(TulmTermIndex::fileNameOf(base)) + ": its statistics (" +
                                     std::to_string(specifics[0]) + " documents, " + std::to_string(specifics[1]) +
                                     " occurrences) are not those of " + name + " (" +
                                     std::to_string(lengths->documentCount()) + ", " + std::to_string(occurrences) + ")");
        }
        // Everything below compares with counts taken from the local index, which mean nothing if
        // it was not read.
        if (!localRead) return;
        if (lengths->documentCount() != report.documents)
            problem("lengths", name + " counts " + std::to_string(lengths->documentCount()) +
                                   " documents, the local index holds " + std::to_string(report.documents));
        if (lengths->totalOccurrences() != report.occurrences)
            problem("lengths", name + " counts " + std::to_string(lengths->totalOccurrences()) +
                                   " occurrences, the local index holds " + std::to_string(report.occurrences));
        if (lengths->totalWords() != report.simple_occurrences)
            problem("lengths", name + " counts " + std::to_string(lengths->totalWords()) +
                                   " words, the local index holds " + std::to_string(report.simple_occurrences));
        // One allowance of 10 sentences for the three kinds of mismatch below. The increment
        // stands behind the test for a mismatch, so documents that agree do not use it up.
        uint32_t wrong = 0;
        // The map has no fixed order, so when more than 10 documents are wrong, the ones named
        // need not be those with the smallest identifiers.
        for (const auto& [ident, simple] : simpleLengths) {
            const std::optional<uint32_t> length = lengths->length(ident);
            if (!length) {
                if (wrong++ < 10) problem("lengths", name + " has no length for document " + std::to_string(ident));
            } else if (*length != simple && wrong++ < 10) {
                problem("lengths", name + " gives document " + std::to_string(ident) + " length " +
                                       std::to_string(*length) + ", its local definition " + std::to_string(simple));
            }
        }
        // The opposite direction: the loop above cannot see a document that only the lengths file
        // has.
        for (uint32_t ident : lengths->documentIdents())
            if (!simpleLengths.contains(ident) && wrong++ < 10)
                problem("lengths", name + " has a length for document " + std::to_string(ident) +
                                       ", which the local index does not hold");
    }

    // The names are copied, so the walker does not depend on how long the caller's strings live.
    const std::string base;
    const std::string lengthsFile;
    const uint32_t specificsNumber;
    IndexSetWalk::Report report;
    std::unique_ptr<TulmLexiconIndex> lexicon;
    std::vector<RetroWord> records;  // one per identifier, increasing
    std::vector<uint32_t> idents;    // the records' identifiers
    // Filled by walkTerms and empty if that fails, hence the test of its size in walkLengths.
    std::vector<uint32_t> specifics;
    std::vector<uint32_t> firstWords;  // per record, the identifier of its first word (0: unknown)
    // Sums of the postings' mixes, per lexicon record (by its place in
    // `records`) and per document, from each side.
    std::vector<uint64_t> termPostings, localPostings;
    // Filled by walkTerms, emptied entry by entry by walkLocal, and read for leftovers by
    // comparePostings.
    std::unordered_map<uint32_t, uint64_t> documentPostings;
    std::unordered_map<uint32_t, uint64_t> simpleLengths;  // document -> occurrences of simple words
    uint32_t localOnlyReported = 0;
};

IndexSetWalk::Report IndexSetWalk::walk(const std::string& fileNameExtensionless, const std::string& lengthsFileName,
                                        uint32_t specificsNumber) {
    // Each call has its own Walker, so nothing carries over from one walk to the next.
    return Walker(fileNameExtensionless, lengthsFileName, specificsNumber).run();
}

}  // namespace quorvel::tulmex
