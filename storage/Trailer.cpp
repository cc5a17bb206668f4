#include "storage/Trailer.h"

namespace quorvel::tulmex {

Trailer Trailer::ofWords(const std::vector<uint32_t>& words, const Identification& identification) {
    std::string specifics;
    specifics.reserve(4 * words.size());
    for (uint32_t word : words) TulmFile::appendInt4(specifics, word);
    return Trailer(std::move(specifics), identification);
}

std::string Trailer::image() const {
    std::string bytes;
    bytes.reserve(size());
    bytes.push_back(static_cast<char>(FLAG_SPEJCIFIQUE));
    bytes += specifics;
    bytes.push_back(static_cast<char>(FLAG_IDENTIFICATION));
    TulmFile::appendInt4(bytes, identification.lexicon_words_nb);
    TulmFile::appendInt4(bytes, identification.lexicon_time);
    return bytes;
}

void Trailer::encodeTo(TulmFile& file) const { file.writeRawBytes(image()); }

bool Trailer::decodeSpecificsFlagFrom(TulmFile& file) { return file.readInt1() == FLAG_SPEJCIFIQUE; }

bool Trailer::decodeIdentificationFrom(TulmFile& file, Identification& identification) {
    if (file.readInt1() != FLAG_IDENTIFICATION) return false;
    identification.lexicon_words_nb = file.readInt4();
    identification.lexicon_time = file.readInt4();
    return true;
}

}  // namespace quorvel::tulmex
