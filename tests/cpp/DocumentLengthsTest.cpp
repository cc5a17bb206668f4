// The document lengths file: its bytes in both formats, round trips, the
// choice of format, and files that are refused (with the file left as it
// was).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "TestSupport.h"
#include "pipeline/DocumentLengths.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::messageOf;
using quorvel::tulmex::testkit::readFileBytes;
using quorvel::tulmex::testkit::TempDir;
using quorvel::tulmex::testkit::writeFileBytes;

// Format 1 is a 34-byte header and one four-byte slot per identifier from 0 to the highest, with
// 0xFFFFFFFF where there is no document. A length of 0 is a real document: 1 and 3 make the count
// 2, and the slot of 3 holds 0.
TEST(DocumentLengthsTest, BytesAndRoundTrip) {
    TempDir dir;
    DocumentLengths lengths;
    lengths.setLength(1, 10);
    lengths.setLength(3, 0);
    lengths.setLength(2, 5);
    // Removal takes the 5 words back out of the total, which returns to 10, and frees the
    // identifier without closing the gap: slot 2 is still written, as empty.
    lengths.setLength(2, std::nullopt);
    lengths.setLength(7, std::nullopt);  // never there: nothing to remove
    // Occurrences are a total of their own, not derived from the lengths, so they have to be added
    // separately and must come back from the header.
    lengths.addOccurrences(14);
    lengths.identification = {300, 0x01020304};
    lengths.write(dir.path("x.doclengths"));
    const std::vector<uint8_t> expected = {
        0x4C, 1,                          // flag, format
        44, 1, 0, 0, 4, 3, 2, 1,          // identification
        2, 0, 0, 0,                       // documents
        10, 0, 0, 0, 0, 0, 0, 0,          // words
        14, 0, 0, 0, 0, 0, 0, 0,          // occurrences
        4, 0, 0, 0,                       // identifiers 0 .. 3
        0xFF, 0xFF, 0xFF, 0xFF, 10, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(readFileBytes(dir.path("x.doclengths")), expected);
    // Once write has returned, no temporary file may be left beside the result.
    EXPECT_FALSE(std::filesystem::exists(dir.path("x.doclengths.tmp")));

    const DocumentLengths back = DocumentLengths::read(dir.path("x.doclengths"));
    EXPECT_EQ(back.length(1), 10u);
    EXPECT_EQ(back.length(2), std::nullopt);
    EXPECT_EQ(back.length(3), 0u);
    // Identifier 99 lies past the last slot, and asking for it must give no length rather than
    // read outside the table.
    EXPECT_EQ(back.length(99), std::nullopt);
    EXPECT_EQ(back.documentCount(), 2u);
    EXPECT_EQ(back.totalWords(), 10u);
    EXPECT_EQ(back.totalOccurrences(), 14u);
    // The document of length 0 counts in the mean: 10 words over 2 documents.
    EXPECT_DOUBLE_EQ(back.averageLength(), 5.0);
    EXPECT_EQ(back.identification, (TulmPadFile::Identification{300, 0x01020304}));
}

TEST(DocumentLengthsTest, DamagedFilesAreRefused) {
    TempDir dir;
    DocumentLengths lengths;
    lengths.setLength(1, 10);
    lengths.write(dir.path("good"));
    const auto good = readFileBytes(dir.path("good"));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Changes one byte of a fresh copy. Offset 0 is the flag, 1 the format, 10 the low byte of the
    // document count and 14 that of the word total; the sound file says 1 document and 10 words,
    // so 2 and 11 contradict its slots.
    auto with = [&](size_t at, uint8_t value) {
        auto bytes = good;
        bytes[at] = value;
        return bytes;
    };
    std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
    const std::vector<Case> cases = {
        {"not a document lengths file", with(0, 0x4D)},
        {"unknown format", with(1, 3)},
        {"size does not match", shorter},
        {"totals do not match", with(10, 2)},
        {"totals do not match", with(14, 11)},
        {"file too short", {0x4C, 1, 0}},
    };
    for (const Case& c : cases) {
        writeFileBytes(dir.path("bad"), c.bytes);
        // Only a part of the message is compared, so the text may carry more, such as the path,
        // without breaking the test.
        EXPECT_NE(messageOf([&] { DocumentLengths::read(dir.path("bad")); }).find(c.what), std::string::npos) << c.what;
        // A refused read must leave the file on disk byte for byte as it was.
        EXPECT_EQ(readFileBytes(dir.path("bad")), c.bytes);
    }
    EXPECT_NE(messageOf([&] { DocumentLengths::read(dir.path("missing")); }).find("cannot open"), std::string::npos);
}

namespace {

// The lengths as a plain ordered map, to compare with.
using Expected = std::map<uint32_t, uint32_t>;

// Besides the expected lengths, this probes the identifier after each one, to catch a length that
// has turned up in a gap. The probe stops short of NO_DOCUMENT, so after 4294967294 nothing is
// asked. The identifiers are gathered from an ordered map, so documentIdents has to return them
// ascending.
void expectSame(const DocumentLengths& lengths, const Expected& expected, const std::string& where) {
    std::vector<uint32_t> idents;
    uint64_t words = 0;
    for (const auto& [ident, length] : expected) {
        idents.push_back(ident);
        words += length;
        EXPECT_EQ(lengths.length(ident), length) << where << " ident " << ident;
        if (ident + 1 < DocumentLengths::NO_DOCUMENT && !expected.contains(ident + 1)) {
            EXPECT_EQ(lengths.length(ident + 1), std::nullopt) << where << " ident " << ident + 1;
        }
    }
    EXPECT_EQ(lengths.documentIdents(), idents) << where;
    EXPECT_EQ(lengths.documentCount(), expected.size()) << where;
    EXPECT_EQ(lengths.totalWords(), words) << where;
}

// Lowest byte first, as the file stores its numbers; each cast keeps the low eight bits, so 300
// gives 44, 1, 0, 0.
std::vector<uint8_t> le4(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

}  // namespace

// Format 2 keeps the same 34-byte header, but its last field counts pairs instead of slots, and
// eight bytes per document follow. The lengths are set out of order and must be written ascending;
// the removed 6 leaves no pair and no words, so the total is 3 + 10 + 0 = 13.
TEST(DocumentLengthsTest, SparseBytesAndRoundTrip) {
    TempDir dir;
    DocumentLengths lengths;
    lengths.setLength(4294967294u, 3);
    lengths.setLength(5, 10);
    lengths.setLength(6, 2);
    lengths.setLength(6, std::nullopt);
    lengths.setLength(2, 0);
    lengths.addOccurrences(15);
    lengths.identification = {300, 0x01020304};
    // The highest identifier plus one. 4294967294 is the largest that can be used: its count still
    // fits in 32 bits, and the next value is the mark for no document.
    EXPECT_EQ(lengths.identCount(), 4294967295u);
    lengths.write(dir.path("x.doclengths"));
    const std::vector<uint8_t> expected = {
        0x4C, 2,                          // flag, format
        44, 1, 0, 0, 4, 3, 2, 1,          // identification
        3, 0, 0, 0,                       // documents
        13, 0, 0, 0, 0, 0, 0, 0,          // words
        15, 0, 0, 0, 0, 0, 0, 0,          // occurrences
        3, 0, 0, 0,                       // pairs
        2, 0, 0, 0, 0, 0, 0, 0,           // (identifier, length) ascending
        5, 0, 0, 0, 10, 0, 0, 0,
        0xFE, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0};
    EXPECT_EQ(readFileBytes(dir.path("x.doclengths")), expected);

    const DocumentLengths back = DocumentLengths::read(dir.path("x.doclengths"));
    expectSame(back, {{2, 0}, {5, 10}, {4294967294u, 3}}, "read back");
    EXPECT_EQ(back.length(6), std::nullopt);
    EXPECT_EQ(back.length(4294967293u), std::nullopt);
    EXPECT_EQ(back.totalOccurrences(), 15u);
    EXPECT_EQ(back.identification, (TulmPadFile::Identification{300, 0x01020304}));
}

// Format 1 while it is not larger than format 2 (n <= 2m), format 2 beyond;
// either reads back the same lengths.
TEST(DocumentLengthsTest, TheSmallerFormatIsWrittenAndReadsBack) {
    TempDir dir;
    auto range = [](uint32_t first, uint32_t last) {
        Expected out;
        for (uint32_t ident = first; ident <= last; ++ident) out[ident] = ident % 13;
        return out;
    };
    // Removing 2, 5, 8 up to 5000 takes 1667 identifiers away and leaves 3333, the highest being
    // 4999. That makes 5000 slots against a bound of 6666, so format 1 still holds.
    Expected dense = range(1, 5000);
    for (uint32_t ident = 2; ident <= 5000; ident += 3) dense.erase(ident);  // a third of them gone
    Expected withOneLarge = range(1, 300);
    withOneLarge[4000000000u] = 7;
    Expected hashes;
    // The fixed seed gives the same identifiers on every run. The remainder by 0xFFFFFFFF keeps
    // them at 4294967294 or below, and the loop goes on until 2000 different ones are there, as a
    // repeated one only overwrites.
    std::mt19937 random(7);
    while (hashes.size() < 2000) hashes[static_cast<uint32_t>(random() % 0xFFFFFFFFu)] = random() % 500;
    struct Case {
        const char* what;
        Expected lengths;
        uint8_t format;
    };
    // The second and third cases sit on either side of the bound. Identifiers 1 and 3 need 4
    // slots, 16 bytes, the same as 2 pairs, and the tie goes to format 1; 1 and 4 need 5 slots, 20
    // bytes against 16, so format 2 is taken.
    const std::vector<Case> cases = {
        {"none", {}, 1},
        {"0 .. 3, half used", {{1, 4}, {3, 5}}, 1},
        {"0 .. 4, fewer than half used", {{1, 4}, {4, 5}}, 2},
        {"handed out in order, some removed", dense, 1},
        {"in order, then one large identifier", withOneLarge, 2},
        {"hashes", hashes, 2},
        {"the largest identifier alone", {{4294967294u, 1}}, 2},
    };
    for (const Case& c : cases) {
        // Set from the highest down, so that most of them are kept above the
        // vector at first and written from there.
        DocumentLengths lengths;
        for (auto at = c.lengths.rbegin(); at != c.lengths.rend(); ++at) lengths.setLength(at->first, at->second);
        EXPECT_EQ(lengths.format(), c.format) << c.what;
        lengths.write(dir.path("x"));
        const auto bytes = readFileBytes(dir.path("x"));
        // Has to stop the test here, since the format byte at index 1 is read next.
        ASSERT_GE(bytes.size(), 2u) << c.what;
        EXPECT_EQ(bytes[1], c.format) << c.what;
        // Widened to 64 bits before the multiplication, because four times a large identifier
        // count would not fit in 32.
        const uint64_t body = c.format == 1 ? 4 * uint64_t(lengths.identCount()) : 8 * c.lengths.size();
        EXPECT_EQ(bytes.size(), DocumentLengths::HEADER_SIZE + body) << c.what;
        expectSame(DocumentLengths::read(dir.path("x")), c.lengths, c.what);
    }
}

// A file the writer made in format 1 is written again byte for byte, holes
// at its end included; one an older writer made for sparse identifiers
// reads, and is written back in format 2.
TEST(DocumentLengthsTest, Format1FilesWriteBackAsTheyWere) {
    TempDir dir;
    DocumentLengths lengths;
    for (uint32_t ident = 1; ident <= 100; ++ident) lengths.setLength(ident, ident);
    // Taking the last two away does not shorten the table: slots 0 to 100 stay, the final two
    // empty, hence the 101 slots in the size below.
    lengths.setLength(100, std::nullopt);
    lengths.setLength(99, std::nullopt);
    lengths.write(dir.path("dense"));
    const auto dense = readFileBytes(dir.path("dense"));
    EXPECT_EQ(dense.size(), DocumentLengths::HEADER_SIZE + 4u * 101);
    // Reading must keep the slot count from the header. If it were worked out again from the
    // highest document left, 98, the second file would be two slots shorter.
    DocumentLengths::read(dir.path("dense")).write(dir.path("again"));
    EXPECT_EQ(readFileBytes(dir.path("again")), dense);

    // The flag, format 1 and eight zero bytes of identification; the other header fields are
    // appended one by one, each eight-byte total as its low half and then its high half.
    std::vector<uint8_t> old = {0x4C, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    auto append = [&old](const std::vector<uint8_t>& bytes) { old.insert(old.end(), bytes.begin(), bytes.end()); };
    // Two documents in 200000 slots are far beyond n <= 2m, so this table is one that write would
    // not produce now, yet read has to accept it.
    const uint32_t n = 200000;
    append(le4(2));                        // documents
    append(le4(12)), append(le4(0));       // words
    append(le4(0)), append(le4(0));        // occurrences
    append(le4(n));
    for (uint32_t ident = 0; ident < n; ++ident)
        append(le4(ident == 3 ? 5 : ident == n - 1 ? 7 : DocumentLengths::NO_DOCUMENT));
    writeFileBytes(dir.path("old"), old);
    const DocumentLengths read = DocumentLengths::read(dir.path("old"));
    expectSame(read, {{3, 5}, {n - 1, 7}}, "old sparse file");
    EXPECT_EQ(read.format(), DocumentLengths::SPARSE_FORMAT);
    read.write(dir.path("rewritten"));
    // Two pairs of eight bytes replace the 800000 bytes of slots.
    EXPECT_EQ(readFileBytes(dir.path("rewritten")).size(), DocumentLengths::HEADER_SIZE + 16u);
}

// Lengths kept in the vector, in the map above it, or moved between them by
// a write and a read: every one stays where it can be found, through any
// order of additions and removals.
TEST(DocumentLengthsTest, AnyOrderOfChangesKeepsEveryLength) {
    TempDir dir;
    DocumentLengths lengths;
    Expected expected;
    // Applies each change to the object and to the plain map alike, so that the map gives the
    // right answer whatever the order of the calls.
    auto set = [&](uint32_t ident, std::optional<uint32_t> length) {
        lengths.setLength(ident, length);
        if (length) expected[ident] = *length;
        else expected.erase(ident);
    };
    std::mt19937 random(11);
    set(3000, 1);                        // in the map: the vector stops below it
    set(4294967294u, 2);
    // Fills the identifiers upwards through 3000, which already has a length: the new value, 3000
    // % 17 = 8, must replace the 1 and not stand beside it.
    for (uint32_t ident = 1; ident <= 4000; ++ident) set(ident, ident % 17);
    set(3000, std::nullopt);
    set(3000, 5);
    // About a third of the identifiers come from the whole range and the rest from below 6000,
    // where they often meet one already set. Overwriting, removing, and removing what is not there
    // all occur this way.
    for (int i = 0; i < 3000; ++i) {
        const uint32_t ident = random() % 3 == 0 ? static_cast<uint32_t>(random() % 0xFFFFFFFFu) : random() % 6000;
        set(ident, random() % 4 == 0 ? std::nullopt : std::optional<uint32_t>(random() % 100));
    }
    expectSame(lengths, expected, "in memory");
    // Writing and reading back may place the lengths differently in memory, so the same comparison
    // is made once more on the result.
    lengths.write(dir.path("x"));
    expectSame(DocumentLengths::read(dir.path("x")), expected, "read back");
}

TEST(DocumentLengthsTest, DamagedSparseFilesAreRefused) {
    TempDir dir;
    DocumentLengths lengths;
    lengths.setLength(10, 4);
    lengths.setLength(20, 6);
    lengths.setLength(4000000000u, 1);
    lengths.write(dir.path("good"));
    const auto good = readFileBytes(dir.path("good"));
    // The offsets used below are those of format 2; with any other format the changes would hit
    // other fields.
    ASSERT_EQ(good[1], DocumentLengths::SPARSE_FORMAT);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Each change is an offset and a number that overwrites four bytes there. Offset 10 holds the
    // documents, 14 the low half of the words, 30 the pair count; pair i has its identifier at 34
    // + 8i and its length four bytes further on.
    auto with = [&](std::vector<std::pair<size_t, uint32_t>> changes) {
        auto bytes = good;
        for (const auto& [at, value] : changes) {
            const auto four = le4(value);
            std::copy(four.begin(), four.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return bytes;
    };
    // One more pair of zeros at the end, with the pair count still 3: bytes beyond the announced
    // pairs are refused, not ignored.
    auto longer = good;
    longer.insert(longer.end(), {0, 0, 0, 0, 0, 0, 0, 0});
    const std::vector<uint8_t> shorter(good.begin(), good.end() - 4);
    // The pairs start at 34: (10, 4) (20, 6) (4000000000, 1).
    const std::vector<Case> cases = {
        {"unknown format", [&] { auto bytes = good; bytes[1] = 3; return bytes; }()},
        {"identifiers not ascending", with({{42, 5}})},            // 10, 5, ...
        {"identifiers not ascending", with({{42, 10}})},           // 10, 10, ...
        {"identifiers not ascending", with({{34, 4000000001u}})},  // the first above the last
        {"identifier out of range", with({{50, 0xFFFFFFFF}})},
        {"a document without a length", with({{46, 0xFFFFFFFF}})},
        {"counts do not match", with({{30, 2}})},                  // pairs 2, documents 3
        {"counts do not match", with({{10, 4}})},                  // pairs 3, documents 4
        {"size does not match", longer},
        {"size does not match", shorter},
        {"size does not match", with({{10, 4}, {30, 4}})},                // 4 pairs announced, 3 there
        {"totals do not match", with({{14, 12}})},
    };
    // The message also fixes the order of the checks. With 2 pairs announced the size is wrong as
    // well, but the disagreement with the 3 documents has to be reported first; only when both
    // counts say 4 does the size, 66 bytes expected against 58, come to light. The word total 12
    // is refused because the lengths add up to 4 + 6 + 1 = 11.
    for (const Case& c : cases) {
        writeFileBytes(dir.path("bad"), c.bytes);
        EXPECT_NE(messageOf([&] { DocumentLengths::read(dir.path("bad")); }).find(c.what), std::string::npos) << c.what;
        EXPECT_EQ(readFileBytes(dir.path("bad")), c.bytes);
    }
}

// The header alone: what a reader reads to know whether the file belongs.
TEST(DocumentLengthsTest, IdentificationOfTheHeaderAlone) {
    TempDir dir;
    DocumentLengths dense;
    // Seven slots for six documents stay in format 1, whereas the single document 4000000 below
    // goes to format 2, so the header is read in both formats.
    for (uint32_t i = 1; i <= 6; ++i) dense.setLength(i, i);
    dense.identification = {12, 34};
    dense.write(dir.path("dense.doclengths"));
    DocumentLengths sparse;
    sparse.setLength(4000000, 3);
    sparse.identification = {56, 78};
    sparse.write(dir.path("sparse.doclengths"));
    ASSERT_EQ(sparse.format(), 2);
    std::vector<uint8_t> bytes = readFileBytes(dir.path("dense.doclengths"));
    // The header is still whole here. That the answer is nevertheless empty means the file's size
    // is checked against what the header announces.
    bytes.pop_back();
    writeFileBytes(dir.path("cut.doclengths"), bytes);
    bytes = readFileBytes(dir.path("dense.doclengths"));
    // Flips the lowest bit of the flag, 0x4C to 0x4D, and leaves the rest sound.
    bytes[0] ^= 1;
    writeFileBytes(dir.path("foreign.doclengths"), bytes);
    // Ten bytes that start with the right flag but end well before the 34 bytes of a header.
    writeFileBytes(dir.path("short.doclengths"), std::vector<uint8_t>(10, 0x4C));
    const std::vector<std::pair<std::string, std::optional<DocumentLengths::Identification>>> cases = {
        {"dense", DocumentLengths::Identification{12, 34}},
        {"sparse", DocumentLengths::Identification{56, 78}},
        {"cut", std::nullopt},
        {"foreign", std::nullopt},
        {"short", std::nullopt},
        {"missing", std::nullopt},
    };
    // Unlike read, which throws for damaged or missing files, identificationOf answers each of
    // them with an empty value.
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(DocumentLengths::identificationOf(dir.path(name + ".doclengths")), expected) << name;
}
