#include "lexicon/TulmLexicon.h"

#include <algorithm>

#include "core/FileException.h"

namespace quorvel::tulmex {

namespace {

// Replaces a lower-level failure with the lexicon's own error, after the
// diagnostic line that keeps the original visible.
[[noreturn]] void replaceWithLexiconError(const FileException& caught, const std::string& fileName) {
    reportReplacedException(caught);
    throw TulmLexiconException(fileName);
}

// The words of a list of strings, viewed in place.
std::vector<std::string_view> viewsOf(const std::vector<std::string>& components) {
    return std::vector<std::string_view>(components.begin(), components.end());
}

}  // namespace

size_t TulmLexicon::hashSimpleWord::operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
}

// The finaliser of the splitmix64 generator: a bijection of 64-bit values
// whose every output bit depends on every input bit.
size_t TulmLexicon::hashCompoundWord::operator()(const CompoundKey& key) const noexcept {
    uint64_t x = uint64_t(key.prefix) << 32 | key.word;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return static_cast<size_t>(x ^ (x >> 31));
}

// ---------------------------------------------------------------- opening

// A second writer's refusal keeps its own class and text: it says what to do.
TulmLexicon::TulmLexicon(const std::string& name, bool writer) try
    : isWriter(writer), fileName(name), file(name, writer) {
    simpleWords.max_load_factor(1);
    compoundWords.max_load_factor(1);
    nextUpdateTime = 0;
    updateFromFile();
    nextUpdateTime = TulmLexiconFile::currentTime() + REFRESH_INTERVAL;
} catch (const WriterLockException&) {
    throw;
} catch (const FileException& e) {
    replaceWithLexiconError(e, name);
}

TulmLexicon::~TulmLexicon() = default;

void TulmLexicon::updateFromFile() {
    file.startScan();
    TulmLexiconFile::Record record;
    while (file.readRecord(record)) store(record);
    file.readIdentification(identification);
}

// A record read back overrides whatever the key held before.
void TulmLexicon::store(const TulmLexiconFile::Record& record) {
    if (record.type == TulmLexiconFile::FLAG_SIMPLE_WORD)
        simpleWords.insert_or_assign(record.word, record.identifier);
    else
        compoundWords.insert_or_assign(CompoundKey{record.prefix, record.wordIdentifier}, record.identifier);
}

// ---------------------------------------------------------------- adding

uint32_t TulmLexicon::addWord(const std::vector<std::string>& components) { return addWordViews(viewsOf(components)); }

uint32_t TulmLexicon::addWordViews(std::span<const std::string_view> components) {
    try {
        if (!isWriter) throw BadUseException("lexicon is not writable");
        file.checkWriterLock();
        uint32_t result = 0;
        for (size_t i = 0; i < components.size(); ++i) {
            uint32_t word = addSimpleWord(components[i]);
            result = i == 0 ? word : addCompoundWord(result, word);
        }
        return result;
    } catch (const WriterLockException&) {
        throw;
    } catch (const FileException& e) {
        replaceWithLexiconError(e, fileName);
    }
}

// The identification after one more entry. The file stores identifiers in
// 3 bytes: past the last one the addition is refused before anything is
// counted or written.
TulmLexicon::Identification TulmLexicon::nextIdentification() const {
    if (identification.lexicon_words_nb >= TulmLexiconFile::MAX_IDENTIFIER)
        throw TulmLexiconException("TulmLexicon::addWord lexicon is full " + fileName);
    return Identification(identification.lexicon_words_nb + 1, TulmLexiconFile::currentTime());
}

// New entries go into the map first and are taken out again when their
// record cannot be written, so that the maps and the count only ever hold
// what the file holds; the count moves only once the record is written.
uint32_t TulmLexicon::addSimpleWord(std::string_view word) {
    auto found = simpleWords.find(word);
    if (found != simpleWords.end()) return found->second;
    Identification next = nextIdentification();
    auto entry = simpleWords.emplace(word, next.lexicon_words_nb).first;
    try {
        file.writeSimpleWordRecord(next.lexicon_words_nb, entry->first, next);
    } catch (...) {
        simpleWords.erase(entry);
        throw;
    }
    identification = next;
    return next.lexicon_words_nb;
}

uint32_t TulmLexicon::addCompoundWord(uint32_t prefix, uint32_t word) {
    CompoundKey key{prefix, word};
    auto found = compoundWords.find(key);
    if (found != compoundWords.end()) return found->second;
    Identification next = nextIdentification();
    auto entry = compoundWords.emplace(key, next.lexicon_words_nb).first;
    try {
        file.writeCompoundWordRecord(next.lexicon_words_nb, prefix, word, next);
    } catch (...) {
        compoundWords.erase(entry);
        throw;
    }
    identification = next;
    return next.lexicon_words_nb;
}

// ---------------------------------------------------------------- looking up

uint32_t TulmLexicon::getId(const std::vector<std::string>& components) { return getIdViews(viewsOf(components)); }

uint32_t TulmLexicon::getIdViews(std::span<const std::string_view> components) {
    if (!isWriter) refreshIfDue();
    return lookUp(components);
}

// A reader re-reads the file at most once per REFRESH_INTERVAL. A failed
// refresh leaves nextUpdateTime as it was, so the next lookup retries.
void TulmLexicon::refreshIfDue() {
    if (TulmLexiconFile::currentTime() <= nextUpdateTime) return;
    try {
        updateFromFile();
    } catch (const FileException& e) {
        replaceWithLexiconError(e, fileName);
    }
    nextUpdateTime = TulmLexiconFile::currentTime() + REFRESH_INTERVAL;
}

uint32_t TulmLexicon::lookUp(std::span<const std::string_view> components) const {
    if (components.empty()) return 0;
    auto first = simpleWords.find(components[0]);
    if (first == simpleWords.end()) return 0;
    uint32_t result = first->second;
    for (size_t i = 1; i < components.size(); ++i) {
        auto word = simpleWords.find(components[i]);
        if (word == simpleWords.end()) return 0;
        auto pair = compoundWords.find(CompoundKey{result, word->second});
        if (pair == compoundWords.end()) return 0;
        result = pair->second;
    }
    return result;
}

std::pair<uint32_t, uint32_t> TulmLexicon::getIdentification() const {
    return {identification.lexicon_words_nb, identification.lexicon_time};
}

// ---------------------------------------------------------------- checking

// Rebuilds every compound word from its pairs and checks that looking the
// words up leads back to the same identifier.
TulmLexicon::LexiconChar TulmLexicon::integrityAndCounts() {
    LexiconChar result;
    result.sw_nb = static_cast<uint32_t>(simpleWords.size());
    result.cw_nb = static_cast<uint32_t>(compoundWords.size());
    result.words_nb = identification.lexicon_words_nb;
    result.identification = identification.lexicon_time;
    if (identification.lexicon_words_nb > INTEGRITY_CHECK_LIMIT) return result;

    std::map<uint32_t, std::string> simple;
    for (const auto& [word, identifier] : simpleWords) simple[identifier] = word;
    std::map<uint32_t, CompoundKey> compound;
    for (const auto& [key, identifier] : compoundWords) compound[identifier] = key;

    for (const auto& entry : compound)
        if (!compoundResolves(entry.first, simple, compound)) return result;
    result.is_ok = true;
    return result;
}

// Follows the pairs of `identifier` back to its first word. Every word part
// must be a simple word; a prefix is a simple word (the list is complete) or
// a compound followed in turn. A chain longer than the number of compounds
// can only be a cycle in a damaged file, and fails.
bool TulmLexicon::compoundResolves(uint32_t identifier, const std::map<uint32_t, std::string>& simple,
                                   const std::map<uint32_t, CompoundKey>& compound) {
    std::vector<std::string> words;
    uint32_t current = identifier;
    for (size_t steps = 0; steps <= compound.size(); ++steps) {
        const CompoundKey& pair = compound.at(current);
        auto word = simple.find(pair.word);
        if (word == simple.end()) return false;
        words.push_back(word->second);
        auto first = simple.find(pair.prefix);
        if (first != simple.end()) {
            words.push_back(first->second);
            std::reverse(words.begin(), words.end());
            return getId(words) == identifier;
        }
        if (compound.count(pair.prefix) == 0) return false;
        current = pair.prefix;
    }
    return false;
}

// ---------------------------------------------------------------- dump

std::string TulmLexicon::dump() const {
    std::string out;
    const char* separator = "";
    for (const auto& [word, identifier] : simpleWords) {
        out.append(separator).append(word).append(":").append(std::to_string(identifier));
        separator = ", ";
    }
    out += "\n";
    separator = "";
    for (const auto& [key, identifier] : compoundWords) {
        out.append(separator).append("(").append(std::to_string(key.prefix)).append(", ");
        out.append(std::to_string(key.word)).append("):").append(std::to_string(identifier));
        separator = ", ";
    }
    out += "\n";
    return out;
}

}  // namespace quorvel::tulmex
