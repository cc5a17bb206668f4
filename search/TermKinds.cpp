#include "search/TermKinds.h"

#include "core/FileException.h"

namespace quorvel::tulmex {

TermKinds::TermKinds(TulmRetrolexicon& retrolexicon) : retrolexicon(retrolexicon) {}

bool TermKinds::isSimple(uint32_t term) {
    if (term < kinds.size() && kinds[term] != UNKNOWN) return kinds[term] == SIMPLE;
    TulmRetrolexicon::RetroWord record;
    if (!retrolexicon.getRetroWord(term, record))
        throw InvalidFileException("term " + std::to_string(term) + " has no record in " +
                                   retrolexicon.getFileName());
    // Only an identifier that has a record grows the table, so a damaged
    // index cannot make it larger than the retro lexicon.
    if (term >= kinds.size()) kinds.resize(size_t(term) + 1, UNKNOWN);
    kinds[term] = record.isCompound() ? COMPOUND : SIMPLE;
    return kinds[term] == SIMPLE;
}

}  // namespace quorvel::tulmex
