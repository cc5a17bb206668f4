/*
 * Builds a pad file's trailer as one byte string and checks its two flags when reading it back;
 * both directions must keep the same field order, since only the flags are verified.
 */
#include "storage/Trailer.h"

namespace quorvel::tulmex {

Trailer Trailer::ofWords(const std::vector<uint32_t>& words, const Identification& identification) {
    std::string specifics;
    // Four bytes per word: three words make 12 bytes of specifics, hence a 22-byte trailer.
    specifics.reserve(4 * words.size());
    for (uint32_t word : words) TulmFile::appendInt4(specifics, word);
    return Trailer(std::move(specifics), identification);
}

std::string Trailer::bytes() const {
    std::string out;
    out.reserve(size());
    out.push_back(static_cast<char>(FLAG_SPEJCIFIQUE));
    out += specifics;
    out.push_back(static_cast<char>(FLAG_IDENTIFICATION));
    TulmFile::appendInt4(out, identification.lexicon_words_nb);
    TulmFile::appendInt4(out, identification.lexicon_time);
    return out;
}

void Trailer::encodeTo(TulmFile& file) const { file.writeRawBytes(bytes()); }

bool Trailer::decodeSpecificsFlagFrom(TulmFile& file) { return file.readInt1() == FLAG_SPEJCIFIQUE; }

bool Trailer::decodeIdentificationFrom(TulmFile& file, Identification& identification) {
    // On a wrong flag, the caller's identification keeps its previous values.
    if (file.readInt1() != FLAG_IDENTIFICATION) return false;
    identification.lexicon_words_nb = file.readInt4();
    identification.lexicon_time = file.readInt4();
    return true;
}

}  // namespace quorvel::tulmex
