// Free-space management of TulmIndex: the in-memory list of the areas that
// definitions left behind, sorted by offset, never overlapping nor touching,
// always between the file header and the trailer. The file itself is the only
// record of what is occupied; the list is rebuilt from it when a writer
// reopens an index.
#include <algorithm>

#include "core/FileException.h"
#include "storage/TulmIndex.h"

namespace quorvel::tulmex {

// The free areas are the gaps between the occupied regions (header, blocks,
// definition areas, trailer) sorted by offset, then size. A region starting
// before the previous one ends, or one lying past the trailer, is a damaged
// file: a gap computed from it would hand out bytes that are in use, or bytes
// beyond the end of the file.
void TulmIndex::mapEmptySpaces() {
    std::vector<Region> regions = occupiedRegions(nullptr);
    const int64_t fileEnd = regions.back().first + regions.back().second;
    std::stable_sort(regions.begin(), regions.end());
    std::list<EmptySpace> spaces;
    int64_t end = 0;
    for (const auto& [offset, size] : regions) {
        if (offset < end) throw TulmIndexException("TulmIndex::mapEmptySpaces " + fileName);
        if (offset > end) spaces.push_back({end, static_cast<uint32_t>(offset - end)});
        end = offset + size;
    }
    if (end != fileEnd) throw TulmIndexException("TulmIndex::mapEmptySpaces " + fileName);
    emptySpaces = std::move(spaces);
}

// First fit among the near fits (length <= size < length + minimum), taken
// whole; otherwise the smallest of the larger areas, the lower offset on a
// tie, cut from its front so that at least the minimum stays free.
bool TulmIndex::takeEmptySpace(uint32_t length, int64_t& offset, uint32_t& reserved) {
    const uint64_t nearLimit = uint64_t(length) + definitionMinimumSize;
    auto best = emptySpaces.end();
    for (auto it = emptySpaces.begin(); it != emptySpaces.end(); ++it) {
        if (it->size < length) continue;
        if (it->size < nearLimit) {
            offset = it->offset;
            reserved = it->size;
            emptySpaces.erase(it);
            return true;
        }
        if (best == emptySpaces.end() || it->size < best->size) best = it;
    }
    if (best == emptySpaces.end()) return false;
    offset = best->offset;
    reserved = length;
    best->offset += length;
    best->size -= length;
    return true;
}

// Puts the area back in offset order, merged with the area that ends where
// it begins (and then with the one that begins where it ends) or with the one
// that begins where it ends.
void TulmIndex::addEmptySpace(int64_t offset, uint32_t size) {
    const uint64_t begin = uint64_t(offset);
    for (auto it = emptySpaces.begin(); it != emptySpaces.end(); ++it) {
        const uint64_t a = uint64_t(it->offset);
        if (a + it->size == begin) {
            it->size += size;
            auto next = std::next(it);
            if (next != emptySpaces.end() && uint64_t(next->offset) == a + it->size) {
                it->size += next->size;
                emptySpaces.erase(next);
            }
            return;
        }
        if (a == begin + size) {
            it->offset = offset;
            it->size += size;
            return;
        }
        if (a > begin) {
            emptySpaces.insert(it, {offset, size});
            return;
        }
    }
    emptySpaces.push_back({offset, size});
}

}  // namespace quorvel::tulmex
