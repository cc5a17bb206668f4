// The buffered binary file: codecs, bounds letters, stream results, errors
// and the SIGINT protection of multi-record updates.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "TestSupport.h"
#include "core/FileException.h"
#include "core/TulmFile.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::messageOf;
using quorvel::tulmex::testkit::readFileBytes;
using quorvel::tulmex::testkit::runInChild;
using quorvel::tulmex::testkit::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

// Gives each test a folder and a file name of its own, plus the two directions most tests need:
// encode() turns writer calls into file bytes, loaded() turns bytes into a file ready for reader
// calls.
class TulmFileTest : public ::testing::Test {
protected:
    // Must stay declared before `name`, whose initialiser calls it.
    TempDir dir;
    std::string name = dir.path("f.bin");

    // Encodes with `encode` into a fresh file and returns the file's bytes.
    Bytes encode(const std::function<void(TulmFile&)>& encoder, uint32_t capacity = 64) {
        TulmFile f(name);
        EXPECT_TRUE(f.open("w+b"));
        f.createWriteBuffer(capacity);
        encoder(f);
        // Start 0 with length 0 means the whole buffer, not nothing. The file is then read back
        // while `f` is still open, so the bytes must have reached it when this call returns.
        f.writeBufferToFile(0, 0);
        return readFileBytes(name);
    }

    // A file holding `bytes`, opened for reading with its read buffer filled.
    std::unique_ptr<TulmFile> loaded(const Bytes& bytes) {
        testkit::writeFileBytes(name, bytes);
        auto f = std::make_unique<TulmFile>(name);
        EXPECT_TRUE(f->open("rb"));
        // An explicit start is needed because opening may leave the position at the end of the
        // file, as OpenResultsAndPositions shows for "r+b".
        f->setPosition(0);
        f->fillReadBuffer(static_cast<uint32_t>(bytes.size()));
        return f;
    }

    // The letter tells which bounds check failed, so a test can tell apart checks that throw the
    // same exception type. The text before the colon is the exception's own literal, and it
    // differs in style between reading and writing.
    std::string readError(char letter) { return std::string("Out read buffer error: in read buffer (") + letter + ") " + name; }
    std::string writeError(char letter) { return std::string("OutWriteBufferException: in write buffer (") + letter + ") " + name; }
};


TEST(FileExceptionTest, NameLiteralsAndDetail) {
    struct Case { std::function<void()> thrower; const char* literal; };
    const std::string d = "detail text";
    std::vector<Case> cases = {
        {[&] { throw BadAllocException(d); }, "BadAllocException"},
        {[&] { throw OutReadBufferException(d); }, "Out read buffer error"},
        {[&] { throw OutWriteBufferException(d); }, "OutWriteBufferException"},
        {[&] { throw WriteFileException(d); }, "WriteFileException"},
        {[&] { throw EofException(d); }, "EofException"},
        {[&] { throw ReadFileException(d); }, "ReadFileException"},
        {[&] { throw OpenFileException(d); }, "OpenFileException"},
        {[&] { throw InvalidFileException(d); }, "InvalidFileException"},
        {[&] { throw BadUseException(d); }, "BadUseException"},
        {[&] { throw TulmPadFileException(d); }, "TulmPadFileException"},
        {[&] { throw TulmIndexException(d); }, "Tulm Index error"},
        {[&] { throw TulmLexiconIndexException(d); }, "Tulm Lexiconindex error"},
        {[&] { throw TulmRetrolexiconException(d); }, "Tulm RetroLexicon error"},
        {[&] { throw TulmLexiconException(d); }, "Tulm Lexicon error"},
        {[&] { throw TulmTermIndexException(d); }, "Tulm Termindex error"},
        {[&] { throw TulmLocalIndexException(d); }, "Tulm Localindex error"},
        {[&] { throw WriterLockException(d); }, "WriterLockException"},
    };
    // Each thrower runs twice: first to compare the text and the stored detail through the common
    // base class, then to show that the exception can also be caught as std::runtime_error.
    for (const auto& c : cases) {
        try {
            c.thrower();
            ADD_FAILURE() << "no exception for " << c.literal;
        } catch (const FileException& e) {
            EXPECT_EQ(std::string(e.what()), std::string(c.literal) + ": " + d);
            EXPECT_EQ(e.detail, d);
        }
        EXPECT_THROW(c.thrower(), std::runtime_error) << c.literal;
    }
    // An empty detail keeps the colon and the space.
    EXPECT_STREQ(EofException("").what(), "EofException: ");
}

TEST_F(TulmFileTest, FixedWidthByteOrder) {
    // The values spell out their byte order: 66051 is 0x010203 and 16909060 is 0x01020304, both
    // stored least significant byte first. 4328719365 is 0x0102030405 and is stored the other way
    // round, most significant byte first.
    Bytes bytes = encode([](TulmFile& f) {
        f.writeInt1(0xFF);
        f.writeInt3(66051);
        f.writeInt4(16909060);
        f.writeInt5(4328719365LL);
    });
    EXPECT_EQ(bytes, (Bytes{0xFF, 3, 2, 1, 4, 3, 2, 1, 1, 2, 3, 4, 5}));
    auto f = loaded(bytes);
    EXPECT_EQ(f->readInt1(), 0xFFu);
    EXPECT_EQ(f->readInt3(), 66051u);
    EXPECT_EQ(f->readInt4(), 16909060u);
    EXPECT_EQ(f->readInt5(), 4328719365LL);
    EXPECT_TRUE(f->endOfReadBuffer());
}

TEST_F(TulmFileTest, OverwriteInt3LeavesCursor) {
    Bytes bytes = encode([](TulmFile& f) {
        f.writeInt1(13);
        f.writeInt3(0);
        f.writeInt1(7);
        // The second argument is an offset in the write buffer. Bytes 1..3 are replaced while the
        // length stays 5, so a caller can reserve a field and fill it in later.
        f.overwriteInt3(0x0A0B0C, 1);
        EXPECT_EQ(f.getWriteBufferLength(), 5u);
    });
    EXPECT_EQ(bytes, (Bytes{13, 0x0C, 0x0B, 0x0A, 7}));
}

TEST_F(TulmFileTest, CompactExamples) {
    // The leading one bits of the first byte give the number of further bytes, and the value
    // follows with its most significant bits first. 300 is 0x012C: the mark 0x80 joined with 0x01
    // gives 0x81, then comes 0x2C. Lengths 1 to 4 carry 7, 14, 21 and 28 bits.
    struct U { uint32_t value; Bytes bytes; };
    for (const U& c : std::vector<U>{{5, {0x05}}, {300, {0x81, 0x2C}}, {16384, {0xC0, 0x40, 0x00}},
                                     {4294967295u, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF}}}) {
        EXPECT_EQ(encode([&](TulmFile& f) { f.writeUIntCompact(c.value); }), c.bytes) << c.value;
        EXPECT_EQ(loaded(c.bytes)->readUIntCompact(), c.value);
    }
    // Signed values use the same marks around a two's complement number of 7, 14, 21 or 28 bits.
    // -65 does not fit in 7 bits; in 14 bits it is 0x3FBF, so the bytes are 0x80 | 0x3F = 0xBF and
    // then 0xBF.
    struct S { int32_t value; Bytes bytes; };
    for (const S& c : std::vector<S>{{-1, {0x7F}}, {64, {0x80, 0x40}}, {-65, {0xBF, 0xBF}},
                                     {-8193, {0xDF, 0xDF, 0xFF}}, {INT32_MIN, {0xF7, 0x80, 0, 0, 0}}}) {
        EXPECT_EQ(encode([&](TulmFile& f) { f.writeSIntCompact(c.value); }), c.bytes) << c.value;
        EXPECT_EQ(loaded(c.bytes)->readSIntCompact(), c.value);
    }
    EXPECT_EQ(loaded({0x80, 0x05})->readUIntCompact(), 5u);  // longer than needed is accepted
}

TEST_F(TulmFileTest, CompactBoundariesAndRandomRoundTrip) {
    struct U { uint32_t value; size_t length; };
    // Both sides of each length change are listed, such as 127 with one byte and 128 with two.
    std::vector<U> unsignedCases = {{0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {2097151, 3},
                                    {2097152, 4}, {268435455, 4}, {268435456, 5}, {4294967295u, 5}};
    struct S { int32_t value; size_t length; };
    std::vector<S> signedCases = {{0, 1}, {-64, 1}, {63, 1}, {-65, 2}, {64, 2}, {-8192, 2}, {8191, 2},
                                  {-8193, 3}, {8192, 3}, {-1048576, 3}, {1048575, 3}, {-1048577, 4},
                                  {1048576, 4}, {-134217728, 4}, {134217727, 4}, {-134217729, 5},
                                  {134217728, 5}, {INT32_MIN, 5}, {INT32_MAX, 5}};
    // The fixed seed makes every run test the same values.
    std::mt19937 rng(42);
    for (int i = 0; i < 2000; ++i) {
        // The random shift spreads the values over all lengths; unshifted 32-bit numbers would
        // nearly all need five bytes.
        uint32_t r = rng() >> (rng() % 32);
        size_t len = r < (1u << 7) ? 1 : r < (1u << 14) ? 2 : r < (1u << 21) ? 3 : r < (1u << 28) ? 4 : 5;
        unsignedCases.push_back({r, len});
        int32_t s = static_cast<int32_t>(rng()) >> (rng() % 32);
        // Range of a two's complement number of that many bits: for 7 bits, -64 to 63. The
        // expected length is thus worked out without the codec under test.
        auto fits = [s](int bits) { return s >= -(1 << (bits - 1)) && s < (1 << (bits - 1)); };
        signedCases.push_back({s, size_t(fits(7) ? 1 : fits(14) ? 2 : fits(21) ? 3 : fits(28) ? 4 : 5)});
    }
    TulmFile f(name);
    ASSERT_TRUE(f.open("w+b"));
    // Five bytes is the longest encoding, so this capacity is enough for any mix of values.
    f.createWriteBuffer(static_cast<uint32_t>(5 * (unsignedCases.size() + signedCases.size())));
    for (const U& c : unsignedCases) {
        uint32_t before = f.getWriteBufferLength();
        f.writeUIntCompact(c.value);
        ASSERT_EQ(f.getWriteBufferLength() - before, c.length) << c.value;
    }
    for (const S& c : signedCases) {
        uint32_t before = f.getWriteBufferLength();
        f.writeSIntCompact(c.value);
        ASSERT_EQ(f.getWriteBufferLength() - before, c.length) << c.value;
    }
    // Taken before the buffer is written out, as the number of bytes to read back.
    uint32_t total = f.getWriteBufferLength();
    f.writeBufferToFile();
    f.setPosition(0);
    f.fillReadBuffer(total);
    // The values carry no separators, so reading them in the order of writing also proves that
    // each reader uses up exactly the bytes its writer stored.
    for (const U& c : unsignedCases) ASSERT_EQ(f.readUIntCompact(), c.value);
    for (const S& c : signedCases) ASSERT_EQ(f.readSIntCompact(), c.value);
    EXPECT_TRUE(f.endOfReadBuffer());
}

TEST_F(TulmFileTest, ReadLimitLetters) {
    // Most rows stop one byte short of what the read needs: 0x81 announces a second byte that is
    // not there. 'L' and 'R' differ, as all five bytes are present and the first byte itself is
    // refused: 0xF8 for unsigned and 0xFF for signed values, where 0xF0 and 0xF7 are in use.
    struct Case { Bytes bytes; char letter; std::function<void(TulmFile&)> read; };
    std::vector<Case> cases = {
        {{}, 'B', [](TulmFile& f) { f.readInt1(); }},
        {{1, 2}, 'D', [](TulmFile& f) { f.readInt3(); }},
        {{1, 2, 3}, 'E', [](TulmFile& f) { f.readInt4(); }},
        {{1, 2, 3, 4}, 'F', [](TulmFile& f) { f.readInt5(); }},
        {{}, 'G', [](TulmFile& f) { f.readUIntCompact(); }},
        {{0x81}, 'H', [](TulmFile& f) { f.readUIntCompact(); }},
        {{0xC1, 0}, 'I', [](TulmFile& f) { f.readUIntCompact(); }},
        {{0xE1, 0, 0}, 'J', [](TulmFile& f) { f.readUIntCompact(); }},
        {{0xF0, 0, 0, 0}, 'K', [](TulmFile& f) { f.readUIntCompact(); }},
        {{0xF8, 0, 0, 0, 0}, 'L', [](TulmFile& f) { f.readUIntCompact(); }},
        {{}, 'M', [](TulmFile& f) { f.readSIntCompact(); }},
        {{0x81}, 'N', [](TulmFile& f) { f.readSIntCompact(); }},
        {{0xC1, 0}, 'O', [](TulmFile& f) { f.readSIntCompact(); }},
        {{0xE1, 0, 0}, 'P', [](TulmFile& f) { f.readSIntCompact(); }},
        {{0xF7, 0, 0, 0}, 'Q', [](TulmFile& f) { f.readSIntCompact(); }},
        {{0xFF, 0, 0, 0, 0}, 'R', [](TulmFile& f) { f.readSIntCompact(); }},
        {{}, 'S', [](TulmFile& f) { f.readString(); }},
        {{3, 'a', 'b'}, 'T', [](TulmFile& f) { f.readString(); }},
        {{'a', 'b'}, 'U', [](TulmFile& f) { f.readRawString(3); }},
    };
    for (const Case& c : cases) {
        // One byte more than the case holds, kept outside the limit.
        Bytes withTail = c.bytes;
        // With this byte in the buffer, a reader that checked against the buffer's end instead of
        // the limit would succeed and fail the test.
        withTail.push_back(0x55);
        auto f = loaded(withTail);
        f->setReadLimit(static_cast<uint32_t>(c.bytes.size()));
        EXPECT_EQ(messageOf([&] { c.read(*f); }), readError(c.letter)) << c.letter;
    }
}

TEST_F(TulmFileTest, ReadExactlyToLimitAndSetReadLimit) {
    auto f = loaded({1, 2, 3, 4});
    f->setReadLimit(2);
    EXPECT_EQ(f->readInt1(), 1u);
    EXPECT_EQ(f->readInt1(), 2u);
    EXPECT_TRUE(f->endOfReadBuffer());
    EXPECT_EQ(messageOf([&] { f->readInt1(); }), readError('B'));

    auto g = loaded({1, 2, 3});
    // A limit of 0 puts the end at the cursor. The limit may be raised again up to the three bytes
    // filled, and since the cursor has not moved, reading can then go on. A limit of 4 lies beyond
    // the filled bytes and is refused.
    g->setReadLimit(0);
    EXPECT_TRUE(g->endOfReadBuffer());
    EXPECT_EQ(messageOf([&] { g->setReadLimit(4); }), readError('A'));
    g->setReadLimit(3);
    EXPECT_FALSE(g->endOfReadBuffer());
}

TEST_F(TulmFileTest, WriteEndLetters) {
    // Each capacity is one byte less than the write needs: writeString("ab") needs three, a length
    // byte and two letters, so it gets two.
    struct Case { uint32_t capacity; char letter; std::function<void(TulmFile&)> write; };
    std::vector<Case> cases = {
        {0, 'B', [](TulmFile& f) { f.writeInt1(1); }},
        {2, 'D', [](TulmFile& f) { f.writeInt3(1); }},
        {2, 'E', [](TulmFile& f) { f.overwriteInt3(1, 0); }},
        {3, 'F', [](TulmFile& f) { f.writeInt4(1); }},
        {4, 'G', [](TulmFile& f) { f.writeInt5(1); }},
        {0, 'H', [](TulmFile& f) { f.writeUIntCompact(1); }},
        {1, 'I', [](TulmFile& f) { f.writeUIntCompact(128); }},
        {2, 'J', [](TulmFile& f) { f.writeUIntCompact(16384); }},
        {3, 'K', [](TulmFile& f) { f.writeUIntCompact(2097152); }},
        {4, 'L', [](TulmFile& f) { f.writeUIntCompact(268435456); }},
        {0, 'M', [](TulmFile& f) { f.writeSIntCompact(-1); }},
        {1, 'N', [](TulmFile& f) { f.writeSIntCompact(-65); }},
        {2, 'O', [](TulmFile& f) { f.writeSIntCompact(-8193); }},
        {3, 'P', [](TulmFile& f) { f.writeSIntCompact(-1048577); }},
        {4, 'Q', [](TulmFile& f) { f.writeSIntCompact(INT32_MIN); }},
        {2, 'R', [](TulmFile& f) { f.writeString("ab"); }},
        {1, 'S', [](TulmFile& f) { f.writeRawString("ab"); }},
    };
    TulmFile f(name);
    ASSERT_TRUE(f.open("w+b"));
    for (const Case& c : cases) {
        // A new buffer for each case also starts its length at 0, which the check after the failed
        // write relies on.
        f.createWriteBuffer(c.capacity);
        EXPECT_EQ(messageOf([&] { c.write(f); }), writeError(c.letter)) << c.letter;
        EXPECT_EQ(f.getWriteBufferLength(), 0u) << "a failed write stores nothing (" << c.letter << ")";
    }
}

// A value wider than its field is refused before anything is stored: a
// truncated area size or offset would point into other data. The largest
// value of each width still goes through.
TEST_F(TulmFileTest, FixedWidthWritersRefuseValuesThatDoNotFit) {
    // The letters are those the same writers use when the buffer is full; here the exception type,
    // BadUseException, tells the two failures apart.
    struct Case { char letter; std::function<void(TulmFile&)> write; };
    const std::vector<Case> cases = {
        {'B', [](TulmFile& f) { f.writeInt1(0x100); }},
        {'D', [](TulmFile& f) { f.writeInt3(0x1000000); }},
        {'D', [](TulmFile& f) { f.writeInt3(0xFFFFFFFF); }},
        {'E', [](TulmFile& f) { f.overwriteInt3(0x1000000, 0); }},
        {'G', [](TulmFile& f) { f.writeInt5(int64_t(1) << 40); }},
        {'G', [](TulmFile& f) { f.writeInt5(-1); }},
    };
    TulmFile f(name);
    ASSERT_TRUE(f.open("w+b"));
    for (const Case& c : cases) {
        // Eight bytes less the three written next leave five, enough for the widest field, so a
        // failure can only come from the value.
        f.createWriteBuffer(8);
        f.writeInt3(0xABCDEF);
        EXPECT_EQ(messageOf([&] { c.write(f); }),
                  std::string("BadUseException: value out of range in write buffer (") + c.letter + ") " + name);
        EXPECT_EQ(f.getWriteBufferLength(), 3u) << "a refused value stores nothing (" << c.letter << ")";
        // Writing the buffer out shows that the three bytes are unchanged as well as counted. That
        // matters for overwriteInt3 at offset 0, which would have replaced them.
        f.writeBufferToFile();
    }
    Bytes written;
    // Each case leaves 0xABCDEF once, one after another, least significant byte first.
    for (size_t i = 0; i < cases.size(); ++i) written.insert(written.end(), {0xEF, 0xCD, 0xAB});
    EXPECT_EQ(readFileBytes(name), written);

    Bytes largest = encode([](TulmFile& f) {
        f.writeInt1(0xFF);
        f.writeInt3(0xFFFFFF);
        f.writeInt5((int64_t(1) << 40) - 1);
        f.writeInt5(0);
    });
    EXPECT_EQ(largest, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}));
}

TEST_F(TulmFileTest, StringLimits) {
    const std::string lengthError = "OutWriteBufferException: String length " + name;
    // The three lengths surround two limits: writeString takes at most 254 bytes after its length
    // byte, writeRawString at most 255 without one.
    std::string s254(254, 'x'), s255(255, 'y'), s256(256, 'z');
    Bytes bytes = encode([&](TulmFile& f) { f.writeString(s254); }, 300);
    ASSERT_EQ(bytes.size(), 255u);
    EXPECT_EQ(bytes[0], 254);
    EXPECT_EQ(loaded(bytes)->readString(), s254);
    EXPECT_EQ(loaded({0})->readString(), "");

    TulmFile f(name);
    ASSERT_TRUE(f.open("w+b"));
    // There is room for every string here, so the errors come from the length rule and not from a
    // full buffer.
    f.createWriteBuffer(300);
    EXPECT_EQ(messageOf([&] { f.writeString(s255); }), lengthError);
    // The length of 255 checked next also shows that the refused writeString left nothing behind.
    f.writeRawString(s255);
    EXPECT_EQ(f.getWriteBufferLength(), 255u);
    f.createWriteBuffer(300);
    EXPECT_EQ(messageOf([&] { f.writeRawString(s256); }), lengthError);
}

TEST_F(TulmFileTest, OpenResultsAndPositions) {
    TulmFile missing(name);
    // A missing file is reported by the return value, not by an exception, and the attempt must
    // not create it.
    EXPECT_FALSE(missing.open("rb"));
    EXPECT_FALSE(std::filesystem::exists(name));

    testkit::writeFileBytes(name, {1, 2, 3, 4, 5});
    TulmFile existing(name);
    ASSERT_TRUE(existing.open("r+b"));
    EXPECT_EQ(existing.getFileSize(), 5);
    // Opening leaves the position at the end of the file.
    EXPECT_EQ(existing.getPosition(), 5);

    existing.createWriteBuffer(0);
    EXPECT_EQ(existing.writeBufferToFile(0, 0), 5);  // empty buffer: nothing written
    EXPECT_EQ(readFileBytes(name).size(), 5u);

    // Two bytes before the end of five is offset 3, where the value 4 stands.
    existing.setPosition(-2, TulmFile::Origin::End);
    existing.fillReadBuffer(2);
    EXPECT_EQ(existing.readInt1(), 4u);
    // The position follows the filling of the buffer, not the reads from it: fillReadBuffer moved
    // it from 3 to 5, and readInt1 left it there. One back is 4, so the three bytes replace the 5
    // and extend the file to 7.
    existing.setPosition(-1, TulmFile::Origin::Current);
    existing.createWriteBuffer(4);
    existing.writeInt3(0x090807);
    EXPECT_EQ(existing.writeBufferToFile(), 7);
    EXPECT_EQ(existing.getFileSize(), 7);
    // The fill starts where the last write ended, at 7, and returns the new position, 10.
    EXPECT_EQ(existing.writeFill(0xAB, 3), 10);
    EXPECT_EQ(readFileBytes(name), (Bytes{1, 2, 3, 4, 7, 8, 9, 0xAB, 0xAB, 0xAB}));
}

TEST_F(TulmFileTest, WriteBufferSplitOverTwoPlaces) {
    TulmFile f(name);
    ASSERT_TRUE(f.open("w+b"));
    f.writeFill(0, 6);
    f.createWriteBuffer(4);
    // The buffer holds 1, 2, 3, 4. The arguments of writeBufferToFile are a start in the buffer
    // and a length, so (2, 2) puts 3, 4 at offset 4 and (0, 2) puts 1, 2 at offset 0, leaving the
    // zeros between them.
    f.writeInt4(0x04030201);
    f.setPosition(4);
    f.writeBufferToFile(2, 2);  // the tail first, at the end
    // The value is encoded again in a new buffer for the second part.
    f.createWriteBuffer(4);
    f.writeInt4(0x04030201);
    f.setPosition(0);
    f.writeBufferToFile(0, 2);
    EXPECT_EQ(readFileBytes(name), (Bytes{1, 2, 0, 0, 3, 4}));
}

TEST_F(TulmFileTest, ShortReadsAndWrites) {
    testkit::writeFileBytes(name, {1, 2});
    TulmFile f(name);
    ASSERT_TRUE(f.open("rb"));
    f.setPosition(0);
    EXPECT_EQ(messageOf([&] { f.fillReadBuffer(3); }), "EofException: " + name);
    // The file is open for reading only. Filling the write buffer still works, as it only touches
    // memory; the error comes when the bytes go to the file.
    f.createWriteBuffer(1);
    f.writeInt1(1);
    EXPECT_EQ(messageOf([&] { f.writeBufferToFile(); }), "WriteFileException: " + name);
    EXPECT_EQ(messageOf([&] { f.writeFill(0, 2); }), "WriteFileException: " + name);
    // The object stays usable after a failure.
    f.setPosition(0);
    f.fillReadBuffer(2);
    EXPECT_EQ(f.readInt1(), 1u);
}

// While writes are held, the positioned reads and writes are the held ones as
// the stream's are: a read sees the file as the held writes leave it (zero
// bytes in a gap past the file's own end), a write reaches the file only once
// the caller writes what it took; the kept pages follow the writes made then.
TEST_F(TulmFileTest, PositionedAccessGoesThroughHeldWrites) {
    Bytes original(16);
    for (uint8_t i = 0; i < 16; ++i) original[i] = i;
    testkit::writeFileBytes(name, original);
    TulmFile f(name);
    ASSERT_TRUE(f.open("r+b"));
    const uint8_t two[] = {0xAA, 0xBB};
    const uint8_t one[] = {0xCC};
    // Copies the span that readAt returns, so that it can be compared with a vector.
    auto asBytes = [](TulmFile::Bytes span) { return Bytes(span.begin(), span.end()); };

    f.deferWrites();
    f.writeAt(4, {TulmFile::Bytes(two)});
    // The file ends at 16, so this write leaves a gap at 16 and 17.
    f.writeAt(18, {TulmFile::Bytes(one)});
    // The size counts the held writes, 18 + 1 = 19, while the file on disk keeps its 16 bytes.
    EXPECT_EQ(f.getFileSize(), 19);
    EXPECT_EQ(readFileBytes(name), original);
    Bytes seen = original;
    seen[4] = 0xAA;
    seen[5] = 0xBB;
    seen.insert(seen.end(), {0, 0, 0xCC});
    EXPECT_EQ(asBytes(f.readAt(0, 19)), seen);
    Bytes into(3);
    // The other form of readAt fills the caller's memory. The range starts before the held write,
    // so bytes of the file and held bytes are joined in one result.
    f.readAt(3, std::span<uint8_t>(into));
    EXPECT_EQ(into, (Bytes{3, 0xAA, 0xBB}));
    // The buffered stream must see the held writes too: offset 16 lies in the gap and reads as
    // zero.
    f.setPosition(16);
    f.fillReadBuffer(3);
    EXPECT_EQ(f.readInt1(), 0u);
    // Bytes 18 and 19 are asked for, but the file with its held writes ends at 19, so only one of
    // them exists.
    EXPECT_EQ(messageOf([&] { f.readAt(18, 2); }), "EofException: " + name);

    // Taking the writes ends the holding and hands them to the caller without applying them. Hence
    // offset 4 reads as the original 4, 5 again, and the next writeAt goes straight to the file.
    TulmFile::DeferredWrites held = f.takeDeferredWrites();
    // The end of the file itself, not counting the held write beyond it.
    EXPECT_EQ(held.fileEnd, 16);
    EXPECT_EQ(held.bytes, (std::map<int64_t, std::string>{{4, "\xAA\xBB"}, {18, "\xCC"}}));
    EXPECT_EQ(asBytes(f.readAt(4, 2)), (Bytes{4, 5}));
    f.writeAt(4, {TulmFile::Bytes(two)});
    Bytes written = original;
    written[4] = 0xAA;
    written[5] = 0xBB;
    EXPECT_EQ(readFileBytes(name), written);
    // The page kept by the reads above holds the bytes written since.
    f.deferWrites();
    EXPECT_EQ(asBytes(f.readAt(3, 3)), (Bytes{3, 0xAA, 0xBB}));
    f.takeDeferredWrites();
}

// Held writes around a few places in turn (as an update writes an entry, then
// the end of the file): every read sees the bytes a plain array given the
// same writes holds, and the ranges handed over are its runs of written
// bytes, whatever writes extended, overlapped or joined which ranges. First
// the edges one by one (each after writes at 100..109 and 115..119, the
// second the more recent), then sparse random writes.
TEST_F(TulmFileTest, HeldWritesAroundFewPlacesMatchAPlainArray) {
    testkit::writeFileBytes(name, Bytes(64, 0x11));
    TulmFile f(name);
    ASSERT_TRUE(f.open("r+b"));
    uint8_t next = 1;
    // Makes the writes on both the file and a plain array, then compares the bytes read, the
    // ranges handed over and the untouched file. `what` names the case in a failure.
    auto check = [&](const std::vector<std::pair<int, int>>& writes, const std::string& what) {
        f.deferWrites();
        // The array must cover the furthest write: the random ones end at most at 300 + 30 + 8 =
        // 338.
        std::vector<int> model(400, -1);  // -1: not written
        for (const auto& [start, length] : writes) {
            Bytes data(static_cast<size_t>(length));
            // The running value gives neighbouring bytes different contents, so a range put
            // together in the wrong order or at a wrong offset shows up.
            for (int i = 0; i < length; ++i) model[size_t(start + i)] = data[size_t(i)] = next++;
            f.writeAt(start, {TulmFile::Bytes(data)});
        }
        const TulmFile::Bytes seen = f.readAt(0, static_cast<uint32_t>(f.getFileSize()));
        // A written byte has its latest value; an unwritten one is 0x11 inside the 64 bytes of the
        // file and 0 in a gap beyond them.
        for (size_t i = 0; i < seen.size(); ++i)
            ASSERT_EQ(int(seen[i]), model[i] >= 0 ? model[i] : i < 64 ? 0x11 : 0) << what << ", byte " << i;
        // Touching or overlapping writes must come back as one range: 100..109 with a write to
        // 108..114 and the range 115..119 gives the single run 100..119.
        std::map<int64_t, std::string> runs;
        for (size_t i = 0; i < model.size(); ++i) {
            if (model[i] < 0) continue;
            const size_t from = i;
            std::string run;
            while (i < model.size() && model[i] >= 0) run.push_back(char(model[i++]));
            // The loop above stops one past the run. The outer ++i then skips that byte, which is
            // not a written one, so no run is lost.
            runs.emplace(int64_t(from), run);
        }
        // This also ends the holding, so the next call of `check` starts afresh.
        ASSERT_EQ(f.takeDeferredWrites().bytes, runs) << what;
        EXPECT_EQ(readFileBytes(name), Bytes(64, 0x11)) << what;
    };
    // Pairs are start and length. The order counts: the second range is the more recent one when
    // the edge write arrives.
    const std::vector<std::pair<int, int>> two = {{100, 10}, {115, 5}};
    const struct {
        std::pair<int, int> write;
        const char* what;
    } edges[] = {
        {{102, 3}, "inside the older range"},      {{110, 2}, "just after the older range"},
        {{108, 7}, "up to the newer range"},       {{108, 9}, "into the newer range"},
        {{105, 20}, "over the newer range"},       {{120, 3}, "just after the newer range"},
        {{112, 1}, "between the two"},             {{98, 2}, "just before the older range"},
        {{90, 40}, "over both"},                   {{119, 30}, "from the newer range's last byte"},
    };
    for (const auto& edge : edges) {
        std::vector<std::pair<int, int>> writes = two;
        writes.push_back(edge.write);
        check(writes, edge.what);
        // The write at 200 makes another range the latest. Then 109 goes back to the older range's
        // last byte, and 124 lands near or inside what the edge write left.
        writes.push_back({200, 2});  // then elsewhere and back
        writes.push_back({109, 1});
        writes.push_back({124, 2});
        check(writes, std::string(edge.what) + ", then back");
    }
    std::mt19937 random(20261217);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::pair<int, int>> writes;
        // Writes start within 30 bytes of a place. Around 60 they cross the end of the file at 64;
        // 150 and 160 are close enough for their ranges to meet; 300 stays apart.
        const int places[] = {60, 150, 160, 300};
        for (int w = 0; w < 24; ++w)
            writes.push_back({places[random() % 4] + int(random() % 61) - 30, 1 + int(random() % 8)});
        check(writes, "random round " + std::to_string(round));
    }
}

// Two processes that both found the file missing each write a new file under
// a name of their own; only the first to rename it into place becomes the
// file's writer, and the other's file never replaces it.
TEST_F(TulmFileTest, OfTwoCreatorsOfOneFileTheSecondToPublishIsRefused) {
    {
        // Both objects find the file missing before either publishes, which is the overlap of two
        // creators replayed in a fixed order.
        TulmFile late(name), early(name);
        ASSERT_EQ(late.openForWriting(), TulmFile::WriterOpening::Missing);
        ASSERT_TRUE(late.createTemporary());
        ASSERT_EQ(early.openForWriting(), TulmFile::WriterOpening::Missing);
        ASSERT_TRUE(early.createTemporary());
        // The temporary files have other names, so nothing is visible under the real name until
        // publish().
        EXPECT_FALSE(std::filesystem::exists(name));
        early.createWriteBuffer(3);
        early.writeInt3(0x030201);
        early.writeBufferToFile();
        early.publish();
        late.createWriteBuffer(1);
        late.writeInt1(9);
        late.writeBufferToFile();
        EXPECT_EQ(messageOf([&] { late.publish(); }), "WriterLockException: file open for writing elsewhere: " + name);
        // The refused publish left the first creator's bytes in place.
        EXPECT_EQ(readFileBytes(name), (Bytes{1, 2, 3}));
        // The file in place is held by its creator's lock.
        EXPECT_EQ(runInChild([&] {
                      TulmFile other(name);
                      _exit(messageOf([&] { other.openForWriting(); }) ==
                                    "WriterLockException: file open for writing elsewhere: " + name
                                ? 0
                                : 1);
                  }),
                  0);
    }
    // The refused creator's temporary file went with it.
    std::vector<std::string> names;
    // Runs after both objects have ended, so it sees what they leave behind: a single file under
    // the real name.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(name).parent_path()))
        names.push_back(entry.path().string());
    EXPECT_EQ(names, std::vector<std::string>{name});
}

// ---------------------------------------------------------------- SIGINT

TEST(ProtectedUpdateTest, InterruptOutsideAnUpdateExitsAtOnce) {
    TempDir dir;
    int status = runInChild([&] {
        TulmFile f(dir.path("x"));
        raise(SIGINT);
        _exit(0);  // not reached
    });
    // 2 is an ordinary exit status. A process killed by SIGINT would come back from runInChild as
    // 128 + 2 = 130.
    EXPECT_EQ(status, 2);
}

TEST(ProtectedUpdateTest, InterruptDuringAnUpdateIsHeldUntilItsEnd) {
    TempDir dir;
    std::string marker = dir.path("marker");
    int status = runInChild([&] {
        TulmFile f(marker);
        f.open("w+b");
        TulmFile::beginProtectedUpdate();
        // raise() returns only after the signal handler has run, so the interrupt is already
        // recorded when the write below starts.
        raise(SIGINT);
        f.writeFill('x', 1);  // the update goes on after the interrupt
        // The held interrupt takes effect here and ends the child with 2. A lost interrupt would
        // let it go on to status 0.
        TulmFile::endProtectedUpdate();
        _exit(0);  // not reached
    });
    EXPECT_EQ(status, 2);
    // Shows that the update went on and that its byte reached the file before the process ended.
    EXPECT_EQ(readFileBytes(marker), Bytes{'x'});
}

// Another thread's whole update, begun and ended inside this thread's, must
// not lift the protection of this thread's update.
TEST(ProtectedUpdateTest, AnotherThreadsUpdateEndingLeavesThisOneProtected) {
    TempDir dir;
    std::string marker = dir.path("marker");
    int status = runInChild([&] {
        TulmFile f(marker);
        f.open("w+b");
        TulmFile::beginProtectedUpdate();
        // The temporary guard begins and ends in the other thread, and join() makes sure it is
        // over before the interrupt. If that end lifted the protection for the whole process,
        // raise() would exit before the write and the marker would stay empty.
        std::thread([] { TulmFile::ProtectedUpdate other; }).join();
        raise(SIGINT);
        f.writeFill('x', 1);
        TulmFile::endProtectedUpdate();
        _exit(0);  // not reached
    });
    EXPECT_EQ(status, 2);
    EXPECT_EQ(readFileBytes(marker), Bytes{'x'});
}

// The interrupt is held until the last of two overlapping updates ends,
// whichever thread ends last.
TEST(ProtectedUpdateTest, InterruptWaitsForTheLastOfOverlappingUpdates) {
    TempDir dir;
    std::string marker = dir.path("marker");
    int status = runInChild([&] {
        TulmFile f(marker);
        f.open("w+b");
        TulmFile::beginProtectedUpdate();
        // The interrupt arrives while both updates run, and this thread's guard ends first.
        // Exiting at that point would leave the marker without its byte.
        std::thread other([&] {
            TulmFile::ProtectedUpdate update;
            raise(SIGINT);
        });
        other.join();  // the other update ended with the interrupt held
        f.writeFill('y', 1);
        TulmFile::endProtectedUpdate();
        _exit(0);  // not reached
    });
    EXPECT_EQ(status, 2);
    EXPECT_EQ(readFileBytes(marker), Bytes{'y'});
}

TEST(ProtectedUpdateTest, GuardEndsTheUpdateOnEarlyReturnAndOnThrow) {
    TempDir dir;
    // Early return: the protection ends, so a later interrupt exits at once.
    int early = runInChild([&] {
        TulmFile f(dir.path("x"));
        auto update = [](bool stop) {
            // Its destructor ends the update on every way out of the lambda. Were the update still
            // open, the raise() below would only be held and the child would end with 0.
            TulmFile::ProtectedUpdate guard;
            if (stop) return;
        };
        update(true);
        raise(SIGINT);
        _exit(0);
    });
    EXPECT_EQ(early, 2);
    // A throw with no interrupt pending clears the flag; the process goes on.
    int thrown = runInChild([&] {
        TulmFile f(dir.path("x"));
        try {
            TulmFile::ProtectedUpdate guard;
            throw EofException("x");
        } catch (const FileException&) {
        }
        // Status 2 here shows two things: the guard's end did not exit without a pending
        // interrupt, and it did lift the protection.
        raise(SIGINT);
        _exit(0);
    });
    EXPECT_EQ(thrown, 2);
    // A throw with an interrupt pending ends the process like a normal end.
    int pending = runInChild([&] {
        TulmFile f(dir.path("x"));
        try {
            TulmFile::ProtectedUpdate guard;
            raise(SIGINT);
            // Unwinding destroys the guard before the catch block is entered, so the pending
            // interrupt ends the process there.
            throw EofException("x");
        } catch (const FileException&) {
            _exit(7);  // not reached: the guard's end exits first
        }
    });
    EXPECT_EQ(pending, 2);
}

// The notice the program set is written to stderr just before the process
// ends, whether the interrupt ends it at once or at the end of an update; a
// notice longer than the limit is cut.
TEST(ProtectedUpdateTest, InterruptWritesTheNoticeBeforeEnding) {
    TempDir dir;
    const std::string errors = dir.path("stderr");
    // Returns what a child wrote to stderr when interrupted with this notice set. Redirection and
    // notice belong to the child alone, so neither the test's own stderr nor the next call is
    // affected.
    const auto endedWith = [&](const std::string& notice, bool inUpdate) {
        const int status = runInChild([&] {
            // "wb" empties the file, so each call reads only its own child's output.
            std::FILE* redirected = std::freopen(errors.c_str(), "wb", stderr);
            // A status of its own, so a failed redirection is not taken for a missing interrupt.
            if (redirected == nullptr) _exit(9);
            TulmFile f(dir.path("x"));
            TulmFile::setInterruptNotice(notice);
            if (inUpdate) TulmFile::beginProtectedUpdate();
            raise(SIGINT);
            if (inUpdate) TulmFile::endProtectedUpdate();
            _exit(0);  // not reached
        });
        EXPECT_EQ(status, 2);
        const Bytes written = readFileBytes(errors);
        return std::string(written.begin(), written.end());
    };
    // The notice must arrive byte for byte, including the terminal sequence that returns to the
    // start of the line and clears it.
    EXPECT_EQ(endedWith("\r\x1b[Ktulm: interrupted\n", false), "\r\x1b[Ktulm: interrupted\n");
    EXPECT_EQ(endedWith("held\n", true), "held\n");
    EXPECT_EQ(endedWith("", false), "");
    // The 300 letters must exceed MAX_INTERRUPT_NOTICE for this to test the cut; raising the limit
    // that far would call for a longer notice here.
    EXPECT_EQ(endedWith(std::string(300, 'n'), false), std::string(TulmFile::MAX_INTERRUPT_NOTICE, 'n'));
}

}  // namespace
