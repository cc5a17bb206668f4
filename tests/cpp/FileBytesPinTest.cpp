// Pins the exact bytes of every file kind after a fixed sequence of
// operations: a lexicon index with its retro lexicon, an in-memory lexicon's
// file, a term index and a local index, each written, read, rewritten (in
// place, moved, erased, re-added into freed areas), extended by new blocks and
// reopened. The SHA-256 of each file was taken once from the code as first
// committed; any change to a byte of any format fails here.
//
// The lexicon files end with the wall-clock time of their last addition; those
// last 4 bytes are checked to be a current time and then zeroed before
// hashing. Nothing else in them depends on the clock.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "documents/TulmLocalIndex.h"
#include "documents/TulmTermIndex.h"
#include "lexicon/TulmLexicon.h"
#include "lexicon/TulmLexiconIndex.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::readFileBytes;
using quorvel::tulmex::testkit::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;
using Id = TulmPadFile::Identification;

// ---------------------------------------------------------------- SHA-256

class Sha256 {
public:
    static std::string hex(const Bytes& data) {
        Sha256 s;
        Bytes message(data);
        const uint64_t bits = uint64_t(data.size()) * 8;
        message.push_back(0x80);
        while (message.size() % 64 != 56) message.push_back(0);
        for (int i = 7; i >= 0; --i) message.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        for (size_t at = 0; at < message.size(); at += 64) s.block(&message[at]);
        std::string out;
        char digits[9];
        for (uint32_t word : s.h) {
            std::snprintf(digits, sizeof digits, "%08x", word);
            out += digits;
        }
        return out;
    }

private:
    static uint32_t rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

    void block(const uint8_t* p) {
        static constexpr std::array<uint32_t, 64> k = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        const uint32_t add[8] = {a, b, c, d, e, f, g, hh};
        for (int i = 0; i < 8; ++i) h[i] += add[i];
    }

    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

TEST(FileBytesPin, Sha256KnownAnswers) {
    EXPECT_EQ(Sha256::hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256::hex({'a', 'b', 'c'}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Bytes twoBlocks(119, 'x');
    EXPECT_EQ(Sha256::hex(twoBlocks).size(), 64u);
    EXPECT_NE(Sha256::hex(twoBlocks), Sha256::hex(Bytes(118, 'x')));
}

// ---------------------------------------------------------------- data

// A fixed pseudo-random source: raw mt19937 outputs reduced by modulo, which
// (unlike the standard distributions) are the same on every library.
class Source {
public:
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(engine() % n); }
    std::string word() {
        std::string w;
        const uint32_t length = 1 + below(9);
        for (uint32_t i = 0; i < length; ++i) w += static_cast<char>('a' + below(26));
        return w;
    }

private:
    std::mt19937 engine{20240611};
};

// Checks that the file ends with a time stamp of today, then zeroes it.
Bytes withoutTrailingTime(Bytes bytes) {
    EXPECT_GE(bytes.size(), 4u);
    if (bytes.size() < 4) return bytes;
    const size_t at = bytes.size() - 4;
    const uint32_t stamp = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_LE(stamp, now);
    EXPECT_GE(stamp, now - 86400);
    for (size_t i = at; i < bytes.size(); ++i) bytes[i] = 0;
    return bytes;
}

struct Pinned {
    size_t size;
    std::string sha256;
};

void expectPinned(const Bytes& bytes, const Pinned& pinned, const char* what) {
    EXPECT_EQ(bytes.size(), pinned.size) << what;
    EXPECT_EQ(Sha256::hex(bytes), pinned.sha256) << what;
}

// ---------------------------------------------------------------- sequences

// Simple words and compounds of 2 to 4 words, with repeats, read back between
// additions; a second writer with another block size goes on, so that grown
// definitions move into the areas that others left.
void lexiconIndexSequence(const std::string& base) {
    Source source;
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 120; ++i) vocabulary.push_back(source.word());
    for (int round = 0; round < 2; ++round) {
        TulmLexiconIndex index(base, true, true, round == 0 ? 61 : 7, round == 0 ? 16 : 5);
        for (int i = 0; i < 260; ++i) {
            std::vector<std::string> components;
            const uint32_t n = source.below(5) == 0 ? 2 + source.below(3) : 1;
            for (uint32_t c = 0; c < n; ++c) components.push_back(vocabulary[source.below(120)]);
            const uint32_t ident = index.addWord(components);
            ASSERT_EQ(index.getWordId(components), ident);
            std::vector<std::string> back;
            ASSERT_TRUE(index.getComponents(ident, back));
            ASSERT_EQ(back, components);
            EXPECT_EQ(index.getWordId({source.word(), "zz"}), 0u);
        }
    }
}

void lexiconSequence(const std::string& name) {
    Source source;
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 80; ++i) vocabulary.push_back(source.word());
    for (int round = 0; round < 2; ++round) {
        TulmLexicon lexicon(name, true);
        for (int i = 0; i < 150; ++i) {
            std::vector<std::string> components;
            const uint32_t n = 1 + source.below(3);
            for (uint32_t c = 0; c < n; ++c) components.push_back(vocabulary[source.below(80)]);
            const uint32_t ident = lexicon.addWord(components);
            ASSERT_EQ(lexicon.getId(components), ident);
        }
    }
    TulmLexicon reader(name, false);
    EXPECT_TRUE(reader.integrityAndCounts().is_ok);
}

std::vector<TulmTermIndex::TermCG> postings(Source& source, uint32_t groups, uint32_t documents) {
    std::vector<TulmTermIndex::TermCG> def;
    for (uint32_t g = 0; g < groups; ++g) {
        TulmTermIndex::TermCG group(static_cast<uint8_t>(1 + g), source.below(1000));
        uint32_t ident = 0;
        for (uint32_t d = 0; d < documents; ++d) {
            ident += 1 + source.below(d % 7 == 6 ? 300 : 4);
            group.documents.emplace_back(ident, 1 + source.below(20));
        }
        def.push_back(std::move(group));
    }
    return def;
}

// Terms written, grown (moved), shrunk (in place), erased and written again
// into freed areas, beyond the first block, read back in between; then a
// reopened writer with another block size.
void termIndexSequence(const std::string& base) {
    Source source;
    for (int round = 0; round < 2; ++round) {
        const Id id(100 + round, 7000 + round);
        TulmTermIndex index(base, true, Id(), 3, round == 0 ? 8 : 3);
        for (int step = 0; step < 120; ++step) {
            const uint32_t ident = source.below(round == 0 ? 14 : 19);
            const uint32_t kind = source.below(6);
            std::vector<TulmTermIndex::TermCG> def;
            if (kind != 0) def = postings(source, 1 + source.below(3), kind == 5 ? 40 + source.below(60) : source.below(9));
            index.setTermDef(ident, def, id, {ident, uint32_t(step), 9});
            std::vector<TulmTermIndex::TermCG> back;
            ASSERT_EQ(index.getTermDef(ident, back), !def.empty());
            ASSERT_EQ(back, def);
        }
    }
}

std::vector<TulmLocalIndex::Term> document(Source& source, uint32_t terms) {
    std::vector<TulmLocalIndex::Term> def;
    for (uint32_t t = 0; t < terms; ++t) {
        TulmLocalIndex::Term term(1 + source.below(5000), static_cast<uint8_t>(source.below(4)));
        const uint32_t places = source.below(4);
        for (uint32_t p = 0; p < places; ++p) term.localisation.emplace_back(source.below(400), 1 + source.below(12));
        def.push_back(std::move(term));
    }
    return def;
}

// Documents stored, rewritten larger and smaller, erased, stored again, read
// back in between; then a reopened writer (which scans every document) goes
// on with another block size.
void localIndexSequence(const std::string& base) {
    Source source;
    for (int round = 0; round < 2; ++round) {
        const Id id(300 + round, 9000 + round);
        TulmLocalIndex index(base, true, Id(), round == 0 ? 8 : 5);
        for (int step = 0; step < 120; ++step) {
            const uint32_t ident = 1000 + source.below(round == 0 ? 15 : 25) * 37;
            const uint32_t kind = source.below(6);
            const std::vector<TulmLocalIndex::Term> def =
                kind == 0 ? std::vector<TulmLocalIndex::Term>() : document(source, kind == 5 ? 60 : source.below(12));
            index.setLocalDef(ident, def, id);
            std::vector<TulmLocalIndex::Term> back;
            ASSERT_EQ(index.getLocalIndex(ident, back), !def.empty());
            ASSERT_EQ(back, def);
            uint32_t count = 0;
            ASSERT_EQ(index.getLocalLength(ident, count), !def.empty());
        }
    }
    TulmLocalIndex reader(base, false, Id(), 0);
    EXPECT_GT(reader.getDocCount(), 0u);
}

// ---------------------------------------------------------------- pins

TEST(FileBytesPin, LexiconIndexAndRetrolexicon) {
    TempDir dir;
    const std::string base = dir.path("lexicon");
    lexiconIndexSequence(base);
    expectPinned(withoutTrailingTime(readFileBytes(base + ".tulmlexiconindex")),
                 {4155, "9adad7ebb33056a471ad15082ff3c8e44552bae698bef070a6557c3bc9cefa96"}, "lexicon index");
    expectPinned(withoutTrailingTime(readFileBytes(base + ".tulmretrolexicon")),
                 {3790, "e845d454954bc56cd771fee5c5e1098469dc401f402c85179803f0b51d4cb7e8"}, "retro lexicon");
}

TEST(FileBytesPin, InMemoryLexiconFile) {
    TempDir dir;
    const std::string name = dir.path("words.lex");
    lexiconSequence(name);
    expectPinned(withoutTrailingTime(readFileBytes(name)),
                 {3641, "6d8afdfd27dcade2247b96153520e4621d5150e182c56dcec1112388c262d9cd"}, "lexicon file");
}

TEST(FileBytesPin, TermIndex) {
    TempDir dir;
    const std::string base = dir.path("terms");
    termIndexSequence(base);
    expectPinned(readFileBytes(base + ".tulmtermindex"),
                 {5844, "1392b83c0a0e75c8216c5af58675c6ae3a43b1bc2d0800e8853fd1dcf7957b95"}, "term index");
}

TEST(FileBytesPin, LocalIndex) {
    TempDir dir;
    const std::string base = dir.path("docs");
    localIndexSequence(base);
    expectPinned(readFileBytes(base + ".tulmlocalindex"),
                 {7266, "8f4085400e0e5fe5c8fffb747c3c0900ffd24029f6f5803502417f3b2a64c657"}, "local index");
}

}  // namespace
