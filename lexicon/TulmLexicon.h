// The in-memory lexicon: words and compound words to stable identifiers,
// held in two hash maps and persisted in an append-only lexicon file
// (TulmLexiconFile, which draws the file format).
//
// Simple and compound words share one counter: every new entry gets the
// identification's word count plus one. A compound word of n components is
// built left to right: the first word's identifier, then the identifier of
// the pair (that identifier, second word's identifier), and so on, so every
// prefix of a compound word is itself an entry. 0 means no word.
//
// A writer appends each new entry to the file at once. A reader loads the
// file when it opens and re-reads what was appended since, at the first
// lookup that comes more than REFRESH_INTERVAL seconds after its last refresh.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lexicon/TulmLexiconFile.h"
#include "storage/TulmPadFile.h"

namespace quorvel::tulmex {

class TulmLexicon {
public:
    using Identification = TulmPadFile::Identification;

    static constexpr uint32_t REFRESH_INTERVAL = 10;
    // integrityAndCounts checks the compounds only up to this many words.
    static constexpr uint32_t INTEGRITY_CHECK_LIMIT = 1000000;

    // Counts and the result of the consistency check of integrityAndCounts.
    struct LexiconChar {
        bool is_ok = false;
        uint32_t sw_nb = 0;           // simple words
        uint32_t cw_nb = 0;           // compound words
        uint32_t words_nb = 0;        // lexicon_words_nb
        uint32_t identification = 0;  // lexicon_time
    };

    // Hash of a simple word: the standard library's 64-bit hash of all its
    // bytes (a Murmur-style hash in libstdc++), so that words sharing a long
    // prefix or differing in a digit spread over the buckets. Transparent: a
    // std::string_view is looked up without building a std::string.
    struct hashSimpleWord {
        using is_transparent = void;
        size_t operator()(std::string_view text) const noexcept;
    };

    // A compound word: the identifier of the sequence so far and that of the
    // word appended to it.
    struct CompoundKey {
        uint32_t prefix = 0;
        uint32_t word = 0;
        bool operator==(const CompoundKey&) const = default;
    };

    // Both identifiers as one 64-bit value (prefix high), through a 64-bit
    // mixing function: every bit of either identifier moves every bit of the
    // hash.
    struct hashCompoundWord {
        size_t operator()(const CompoundKey& key) const noexcept;
    };

    // Opens the lexicon file `fileName` (used as given) and loads it. A
    // writer creates a missing file. Any failure is reported on standard
    // error and thrown as TulmLexiconException with the file name, but for a
    // writer's WriterLockException (a writer of another process holds the
    // file), which comes as it is.
    TulmLexicon(const std::string& fileName, bool isWriter);
    virtual ~TulmLexicon();
    TulmLexicon(const TulmLexicon&) = delete;
    TulmLexicon& operator=(const TulmLexicon&) = delete;

    // Reads the records appended after the last trailer read, then the new
    // trailer. Throws the file's own errors; after one, the next call starts
    // again from the record that failed.
    void updateFromFile();

    // The identifier of the whole sequence, adding (and appending to the
    // file) every entry that is missing. 0 for an empty list. A writer that a
    // newer writer of the file took over gets WriterLockException.
    uint32_t addWord(const std::vector<std::string>& components);
    // The identifier of the sequence, or 0 when any part of it is unknown.
    uint32_t getId(const std::vector<std::string>& components);
    // The same on words viewed where the caller keeps them.
    uint32_t addWordViews(std::span<const std::string_view> components);
    uint32_t getIdViews(std::span<const std::string_view> components);
    // lexicon_words_nb and lexicon_time, as held in memory.
    std::pair<uint32_t, uint32_t> getIdentification() const;
    LexiconChar integrityAndCounts();
    // "word:id, ..." then "(prefix, word):id, ...", each line ending with "\n".
    std::string dump() const;

private:
    using SimpleWords = std::unordered_map<std::string, uint32_t, hashSimpleWord, std::equal_to<>>;
    using CompoundWords = std::unordered_map<CompoundKey, uint32_t, hashCompoundWord>;

    void refreshIfDue();
    void store(const TulmLexiconFile::Record& record);
    uint32_t addSimpleWord(std::string_view word);
    uint32_t addCompoundWord(uint32_t prefix, uint32_t word);
    Identification nextIdentification() const;
    uint32_t lookUp(std::span<const std::string_view> components) const;
    bool compoundResolves(uint32_t identifier, const std::map<uint32_t, std::string>& simple,
                          const std::map<uint32_t, CompoundKey>& compound);

    bool isWriter;
    std::string fileName;
    Identification identification;
    SimpleWords simpleWords;
    CompoundWords compoundWords;
    TulmLexiconFile file;
    uint32_t nextUpdateTime = 0;
};

}  // namespace quorvel::tulmex
