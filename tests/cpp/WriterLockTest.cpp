// One writer per file, and writers that never damage a file by opening or
// creating it: every kind of writer, refused beside a writer of another
// process, taking its file over from an earlier object of its own process,
// refused on a file it cannot open for writing, and creating a file that is
// complete whenever it is found under its name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "IndexTestSupport.h"
#include "TestSupport.h"
#include "documents/TulmLocalIndex.h"
#include "documents/TulmTermIndex.h"
#include "lexicon/TulmLexicon.h"
#include "lexicon/TulmLexiconIndex.h"
#include "lexicon/TulmRetrolexicon.h"

using namespace quorvel::tulmex;
using namespace quorvel::tulmex::testkit;

namespace {

// One kind of writer: the file it locks, how to open it, one update.
struct WriterKind {
    const char* name;
    std::function<std::string(const std::string& base)> file;
    std::function<std::shared_ptr<void>(const std::string& base, bool writer)> open;
    // Update number n (1, 2, ...) through an object that `open` returned.
    std::function<void(void* object, uint32_t n)> write;
    // The error of a writer that cannot open its existing file.
    std::function<std::string(const std::string& file)> openError;
};

// Failure messages name the kind rather than dump its bytes.
void PrintTo(const WriterKind& kind, std::ostream* out) { *out << kind.name; }

std::string padOpenError(const std::string& file) { return "OpenFileException: TulmPadFile::TulmPadFile open error " + file; }

template <class T>
T& as(void* object) {
    return *static_cast<T*>(object);
}

const std::vector<WriterKind>& writerKinds() {
    using Id = TulmPadFile::Identification;
    static const std::vector<WriterKind> kinds = {
        {"definition index", [](const std::string& b) { return b + ".idx"; },
         [](const std::string& b, bool w) { return std::make_shared<TestIndex>(b + ".idx", w, Id(), 0, 0, 16); },
         [](void* o, uint32_t n) { as<TestIndex>(o).put(n, {1, 2, static_cast<uint8_t>(n)}); }, padOpenError},
        {"lexicon index", [](const std::string& b) { return TulmLexiconIndex::fileNameOf(b); },
         [](const std::string& b, bool w) { return std::make_shared<TulmLexiconIndex>(b, w, true, 16, 8); },
         [](void* o, uint32_t n) { as<TulmLexiconIndex>(o).addWord({"w" + std::to_string(n), "x"}); }, padOpenError},
        {"retro lexicon", [](const std::string& b) { return TulmRetrolexicon::fileNameOf(b); },
         [](const std::string& b, bool w) { return std::make_shared<TulmRetrolexicon>(b, w, Id(), 8); },
         [](void* o, uint32_t n) {
             as<TulmRetrolexicon>(o).addRetroWords({{n, "w" + std::to_string(n)}}, Id(n, 1));
         },
         padOpenError},
        {"term index", [](const std::string& b) { return b + TulmTermIndex::EXTENSION; },
         [](const std::string& b, bool w) { return std::make_shared<TulmTermIndex>(b, w, Id(), 1, 8); },
         [](void* o, uint32_t n) {
             TulmTermIndex::TermCG group(1, n);
             group.documents.emplace_back(n, 1);
             as<TulmTermIndex>(o).setTermDef(n, {group}, Id(), {n});
         },
         padOpenError},
        {"local index", [](const std::string& b) { return b + TulmLocalIndex::EXTENSION; },
         [](const std::string& b, bool w) { return std::make_shared<TulmLocalIndex>(b, w, Id(), 8); },
         [](void* o, uint32_t n) {
             TulmLocalIndex::Term term(n, 1);
             term.localisation.emplace_back(n, 3);
             as<TulmLocalIndex>(o).setLocalDef(n, {term}, Id());
         },
         padOpenError},
        {"lexicon file", [](const std::string& b) { return b + ".tulmlexicon"; },
         [](const std::string& b, bool w) { return std::make_shared<TulmLexicon>(b + ".tulmlexicon", w); },
         [](void* o, uint32_t n) { as<TulmLexicon>(o).addWord({"w" + std::to_string(n), "x"}); },
         [](const std::string& file) { return "Tulm Lexicon error: " + file; }},
    };
    return kinds;
}

const std::string ELSEWHERE = "WriterLockException: file open for writing elsewhere: ";
const std::string REPLACED = "WriterLockException: writer replaced by a newer writer of the same file: ";

// Every file of a folder with its bytes (a folder as "<folder>").
std::map<std::string, Bytes> snapshot(const std::string& folder) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        files[name] = entry.is_directory() ? Bytes{'<', '>'} : readFileBytes(entry.path().string());
    }
    return files;
}

// In a child: 0 when `fn` fails with `expected`, 1 otherwise (the message on
// standard error).
int expectMessage(const std::string& expected, const std::function<void()>& fn) {
    const std::string got = messageOf(fn);
    if (got == expected) return 0;
    std::fprintf(stderr, "expected: %s\n     got: %s\n", expected.c_str(), got.c_str());
    return 1;
}

class WriterLockTest : public ::testing::TestWithParam<WriterKind> {
protected:
    TempDir dir;
    std::string base = dir.path("set");
    const WriterKind& kind = GetParam();
    std::string file = kind.file(base);
};

// ---------------------------------------------------------------- two processes

TEST_P(WriterLockTest, AWriterInAnotherProcessIsRefusedAtOnceAndReadersAreNot) {
    auto writer = kind.open(base, true);  // creates the file
    kind.write(writer.get(), 1);
    const auto before = snapshot(dir.path(""));
    EXPECT_EQ(runInChild([&] {
                  if (expectMessage(ELSEWHERE + file, [&] { kind.open(base, true); }) != 0) _exit(1);
                  if (messageOf([&] { kind.open(base, false); }) != "(no exception)") _exit(2);
              }),
              0);
    EXPECT_EQ(snapshot(dir.path("")), before);

    // Once the writer is gone, a writer elsewhere may open and write.
    writer.reset();
    EXPECT_EQ(runInChild([&] { kind.write(kind.open(base, true).get(), 2); }), 0);
    EXPECT_NE(snapshot(dir.path("")), before);
}

TEST_P(WriterLockTest, AKilledWritersLockGoesWithItsProcess) {
    kind.open(base, true);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        auto writer = kind.open(base, true);
        kind.write(writer.get(), 1);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        for (;;) pause();
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(messageOf([&] { kind.open(base, true); }), ELSEWHERE + file);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    close(ready[0]);
    close(ready[1]);

    auto writer = kind.open(base, true);
    kind.write(writer.get(), 2);
}

// A child made by fork() gets copies of its parent's writer objects: they
// must not write, and the parent's lock still keeps other writers out.
TEST_P(WriterLockTest, AForkedChildCannotWriteThroughItsCopyOfAWriter) {
    auto writer = kind.open(base, true);
    kind.write(writer.get(), 1);
    const auto before = snapshot(dir.path(""));
    EXPECT_EQ(runInChild([&] {
                  if (expectMessage(REPLACED + file, [&] { kind.write(writer.get(), 2); }) != 0) _exit(1);
                  if (expectMessage(ELSEWHERE + file, [&] { kind.open(base, true); }) != 0) _exit(2);
              }),
              0);
    EXPECT_EQ(snapshot(dir.path("")), before);
    kind.write(writer.get(), 2);
}

// ---------------------------------------------------------------- one process

TEST_P(WriterLockTest, ANewWriterTakesTheFileOverAndTheEarlierObjectCannotWrite) {
    auto first = kind.open(base, true);
    kind.write(first.get(), 1);
    auto second = kind.open(base, true);  // `first` still lives, as in `w = Index(...)`
    kind.write(second.get(), 2);
    const auto before = snapshot(dir.path(""));
    EXPECT_EQ(messageOf([&] { kind.write(first.get(), 3); }), REPLACED + file);
    EXPECT_EQ(snapshot(dir.path("")), before);

    // The lock stays with the process while the newest writer lives, and the
    // earlier object never gets the file back once the newer one has written.
    EXPECT_EQ(runInChild([&] { _exit(expectMessage(ELSEWHERE + file, [&] { kind.open(base, true); })); }), 0);
    second.reset();
    EXPECT_EQ(messageOf([&] { kind.write(first.get(), 3); }), REPLACED + file);
    EXPECT_EQ(snapshot(dir.path("")), before);
    first.reset();
    EXPECT_EQ(runInChild([&] { kind.write(kind.open(base, true).get(), 3); }), 0);
}

TEST_P(WriterLockTest, AReaderBesideAWriterOfItsProcessTakesNothingFromIt) {
    auto writer = kind.open(base, true);
    kind.write(writer.get(), 1);
    auto reader = kind.open(base, false);
    reader.reset();
    kind.write(writer.get(), 2);
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, WriterLockTest, ::testing::ValuesIn(writerKinds()),
                         [](const ::testing::TestParamInfo<WriterKind>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// A reopening that fails, or a writer that never writes, leaves the file to
// the writer it took it from.
TEST(WriterTakeOverTest, AFailedOrIdleNewWriterGivesTheFileBack) {
    TempDir dir;
    const std::string base = dir.path("set");
    using Id = TulmPadFile::Identification;
    TulmTermIndex first(base, true, Id(), 1, 8);
    first.setTermDef(1, {}, Id(), {1});
    EXPECT_EQ(messageOf([&] { TulmTermIndex(base, true, Id(), 2, 8); }),
              "TulmPadFileException: TulmPadFile::TulmPadFile bad specifics size " + base + ".tulmtermindex");
    first.setTermDef(2, {}, Id(), {2});
    { TulmTermIndex idle(base, true, Id(), 1, 8); }
    first.setTermDef(3, {}, Id(), {3});
    { TulmTermIndex(base, true, Id(), 1, 8).setTermDef(4, {}, Id(), {4}); }
    EXPECT_EQ(messageOf([&] { first.setTermDef(5, {}, Id(), {5}); }), REPLACED + base + ".tulmtermindex");
}

// The lexicon index writes its retro lexicon after itself: both must still be
// its own before a word is written to either.
TEST(WriterTakeOverTest, ALexiconIndexWhoseRetroLexiconWasTakenWritesNeither) {
    TempDir dir;
    const std::string base = dir.path("set");
    TulmLexiconIndex lexicon(base, true, true, 16, 8);
    EXPECT_EQ(lexicon.addWord({"a"}), 1u);
    TulmRetrolexicon retro(base, true, TulmPadFile::Identification(), 8);
    const auto before = snapshot(dir.path(""));
    EXPECT_EQ(messageOf([&] { lexicon.addWord({"b"}); }), REPLACED + TulmRetrolexicon::fileNameOf(base));
    EXPECT_EQ(snapshot(dir.path("")), before);
}

// ---------------------------------------------------------------- opening and creating

class WriterOpeningTest : public ::testing::TestWithParam<WriterKind> {
protected:
    TempDir dir;
    std::string base = dir.path("set");
    const WriterKind& kind = GetParam();
    std::string file = kind.file(base);
};

// Runs `body` in a child without the rights of the super-user, who may open
// any file: nobody's (65534) when the tests run as root.
template <class Body>
int runUnprivileged(Body body) {
    return runInChild([&] {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        body();
    });
}

// A file that exists but cannot be opened for reading and writing is never
// emptied and created again: the writer is refused and the file stays.
TEST_P(WriterOpeningTest, AnExistingFileThatCannotBeOpenedForWritingIsLeftAsItWas) {
    kind.write(kind.open(base, true).get(), 1);
    struct Obstacle {
        const char* name;
        std::function<void()> make;
        std::function<void()> undo;
        bool unprivileged;
    };
    std::string moved = file + ".moved";
    const Obstacle obstacles[] = {
        // Written to by anyone, read by no one: the writer's "r+b" fails.
        {"write-only file", [&] { chmod(file.c_str(), 0222); }, [&] { chmod(file.c_str(), 0644); }, true},
        {"folder of that name",
         [&] {
             std::filesystem::rename(file, moved);
             std::filesystem::create_directory(file);
         },
         [&] {
             std::filesystem::remove(file);
             std::filesystem::rename(moved, file);
         },
         false},
    };
    for (const Obstacle& obstacle : obstacles) {
        SCOPED_TRACE(obstacle.name);
        // The other files of a pair stay writable and readable.
        chmod(dir.path("").c_str(), 0777);
        for (const auto& entry : std::filesystem::directory_iterator(dir.path("")))
            chmod(entry.path().c_str(), 0666);
        obstacle.make();
        const auto before = snapshot(dir.path(""));
        auto attempt = [&] { _exit(expectMessage(kind.openError(file), [&] { kind.open(base, true); })); };
        EXPECT_EQ(obstacle.unprivileged ? runUnprivileged(attempt) : runInChild(attempt), 0);
        EXPECT_EQ(snapshot(dir.path("")), before);
        obstacle.undo();
    }
    kind.write(kind.open(base, true).get(), 2);
}

// A creation that stops half way (here the file size limit refuses the
// second write) leaves no file under the name, nor a temporary one; the next
// writer creates the file whole.
TEST_P(WriterOpeningTest, ACreationCutShortLeavesNoFileUnderItsName) {
    EXPECT_EQ(runInChild([&] {
                  signal(SIGXFSZ, SIG_IGN);
                  const rlimit limit{4, 4};
                  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(99);
                  if (messageOf([&] { kind.open(base, true); }) == "(no exception)") _exit(1);
              }),
              0);
    EXPECT_EQ(snapshot(dir.path("")), (std::map<std::string, Bytes>{}));

    auto writer = kind.open(base, true);
    kind.write(writer.get(), 1);
    auto reader = kind.open(base, false);
    for (const auto& [name, bytes] : snapshot(dir.path("")))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, WriterOpeningTest, ::testing::ValuesIn(writerKinds()),
                         [](const ::testing::TestParamInfo<WriterKind>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

}  // namespace
