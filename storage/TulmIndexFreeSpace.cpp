// Free-space management of TulmIndex: the in-memory list of the areas that
// definitions left behind, sorted by offset, never overlapping nor touching,
// never empty, always between the file header and the trailer. The file
// itself is the only record of what is occupied; the list is rebuilt from it
// when a writer that reopened an index first changes it (before its first
// write, so that a damaged file is refused before anything is written to
// it). Until then the file is the only record, and an area given back is
// already free in it.
#include <algorithm>
#include <optional>

#include "core/FileException.h"
#include "storage/TulmIndex.h"

namespace quorvel::tulmex {

// The free areas are the gaps between the occupied regions (header, blocks,
// definition areas, trailer) sorted by offset, then size. A region starting
// before the previous one ends, or one lying past the trailer, is a damaged
// file: a gap computed from it would hand out bytes that are in use, or bytes
// beyond the end of the file. So is an entry with an offset and no size (no
// write makes one): it would split a gap in two touching areas, and the area
// handed out around it would then overlap it.
namespace {

// Sorts regions that come mostly in order (definitions written in identifier
// order, a few moved since) by merging their ascending runs pairwise: about
// linear for a few runs, n log n at worst. Regions are distinct pairs, so
// the order is the one any sort gives.
void sortRuns(std::vector<TulmPadFile::Region>& regions) {
    std::vector<size_t> bounds{0};
    for (size_t i = 1; i < regions.size(); ++i)
        if (regions[i] < regions[i - 1]) bounds.push_back(i);
    bounds.push_back(regions.size());
    while (bounds.size() > 2) {
        std::vector<size_t> merged{0};
        size_t k = 0;
        for (; k + 2 < bounds.size(); k += 2) {
            std::inplace_merge(regions.begin() + bounds[k], regions.begin() + bounds[k + 1],
                               regions.begin() + bounds[k + 2]);
            merged.push_back(bounds[k + 2]);
        }
        if (k + 1 < bounds.size()) merged.push_back(bounds.back());  // an odd run, carried over
        bounds = std::move(merged);
    }
}

}  // namespace

void TulmIndex::mapEmptySpaces() {
    std::vector<Region> regions = occupiedRegions(nullptr);
    const int64_t fileEnd = regions.back().first + regions.back().second;
    sortRuns(regions);
    std::list<EmptySpace> spaces;
    int64_t end = 0;
    for (const auto& [offset, size] : regions) {
        if (offset < end || size == 0) throw TulmIndexException("TulmIndex::mapEmptySpaces " + fileName);
        if (offset > end) spaces.push_back({end, uint64_t(offset - end)});
        end = offset + size;
    }
    if (end != fileEnd) throw TulmIndexException("TulmIndex::mapEmptySpaces " + fileName);
    emptySpaces = std::move(spaces);
    indexEmptySpaces();
    emptySpacesMapped = true;
}

void TulmIndex::mapEmptySpacesOnce() {
    if (!emptySpacesMapped) mapEmptySpaces();
}

void TulmIndex::indexEmptySpaces() {
    spacesByOffset.clear();
    spacesBySize.clear();
    for (auto it = emptySpaces.begin(); it != emptySpaces.end(); ++it) {
        spacesByOffset.emplace(it->offset, it);
        spacesBySize[it->size].insert(it->offset);
    }
}

void TulmIndex::forgetSize(const EmptySpace& space) {
    auto sized = spacesBySize.find(space.size);
    sized->second.erase(space.offset);
    if (sized->second.empty()) spacesBySize.erase(sized);
}

void TulmIndex::eraseEmptySpace(SpaceIterator space) {
    spacesByOffset.erase(space->offset);
    forgetSize(*space);
    emptySpaces.erase(space);
}

void TulmIndex::resizeEmptySpace(SpaceIterator space, int64_t offset, uint64_t size) {
    forgetSize(*space);
    if (offset != space->offset) {
        spacesByOffset.erase(space->offset);
        spacesByOffset.emplace(offset, space);
    }
    space->offset = offset;
    space->size = size;
    spacesBySize[size].insert(offset);
}

void TulmIndex::insertEmptySpace(SpaceIterator before, int64_t offset, uint64_t size) {
    SpaceIterator space = emptySpaces.insert(before, {offset, size});
    spacesByOffset.emplace(offset, space);
    spacesBySize[size].insert(offset);
}

// First fit among the near fits (length <= size < length + minimum), taken
// whole; otherwise the smallest of the larger areas, the lower offset on a
// tie, cut from its front so that at least the minimum stays free. The near
// fit with the lowest offset is the lowest of the first offsets of the sizes
// in the near range.
//
// Two bounds keep what is handed out recordable and the list free of empty
// areas: a near fit is at most MAX_AREA_SIZE bytes (an entry records no more;
// a larger area that is still below the cutting threshold fits nothing), and
// the slack is at least one byte, so that an area of exactly `length` bytes
// is taken whole even with a minimum of 0 and a cut never leaves 0 bytes.
bool TulmIndex::takeEmptySpace(uint32_t length, int64_t& offset, uint32_t& reserved) {
    mapEmptySpacesOnce();
    const uint64_t cutFrom = uint64_t(length) + std::max<uint32_t>(definitionMinimumSize, 1);
    const uint64_t nearLimit = std::min<uint64_t>(cutFrom, uint64_t(MAX_AREA_SIZE) + 1);
    std::optional<int64_t> nearest;
    for (auto sized = spacesBySize.lower_bound(length); sized != spacesBySize.end() && sized->first < nearLimit; ++sized)
        if (!nearest || *sized->second.begin() < *nearest) nearest = *sized->second.begin();
    if (nearest) {
        const SpaceIterator space = spacesByOffset.at(*nearest);
        offset = space->offset;
        reserved = static_cast<uint32_t>(space->size);
        eraseEmptySpace(space);
        return true;
    }
    const auto best = spacesBySize.lower_bound(cutFrom);
    if (best == spacesBySize.end()) return false;
    const SpaceIterator space = spacesByOffset.at(*best->second.begin());
    offset = space->offset;
    reserved = length;
    resizeEmptySpace(space, space->offset + length, space->size - length);
    return true;
}

// Puts the area back in offset order, merged with the area that ends where
// it begins (and then with the one that begins where it ends) or with the one
// that begins where it ends.
void TulmIndex::addEmptySpace(int64_t offset, uint64_t size) {
    if (size == 0 || !emptySpacesMapped) return;
    const auto next = spacesByOffset.lower_bound(offset);
    if (next != spacesByOffset.begin()) {
        const SpaceIterator previous = std::prev(next)->second;
        if (uint64_t(previous->offset) + previous->size == uint64_t(offset)) {
            uint64_t merged = previous->size + size;
            const int64_t end = previous->offset + merged;
            if (next != spacesByOffset.end() && next->first == end) {
                merged += next->second->size;
                eraseEmptySpace(next->second);
            }
            resizeEmptySpace(previous, previous->offset, merged);
            return;
        }
    }
    if (next != spacesByOffset.end() && uint64_t(next->first) == uint64_t(offset) + size) {
        const SpaceIterator following = next->second;
        resizeEmptySpace(following, offset, following->size + size);
        return;
    }
    insertEmptySpace(next != spacesByOffset.end() ? next->second : emptySpaces.end(), offset, size);
}

}  // namespace quorvel::tulmex
