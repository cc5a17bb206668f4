// Tells simple words from compounds among term identifiers.
//
// The lexicon index hands out identifiers 1, 2, 3, ... in order of creation,
// to simple words and compounds alike (adding "list comprehension" to an
// empty lexicon gives list = 1, comprehension = 2, the compound = 3), so the
// identifier alone says nothing. The retro lexicon says it: the record of a
// compound is a pair (prefix, last word), that of a simple word its
// spelling. Each identifier's kind is read there once and kept.
#pragma once

#include <cstdint>
#include <vector>

#include "lexicon/TulmRetrolexicon.h"

namespace quorvel::tulmex {

class TermKinds {
public:
    // `retrolexicon` must outlive this object.
    explicit TermKinds(TulmRetrolexicon& retrolexicon);

    // Whether `term` is a simple word. An identifier the retro lexicon has
    // no record of is refused (InvalidFileException): the index names a term
    // its lexicon does not know.
    bool isSimple(uint32_t term);

private:
    enum Kind : uint8_t { UNKNOWN = 0, SIMPLE = 1, COMPOUND = 2 };

    TulmRetrolexicon& retrolexicon;
    // Kind by identifier, grown on demand up to the largest identifier met.
    std::vector<uint8_t> kinds;
};

}  // namespace quorvel::tulmex
