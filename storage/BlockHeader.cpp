/*
 * Converts a block header between its two fields and its 9 bytes, in which the two integers have
 * opposite byte orders.
 */
#include "storage/BlockHeader.h"

namespace quorvel::tulmex {

std::optional<BlockHeader> BlockHeader::decode(TulmFile::Bytes bytes) {
    // The size is tested first, so bytes[0] is not read from an empty input.
    if (bytes.size() < SIZE || bytes[0] != FLAG_INDEXEJ) return std::nullopt;
    return BlockHeader{TulmFile::decodeInt5(bytes.data() + NEXT_OFFSET),
                       TulmFile::decodeInt3(bytes.data() + NEXT_OFFSET + NEXT_SIZE)};
}

std::array<uint8_t, BlockHeader::NEXT_SIZE> BlockHeader::encodeNext(int64_t next) {
    std::array<uint8_t, NEXT_SIZE> bytes{};
    // The shifts run 32, 24, 16, 8, 0, so 0x0102 becomes 00 00 00 01 02; bits beyond the low 40
    // are not stored.
    for (uint32_t i = 0; i < NEXT_SIZE; ++i) bytes[i] = static_cast<uint8_t>(uint64_t(next) >> (8 * (NEXT_SIZE - 1 - i)));
    return bytes;
}

std::array<uint8_t, BlockHeader::SIZE> BlockHeader::encode() const {
    std::array<uint8_t, SIZE> bytes{};
    bytes[0] = FLAG_INDEXEJ;
    const auto link = encodeNext(next);
    for (uint32_t i = 0; i < NEXT_SIZE; ++i) bytes[NEXT_OFFSET + i] = link[i];
    for (uint32_t i = 0; i < 3; ++i) bytes[NEXT_OFFSET + NEXT_SIZE + i] = static_cast<uint8_t>(count >> (8 * i));
    return bytes;
}

}  // namespace quorvel::tulmex
