// Test doubles of the pad file and the definition index: they open the
// protected operations and write definitions the way the real indexes do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/FileException.h"
#include "storage/TulmIndex.h"
#include "storage/TulmPadFile.h"

namespace quorvel::tulmex::testkit {

using Bytes = std::vector<uint8_t>;
using Identification = TulmPadFile::Identification;


class ProbePadFile : public TulmPadFile {
public:
    using TulmPadFile::TulmPadFile;
    using TulmPadFile::addEntriesBlock;
    using TulmPadFile::getEntryOffset;
    uint32_t entrySize() const { return dataEntrySize; }
    uint32_t specifics() const { return specificsSize; }
    size_t blockCount() const { return entriesBlocks.size(); }
    TulmFile& io() { return file; }
};

class TestIndex : public TulmIndex {
public:
    using TulmIndex::TulmIndex;
    using TulmPadFile::getEntryOffset;
    using TulmPadFile::structureRegions;

    // Stores `bytes` under `ident` with the given trailer contents; the
    // specifics are padded with zero bytes to the index's specifics size.
    void put(uint32_t ident, const Bytes& bytes, const Identification& id = {}, Bytes specifics = {}) {
        specifics.resize(specificsSize, 0);
        setDefinition(ident, bytes, Trailer(std::string(specifics.begin(), specifics.end()), id));
    }

    // The bytes getDefinition returns, or nothing.
    std::optional<Bytes> get(uint32_t ident, uint32_t count = 0) {
        const uint32_t length = count != 0 ? count : entry(ident).second;
        const std::optional<TulmFile::Bytes> read = getDefinition(ident, count);
        if (!read) return std::nullopt;
        EXPECT_EQ(read->size(), length);
        return Bytes(read->begin(), read->end());
    }

    // The indirection entry of `ident`: (area offset, area size).
    std::pair<int64_t, uint32_t> entry(uint32_t ident) {
        int64_t at = getEntryOffset(ident);
        if (at == 0) return {-1, 0};
        file.flush();
        file.setPosition(at);
        file.fillReadBuffer(8);
        int64_t offset = file.readInt5();
        return {offset, file.readInt3()};
    }

    Bytes specificsBytes() {
        getSpecifics();
        Bytes out;
        for (uint32_t i = 0; i < specificsSize; ++i) out.push_back(static_cast<uint8_t>(file.readInt1()));
        return out;
    }

    Identification identification() {
        Identification id;
        getFileIdentification(id);
        return id;
    }

    uint64_t entryCount() const { return entriesTotal(); }
    TulmFile& io() { return file; }
};

// A definition of `length` bytes whose contents depend on `seed`.
inline Bytes pattern(size_t length, uint8_t seed) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + 1);
    return out;
}

}  // namespace quorvel::tulmex::testkit
