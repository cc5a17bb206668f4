// The in-memory lexicon and its append-only file: identifiers, exact file
// bytes, readers following a writer, damaged files, failed additions and the
// consistency check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "TestSupport.h"
#include "core/FileException.h"
#include "lexicon/TulmLexicon.h"
#include "lexicon/TulmLexiconFile.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::patchFileBytes;
using quorvel::tulmex::testkit::readFileBytes;
using quorvel::tulmex::testkit::runInChild;
using quorvel::tulmex::testkit::TempDir;
using quorvel::tulmex::testkit::writeFileBytes;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<std::string>;

namespace {

uint32_t now() { return static_cast<uint32_t>(std::time(nullptr)); }

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
Bytes le3(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)}; }
Bytes le4(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes simpleRecord(uint32_t id, const std::string& word) {
    Bytes out{13};
    append(out, le3(id));
    out.push_back(uint8_t(word.size()));
    out.insert(out.end(), word.begin(), word.end());
    return out;
}

Bytes compoundRecord(uint32_t id, uint32_t prefix, uint32_t word) {
    Bytes out{29};
    append(out, le3(id));
    append(out, le3(prefix));
    append(out, le3(word));
    return out;
}

Bytes trailer(uint32_t count, uint32_t time) {
    Bytes out{53};
    append(out, le3(count));
    append(out, le4(time));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) append(out, part);
    return out;
}

// What a failing call left: its what() text and what it wrote on stderr.
struct Failure {
    std::string what;
    std::string stderrText;
};

Failure failureOf(const std::function<void()>& call) {
    ::testing::internal::CaptureStderr();
    Failure failure{"(no exception)", ""};
    try {
        call();
    } catch (const TulmLexiconException& e) {
        failure.what = e.what();
    } catch (const FileException& e) {
        failure.what = std::string("(other class) ") + e.what();
    }
    failure.stderrText = ::testing::internal::GetCapturedStderr();
    return failure;
}

// The diagnostic line of a replaced error: detail, a space, what().
std::string diagnostic(const std::string& detail, const std::string& nameLiteral) {
    return "EXCEPTION :" + detail + " " + nameLiteral + ": " + detail + "\n";
}

class InMemoryLexiconTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string name = dir.path("words.lex");
    std::string lexiconError = "Tulm Lexicon error: " + name;
};

// ---------------------------------------------------------------- hashes

// The hash of a simple word takes every byte, and a million numbered words
// (which a hash of the first bytes, or of bytes shifted into few bits,
// gathers on a few tens of thousands of values) get a million values.
TEST(InMemoryLexiconHashTest, SimpleWordHash) {
    TulmLexicon::hashSimpleWord hash;
    const std::string base(25, 'k');
    EXPECT_NE(hash(base + "x"), hash(base + "y"));
    EXPECT_NE(hash(std::string(300, 'k') + "x"), hash(std::string(300, 'k') + "y"));
    EXPECT_NE(hash(std::string("a\0b", 3)), hash(std::string("a\0c", 3)));
    std::vector<size_t> values;
    for (uint32_t i = 0; i < 1000000; ++i) values.push_back(hash("word" + std::to_string(i)));
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::unique(values.begin(), values.end()) - values.begin(), 1000000);
}

TEST(InMemoryLexiconHashTest, CompoundWordHash) {
    TulmLexicon::hashCompoundWord hash;
    EXPECT_NE(hash({1, 2}), hash({2, 1}));
    EXPECT_NE(hash({0, 0x10000}), hash({0, 0}));  // no bit of either identifier is dropped
    std::vector<size_t> values;
    for (uint32_t prefix = 1; prefix <= 1000; ++prefix)
        for (uint32_t word = 1; word <= 1000; ++word) values.push_back(hash({prefix << 16, word << 16}));
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::unique(values.begin(), values.end()) - values.begin(), 1000000);
}

// ---------------------------------------------------------------- the file

TEST_F(InMemoryLexiconTest, NewFileIsItsFirstTrailer) {
    uint32_t before = now();
    TulmLexicon lexicon(name, true);
    uint32_t after = now();
    Bytes bytes = readFileBytes(name);
    ASSERT_EQ(bytes.size(), 8u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{53, 0, 0, 0}));
    auto [count, time] = lexicon.getIdentification();
    EXPECT_EQ(count, 0u);
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.end()), le4(time));
}

TEST_F(InMemoryLexiconTest, AdditionsAppendRecordsAndOneTrailer) {
    TulmLexicon lexicon(name, true);
    uint32_t before = now();
    EXPECT_EQ(lexicon.addWord({"a"}), 1u);
    EXPECT_EQ(lexicon.addWord({"a", "b"}), 3u);
    uint32_t after = now();

    auto [count, time] = lexicon.getIdentification();
    EXPECT_EQ(count, 3u);
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    Bytes expected = concat({simpleRecord(1, "a"), simpleRecord(2, "b"), compoundRecord(3, 1, 2), trailer(3, time)});
    EXPECT_EQ(expected, (Bytes{13, 1, 0, 0, 1, 'a', 13, 2, 0, 0, 1, 'b', 29, 3, 0, 0, 1, 0, 0, 2, 0, 0,
                               53, 3, 0, 0, uint8_t(time), uint8_t(time >> 8), uint8_t(time >> 16),
                               uint8_t(time >> 24)}));
    EXPECT_EQ(readFileBytes(name), expected);

    EXPECT_EQ(lexicon.getId({"a"}), 1u);
    EXPECT_EQ(lexicon.getId({"b"}), 2u);
    EXPECT_EQ(lexicon.getId({"a", "b"}), 3u);
    EXPECT_EQ(lexicon.getId({"b", "a"}), 0u);
    EXPECT_EQ(lexicon.getId({"a", "c"}), 0u);
    EXPECT_EQ(lexicon.getId({}), 0u);
    EXPECT_EQ(lexicon.addWord({}), 0u);
}

TEST_F(InMemoryLexiconTest, KnownSequencesWriteNothing) {
    TulmLexicon lexicon(name, true);
    lexicon.addWord({"a", "b", "c"});
    Bytes bytes = readFileBytes(name);
    auto identification = lexicon.getIdentification();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new addition would get a new time
    EXPECT_EQ(lexicon.addWord({"a", "b", "c"}), 5u);
    EXPECT_EQ(lexicon.addWord({"a", "b"}), 3u);
    EXPECT_EQ(lexicon.addWord({"c"}), 4u);
    EXPECT_EQ(lexicon.addWord({}), 0u);
    EXPECT_EQ(readFileBytes(name), bytes);
    EXPECT_EQ(lexicon.getIdentification(), identification);
}

TEST_F(InMemoryLexiconTest, ReopenedLexiconsAgreeWithTheWriter) {
    std::vector<Words> lists = {{"a"}, {"a", "b"}, {"b", "a"}, {"a", "b", "c"}, {"été", "\xff"}, {""}, {"", ""}};
    std::vector<uint32_t> ids;
    std::pair<uint32_t, uint32_t> identification;
    {
        TulmLexicon writer(name, true);
        for (const auto& list : lists) ids.push_back(writer.addWord(list));
        identification = writer.getIdentification();
    }
    for (bool isWriter : {false, true}) {
        TulmLexicon lexicon(name, isWriter);
        EXPECT_EQ(lexicon.getIdentification(), identification);
        for (size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(lexicon.getId(lists[i]), ids[i]);
    }
    TulmLexicon writer(name, true);
    EXPECT_EQ(writer.addWord({"new"}), identification.first + 1);
}

// ---------------------------------------------------------------- errors

TEST_F(InMemoryLexiconTest, AddWordOnAReaderFails) {
    { TulmLexicon writer(name, true); writer.addWord({"a"}); }
    Bytes bytes = readFileBytes(name);
    TulmLexicon reader(name, false);
    for (const Words& list : {Words{}, Words{"a"}, Words{"z"}}) {
        Failure failure = failureOf([&] { reader.addWord(list); });
        EXPECT_EQ(failure.what, lexiconError);
        EXPECT_EQ(failure.stderrText, diagnostic("lexicon is not writable", "BadUseException"));
    }
    EXPECT_EQ(readFileBytes(name), bytes);
}

TEST_F(InMemoryLexiconTest, FilesThatCannotBeOpened) {
    struct Case {
        const char* label;
        std::function<void()> prepare;  // leaves `name` as the case needs it
        bool isWriter;
        std::string stderrText;
    };
    std::string missingDir = dir.path("no/such/dir.lex");
    std::vector<Case> cases = {
        {"missing file, reader", [] {}, false, diagnostic(name, "OpenFileException")},
        {"empty file, reader", [&] { writeFileBytes(name, {}); }, false, diagnostic(name, "EofException")},
        {"empty file, writer", [&] { writeFileBytes(name, {}); }, true, diagnostic(name, "EofException")},
        {"foreign first byte, reader", [&] { writeFileBytes(name, {'X', 'Y'}); }, false,
         diagnostic("RW " + name, "InvalidFileException")},
        {"foreign first byte, writer", [&] { writeFileBytes(name, {'X', 'Y'}); }, true,
         diagnostic("RW " + name, "InvalidFileException")},
        {"foreign byte after a record", [&] { writeFileBytes(name, concat({simpleRecord(1, "a"), {0}})); }, false,
         diagnostic("RW " + name, "InvalidFileException")},
        {"short trailer", [&] { writeFileBytes(name, {53, 0, 0, 0}); }, true, diagnostic(name, "EofException")},
        {"record cut short", [&] { writeFileBytes(name, {13, 1, 0, 0, 5, 'a'}); }, false,
         diagnostic(name, "EofException")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(name);
        c.prepare();
        bool existed = std::filesystem::exists(name);
        Bytes before = existed ? readFileBytes(name) : Bytes{};
        Failure failure = failureOf([&] { TulmLexicon lexicon(name, c.isWriter); });
        EXPECT_EQ(failure.what, lexiconError);
        EXPECT_EQ(failure.stderrText, c.stderrText);
        EXPECT_EQ(std::filesystem::exists(name), existed);
        if (existed) {
            EXPECT_EQ(readFileBytes(name), before);
        }
    }
    Failure failure = failureOf([&] { TulmLexicon lexicon(missingDir, true); });
    EXPECT_EQ(failure.what, "Tulm Lexicon error: " + missingDir);
    EXPECT_EQ(failure.stderrText, diagnostic(missingDir, "OpenFileException"));
}

// A word too long for its length byte fails after the earlier components of
// the same call were added; those stay, the failed one leaves no trace, and
// the next identifier is the one the file would give.
TEST_F(InMemoryLexiconTest, FailedRecordLeavesNoEntry) {
    std::string longWord(255, 'w');
    TulmLexicon writer(name, true);
    EXPECT_EQ(writer.addWord({"a"}), 1u);
    Failure failure = failureOf([&] { writer.addWord({"c", "d", longWord}); });
    EXPECT_EQ(failure.what, lexiconError);
    EXPECT_EQ(failure.stderrText, diagnostic("String length " + name, "OutWriteBufferException"));
    EXPECT_EQ(writer.getIdentification().first, 4u);
    EXPECT_EQ(writer.getId({"c", "d"}), 4u);
    EXPECT_EQ(writer.getId({longWord}), 0u);

    // The same failure for a word part after a known prefix, then a compound
    // whose word was known: both go on from the right identifier.
    failureOf([&] { writer.addWord({"a", longWord}); });
    EXPECT_EQ(writer.addWord({"e"}), 5u);
    EXPECT_EQ(writer.addWord({"e", "a"}), 6u);
    EXPECT_EQ(writer.addWord({std::string(254, 'w')}), 7u);

    TulmLexicon reader(name, false);
    EXPECT_EQ(reader.getIdentification(), writer.getIdentification());
    for (const Words& list : {Words{"a"}, Words{"c", "d"}, Words{"e"}, Words{"e", "a"}, Words{std::string(254, 'w')}})
        EXPECT_EQ(reader.getId(list), writer.getId(list));
    TulmLexicon::LexiconChar check = reader.integrityAndCounts();
    EXPECT_TRUE(check.is_ok);
    EXPECT_EQ(check.sw_nb + check.cw_nb, check.words_nb);
    EXPECT_EQ(check.words_nb, 7u);
}

// The writer's write fails part-way (file size limit): the entry is taken
// back, the file ends with the last good trailer again, and the next addition
// reuses the identifier. Run in a child: the limit is process-wide.
TEST_F(InMemoryLexiconTest, FailedWriteRestoresTheTrailer) {
    { TulmLexicon writer(name, true); writer.addWord({"a"}); }
    Bytes good = readFileBytes(name);
    int status = runInChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        TulmLexicon writer(name, true);
        auto identification = writer.getIdentification();
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        rlimit tight = limit;
        tight.rlim_cur = good.size() + 4;  // room for part of the next record only
        setrlimit(RLIMIT_FSIZE, &tight);
        // stderr goes to a pipe: a capture file would be cut by the limit too.
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) _exit(9);
        int savedStderr = dup(2);
        dup2(pipeEnds[1], 2);
        bool failed = false;
        try {
            writer.addWord({"bbbb"});
        } catch (const TulmLexiconException& e) {
            failed = e.what() == "Tulm Lexicon error: " + name;
        }
        dup2(savedStderr, 2);
        close(pipeEnds[1]);
        char text[512] = {};
        ssize_t got = read(pipeEnds[0], text, sizeof text - 1);
        setrlimit(RLIMIT_FSIZE, &limit);
        if (!failed) _exit(10);
        if (got < 0 || std::string(text) != diagnostic(name, "WriteFileException")) _exit(11);
        if (writer.getIdentification() != identification || writer.getId({"bbbb"}) != 0) _exit(12);
        Bytes after = readFileBytes(name);
        if (after.size() < good.size() || !std::equal(good.begin(), good.end(), after.begin())) _exit(13);
        if (writer.addWord({"c"}) != 2) _exit(14);
        TulmLexicon reader(name, false);
        if (reader.getId({"c"}) != 2 || reader.getId({"bbbb"}) != 0 || reader.getId({"a"}) != 1) _exit(15);
        if (reader.getIdentification() != writer.getIdentification()) _exit(16);
    });
    EXPECT_EQ(status, 0);
}

// A file whose count already is the largest 3-byte value refuses any new
// entry before writing or counting it; known entries are still found.
TEST_F(InMemoryLexiconTest, CountLimitRefusesAdditions) {
    const uint32_t last = TulmLexiconFile::MAX_IDENTIFIER;
    writeFileBytes(name, trailer(last - 1, 1000));
    TulmLexicon writer(name, true);
    EXPECT_EQ(writer.addWord({"x"}), last);
    Bytes bytes = readFileBytes(name);
    auto identification = writer.getIdentification();
    std::string inner = "TulmLexicon::addWord lexicon is full " + name;
    for (const Words& list : {Words{"y"}, Words{"x", "x"}}) {
        Failure failure = failureOf([&] { writer.addWord(list); });
        EXPECT_EQ(failure.what, lexiconError);
        EXPECT_EQ(failure.stderrText, diagnostic(inner, "Tulm Lexicon error"));
    }
    EXPECT_EQ(readFileBytes(name), bytes);
    EXPECT_EQ(writer.getIdentification(), identification);
    EXPECT_EQ(writer.addWord({"x"}), last);
    EXPECT_EQ(writer.getId({"y"}), 0u);
    TulmLexicon reader(name, false);
    EXPECT_EQ(reader.getId({"x"}), last);
    EXPECT_EQ(reader.getIdentification().first, last);
}

// ---------------------------------------------------------------- readers

// A reader positioned on the trailer scans up to it; the writer then
// overwrites that trailer with its next record before the reader reads the
// trailer again. The reader reports it, stays on that record, and its next
// scan reads the record and the new trailer.
TEST_F(InMemoryLexiconTest, OverwrittenTrailerIsReportedAndRetried) {
    uint32_t time = 1234567;
    Bytes first = concat({simpleRecord(1, "a"), trailer(1, time)});
    writeFileBytes(name, first);
    TulmLexiconFile file(name, false);
    TulmLexiconFile::Record record;
    TulmLexiconFile::Identification identification;
    file.startScan();
    ASSERT_TRUE(file.readRecord(record));
    ASSERT_FALSE(file.readRecord(record));  // the trailer byte
    file.readIdentification(identification);
    EXPECT_EQ(identification, TulmLexiconFile::Identification(1, time));

    file.startScan();
    ASSERT_FALSE(file.readRecord(record));  // on the trailer again, nothing new
    // The writer's next append lands now, over the trailer just seen.
    Bytes appended = concat({simpleRecord(2, "bb"), trailer(2, time + 1)});
    patchFileBytes(name, 6, appended);
    ::testing::internal::CaptureStderr();
    std::string what = "(no exception)";
    try {
        file.readIdentification(identification);
    } catch (const InvalidFileException& e) {
        what = e.what();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "TulmLexicon::updateFromFile error reading lexicon identification. Got 1 and 1234567\n");
    EXPECT_EQ(what, "InvalidFileException: " + name);
    EXPECT_EQ(identification, TulmLexiconFile::Identification(1, time));

    file.startScan();
    ASSERT_TRUE(file.readRecord(record));
    EXPECT_EQ(record.type, TulmLexiconFile::FLAG_SIMPLE_WORD);
    EXPECT_EQ(record.identifier, 2u);
    EXPECT_EQ(record.word, "bb");
    ASSERT_FALSE(file.readRecord(record));
    file.readIdentification(identification);
    EXPECT_EQ(identification, TulmLexiconFile::Identification(2, time + 1));
}

// The same race seen by the lexicon: the append is only half on disk when the
// reader refreshes. The refresh fails at the end of the file and the next
// one, once the append is complete, starts again from that record.
TEST_F(InMemoryLexiconTest, HalfWrittenAppendIsRetriedFromItsRecord) {
    TulmLexicon writer(name, true);
    writer.addWord({"a"});
    TulmLexicon reader(name, false);
    Bytes complete = concat({simpleRecord(1, "a"), compoundRecord(2, 1, 1), trailer(2, 77)});
    patchFileBytes(name, 6, Bytes(complete.begin() + 6, complete.begin() + 13));  // 7 of its 10 bytes
    EXPECT_THROW(reader.updateFromFile(), EofException);
    EXPECT_EQ(reader.getIdentification().first, 1u);
    writeFileBytes(name, complete);
    reader.updateFromFile();
    EXPECT_EQ(reader.getIdentification(), std::make_pair(2u, 77u));
    EXPECT_EQ(reader.getId({"a", "a"}), 2u);
    EXPECT_TRUE(reader.integrityAndCounts().is_ok);
}

// One slow test: a reader looks at the file again only after its ten-second
// interval; a failed refresh is reported and retried by the next lookup.
TEST_F(InMemoryLexiconTest, ReaderFollowsTheWriterAfterItsInterval) {
    TulmLexicon writer(name, true);
    writer.addWord({"a"});
    TulmLexicon reader(name, false);
    EXPECT_EQ(writer.addWord({"a", "b"}), 3u);
    EXPECT_EQ(reader.getId({"a", "b"}), 0u);  // not re-read yet
    EXPECT_EQ(reader.getIdentification().first, 1u);

    // The start of the writer's next append ("xyzuvw", identifier 4) is on
    // disk, not yet its word.
    int64_t trailerAt = int64_t(readFileBytes(name).size()) - 8;
    patchFileBytes(name, trailerAt, Bytes{13, 4, 0, 0, 6});
    std::this_thread::sleep_for(std::chrono::seconds(TulmLexicon::REFRESH_INTERVAL + 1));
    Failure failure = failureOf([&] { reader.getId({"a"}); });
    EXPECT_EQ(failure.what, lexiconError);
    EXPECT_EQ(failure.stderrText, diagnostic(name, "EofException"));

    EXPECT_EQ(writer.addWord({"xyzuvw"}), 4u);  // the writer completes its append
    EXPECT_EQ(reader.getId({"a", "b"}), 3u);
    EXPECT_EQ(reader.getId({"xyzuvw"}), 4u);
    EXPECT_EQ(reader.getIdentification(), writer.getIdentification());
}

// ---------------------------------------------------------------- check and dump

TEST_F(InMemoryLexiconTest, IntegrityOfAConsistentLexicon) {
    TulmLexicon writer(name, true);
    TulmLexicon::LexiconChar empty = writer.integrityAndCounts();
    EXPECT_TRUE(empty.is_ok);
    EXPECT_EQ(empty.words_nb, 0u);
    for (const Words& list : {Words{"a", "b", "c"}, Words{"b", "a"}, Words{"c", "c", "c"}, Words{"d"}})
        writer.addWord(list);
    TulmLexicon::LexiconChar check = writer.integrityAndCounts();
    EXPECT_TRUE(check.is_ok);
    EXPECT_EQ(check.sw_nb, 4u);
    EXPECT_EQ(check.cw_nb, 5u);
    EXPECT_EQ(check.words_nb, 9u);
    EXPECT_EQ(check.identification, writer.getIdentification().second);
    TulmLexicon reader(name, false);
    EXPECT_TRUE(reader.integrityAndCounts().is_ok);
}

// Files crafted so that a compound no longer leads back to itself.
TEST_F(InMemoryLexiconTest, IntegrityOfCraftedFiles) {
    struct Case {
        const char* label;
        Bytes records;
        uint32_t count;
        bool isOk;
    };
    Bytes ab = concat({simpleRecord(1, "a"), simpleRecord(2, "b")});
    std::vector<Case> cases = {
        {"consistent", concat({ab, compoundRecord(3, 1, 2), compoundRecord(4, 3, 2)}), 4, true},
        {"word a renumbered after its compound", concat({ab, compoundRecord(3, 1, 2), simpleRecord(4, "a")}), 4, false},
        {"pair (1, 2) given again, a compound built on the first",
         concat({ab, compoundRecord(3, 1, 2), compoundRecord(4, 3, 2), compoundRecord(5, 1, 2)}), 5, false},
        {"word part unknown", concat({ab, compoundRecord(3, 1, 9)}), 3, false},
        {"prefix unknown", concat({ab, compoundRecord(3, 9, 2)}), 3, false},
        {"prefixes in a cycle", concat({ab, compoundRecord(3, 4, 2), compoundRecord(4, 3, 2)}), 4, false},
        {"compound pointing at itself", concat({ab, compoundRecord(3, 3, 2)}), 3, false},
        {"word part is a compound", concat({ab, compoundRecord(3, 1, 2), compoundRecord(4, 1, 3)}), 4, false},
        {"too large to check", {}, TulmLexicon::INTEGRITY_CHECK_LIMIT + 1, false},
        {"largest checked count", {}, TulmLexicon::INTEGRITY_CHECK_LIMIT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        writeFileBytes(name, concat({c.records, trailer(c.count, 42)}));
        TulmLexicon reader(name, false);
        TulmLexicon::LexiconChar check = reader.integrityAndCounts();
        EXPECT_EQ(check.is_ok, c.isOk);
        EXPECT_EQ(check.words_nb, c.count);
        EXPECT_EQ(check.identification, 42u);
    }
    // A pair given twice with nothing built on the first: every compound
    // still leads back to itself; the counts show the lost identifier.
    writeFileBytes(name, concat({ab, compoundRecord(3, 1, 2), compoundRecord(4, 1, 2), trailer(4, 42)}));
    TulmLexicon reader(name, false);
    TulmLexicon::LexiconChar check = reader.integrityAndCounts();
    EXPECT_EQ(check.sw_nb + check.cw_nb, 3u);
    EXPECT_EQ(check.words_nb, 4u);
    EXPECT_EQ(reader.getId({"a", "b"}), 4u);
}

TEST_F(InMemoryLexiconTest, DumpLines) {
    TulmLexicon writer(name, true);
    EXPECT_EQ(writer.dump(), "\n\n");
    writer.addWord({"a"});
    writer.addWord({"a", "b"});
    std::string text = writer.dump();
    EXPECT_TRUE(text == "a:1, b:2\n(1, 2):3\n" || text == "b:2, a:1\n(1, 2):3\n") << text;
    writer.addWord({"a", "b", "a"});
    text = writer.dump();
    std::string compounds = text.substr(text.find('\n') + 1);
    EXPECT_TRUE(compounds == "(1, 2):3, (3, 1):4\n" || compounds == "(3, 1):4, (1, 2):3\n") << text;
}

}  // namespace
