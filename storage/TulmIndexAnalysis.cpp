// Analysis of a TulmIndex: identifiers, definitions, holes and the sizes of
// the definition areas, from the block list and the indirection entries.
#include "core/FileException.h"
#include "storage/TulmIndex.h"

namespace quorvel::tulmex {

// Header and blocks in chain order, then every definition area as its entry
// records it (in identifier order), then the trailer, always last.
std::vector<TulmPadFile::Region> TulmIndex::occupiedRegions(std::vector<int64_t>* definitionSizes) {
    std::vector<Region> regions = structureRegions();
    for (const EntriesBlock& block : entriesBlocks) {
        visitEntries(block, [&] {
            const IndirectionEntry entry = IndirectionEntry::decode(file.readSpan(ENTRY_SIZE).data());
            if (entry.offset == 0) return;
            regions.emplace_back(entry.offset, entry.size);
            if (definitionSizes != nullptr) definitionSizes->push_back(entry.size);
        });
    }
    regions.emplace_back(positionAtTrailer(), trailerSize());
    return regions;
}

TulmIndex::IndexStats TulmIndex::analyseIndex() {
    IndexStats stats;
    stats.max_ident = static_cast<uint32_t>(entriesTotal());
    std::vector<int64_t> sizes;
    const std::vector<Region> regions = occupiedRegions(&sizes);
    stats.used_count = static_cast<uint32_t>(sizes.size());
    // An area starting at or after the end of the file overlaps nothing, so
    // the hole scan would report the bytes up to it as a hole.
    const int64_t fileEnd = regions.back().first + regions.back().second;
    for (size_t i = 0; i + 1 < regions.size(); ++i)
        if (regions[i].first >= fileEnd)
            throw TulmIndexException("TulmIndex::analyseIndex : definition past end of file " + fileName);
    stats.holes = chercheVides(regions);
    stats.definition_sizes = Repartition::of(sizes);
    return stats;
}

}  // namespace quorvel::tulmex
