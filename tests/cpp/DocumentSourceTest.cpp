// Documents read in parts: the number of parts from the size alone, parts
// that put the whole text back together with the right character offsets,
// and the checks of a document read in chunks (a sequence across a chunk's
// end, a bad byte far into the file, a NUL byte).
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "pipeline/DocumentSource.h"
#include "pipeline/Tokeniser.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::TempDir;
using quorvel::tulmex::testkit::writeFileBytes;

namespace {

using Status = DocumentSource::Status;

void writeText(const std::string& path, const std::string& text) {
    writeFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// "€" (3 bytes) lines, so that sequences cross the 1 MiB chunk ends.
std::string euros(size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += text.size() % 97 == 0 ? "\n" : "\xE2\x82\xAC";
    return text;
}

}  // namespace

TEST(DocumentSourceTest, PartCountComesFromTheSize) {
    for (const auto& [size, parts] : std::vector<std::pair<uint64_t, uint32_t>>{
             {0, 1}, {1, 1}, {100, 1}, {101, 2}, {200, 2}, {201, 3}}) {
        EXPECT_EQ(DocumentSource::partCount(size, 100), parts) << size;
    }
}

TEST(DocumentSourceTest, PartsPutTheTextBackTogether) {
    TempDir dir;
    const std::string text = euros(3 * DocumentSource::READ_CHUNK + 5000);
    writeText(dir.path("doc"), text);
    const uint32_t partBytes = 700000;
    DocumentSource source = DocumentSource::file(dir.path("doc"), partBytes);
    uint64_t hash = 0;
    std::string error;
    ASSERT_EQ(source.check(hash, error), Status::TEXT);
    EXPECT_NE(hash, 0u);
    std::string whole, part;
    uint64_t base = 0, parts = 0;
    while (source.nextPart(part, base)) {
        EXPECT_EQ(base, Tokeniser::characterCount(whole));
        EXPECT_TRUE(Tokeniser::isValidUtf8(part));
        EXPECT_TRUE(part.empty() || part.back() == '\n' || parts + 1 == source.partCount());
        whole += part;
        ++parts;
    }
    EXPECT_EQ(parts, DocumentSource::partCount(text.size(), partBytes));
    EXPECT_EQ(whole, text);
    // The same bytes as a text give the same hash.
    DocumentSource same = DocumentSource::text(text, partBytes);
    uint64_t again = 0;
    EXPECT_EQ(same.check(again, error), Status::TEXT);
    EXPECT_EQ(again, hash);
}

TEST(DocumentSourceTest, ChecksOfADocumentReadInChunks) {
    TempDir dir;
    std::string bad = euros(2 * DocumentSource::READ_CHUNK + 10);
    bad[bad.size() - 3] = '\xFF';
    std::string nul = euros(3 * DocumentSource::READ_CHUNK);
    nul[100] = '\0';
    std::string lateNul = euros(3 * DocumentSource::READ_CHUNK);
    lateNul[lateNul.find('\n', DocumentSource::BINARY_PROBE)] = '\0';  // valid UTF-8, past the probe
    std::string cutShort = euros(DocumentSource::READ_CHUNK + 10);
    cutShort.resize(cutShort.size() - 1);
    while ((static_cast<unsigned char>(cutShort.back()) & 0xC0) == 0x80) cutShort.pop_back();  // ends on a lead byte
    for (const auto& [text, status] : std::vector<std::pair<std::string, Status>>{
             {bad, Status::NOT_UTF8}, {nul, Status::BINARY}, {lateNul, Status::TEXT}, {cutShort, Status::NOT_UTF8}}) {
        writeText(dir.path("doc"), text);
        for (uint32_t partBytes : {1u << 20, 8u << 20}) {  // read in chunks, read whole
            DocumentSource source = DocumentSource::file(dir.path("doc"), partBytes);
            uint64_t hash;
            std::string error;
            EXPECT_EQ(source.check(hash, error), status) << text.size() << " " << partBytes;
            // The same without the hash.
            DocumentSource again = DocumentSource::file(dir.path("doc"), partBytes);
            EXPECT_EQ(again.check(error), status) << text.size() << " " << partBytes;
        }
    }
    uint64_t hash;
    std::string error;
    DocumentSource missing = DocumentSource::file(dir.path("missing"), 100);
    EXPECT_EQ(missing.check(hash, error), Status::UNREADABLE);
    EXPECT_NE(error.find("No such file"), std::string::npos);
}
