// The trailer codec: the bytes it writes for each kind of specifics, and
// what its decoders make of sound and damaged trailers.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "storage/Trailer.h"

namespace quorvel::tulmex {
namespace {

using testkit::TempDir;
using Bytes = std::vector<uint8_t>;

// Encodes `trailer` into a file of its own and returns the file's bytes.
Bytes encoded(const TempDir& dir, const Trailer& trailer) {
    const std::string name = dir.path("trailer");
    {
        // The inner scope ends `f` before the file is read back.
        TulmFile f(name);
        EXPECT_TRUE(f.open("w+b"));
        f.setPosition(0);
        // The buffer has exactly size() bytes, so an encoding longer than size() promises would
        // fail with a write buffer error.
        f.createWriteBuffer(trailer.size());
        trailer.encodeTo(f);
        f.writeBufferToFile();
    }
    return testkit::readFileBytes(name);
}

TEST(TrailerTest, EncodesFlagsSpecificsAndIdentification) {
    // Every byte differs, so the expected rows show the order: each number is stored least
    // significant byte first, 0x04030201 as 1, 2, 3, 4.
    const Trailer::Identification id(0x04030201, 0x0A090807);
    // 57 stands before the specifics and 53 before the eight identification bytes, so a trailer
    // takes 10 bytes plus its specifics: 10, 13 and 18 here. The raw string is given its length
    // because it starts with a zero byte.
    struct Case {
        const char* name;
        Trailer trailer;
        Bytes bytes;
    } cases[] = {
        {"no specifics", Trailer({}, id), {57, 53, 1, 2, 3, 4, 7, 8, 9, 10}},
        {"raw specifics", Trailer(std::string("\x00\xff\x10", 3), id), {57, 0, 255, 16, 53, 1, 2, 3, 4, 7, 8, 9, 10}},
        {"words", Trailer::ofWords({0x11223344, 5}, {}),
         {57, 0x44, 0x33, 0x22, 0x11, 5, 0, 0, 0, 53, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Names the case for failures inside encoded() too.
        SCOPED_TRACE(c.name);
        TempDir dir;
        EXPECT_EQ(c.trailer.size(), c.bytes.size());
        EXPECT_EQ(encoded(dir, c.trailer), c.bytes);
    }
}

TEST(TrailerTest, DecodesWhatItEncodesAndRefusesMissingFlags) {
    TempDir dir;
    const Trailer trailer = Trailer::ofWords({7, 8}, {12, 345});
    Bytes bytes = encoded(dir, trailer);
    const std::string name = dir.path("trailer");
    // Reads in file order, since each step moves the read cursor: flag, eight bytes of specifics
    // (two words of four), then the flag and numbers of the identification. The first flag is
    // stored before the pair is built, which keeps that order.
    const auto decode = [&](Trailer::Identification& id) {
        TulmFile f(name);
        EXPECT_TRUE(f.open("rb"));
        f.setPosition(0);
        f.fillReadBuffer(static_cast<uint32_t>(bytes.size()));
        const bool specificsFlag = Trailer::decodeSpecificsFlagFrom(f);
        const std::string specifics = f.readRawString(8);
        EXPECT_EQ(specifics, trailer.specifics);
        return std::make_pair(specificsFlag, Trailer::decodeIdentificationFrom(f, id));
    };
    Trailer::Identification id;
    EXPECT_EQ(decode(id), std::make_pair(true, true));
    EXPECT_EQ(id, trailer.identification);

    // Offsets 0 and 9 are the two flags, with the specifics at 1..8 between them. The decoders
    // report a wrong flag by returning false, and the first still moves past its byte, as the
    // unchanged specifics check inside `decode` requires.
    bytes[0] = 58;
    bytes[9] = 54;
    testkit::writeFileBytes(name, bytes);
    EXPECT_EQ(decode(id), std::make_pair(false, false));
}

}  // namespace
}  // namespace quorvel::tulmex
