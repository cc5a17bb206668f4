// Regression tests for what the one-writer-many-readers test found: a local
// index reader whose map of documents had gone stale kept answering from it.
#include <gtest/gtest.h>

#include <optional>

#include "TestSupport.h"
#include "documents/TulmLocalIndex.h"

using namespace quorvel::tulmex;
using quorvel::tulmex::testkit::TempDir;

namespace {

using Term = TulmLocalIndex::Term;
using LocalDef = std::vector<Term>;

LocalDef document(uint32_t term) {
    Term t(term, 1);
    t.localisation.emplace_back(term, 2);
    return {t};
}

class ReaderRegressionTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string base = dir.path("docs");

    static std::optional<LocalDef> read(TulmLocalIndex& index, uint32_t ident) {
        LocalDef def;
        if (!index.getLocalIndex(ident, def)) return std::nullopt;
        return def;
    }
};

// The reader mapped document 1000 to internal identifier 1; the writer erased
// it and stored it again, under internal identifier 3. The reader's map still
// led to 1, which has no definition any more, so the reader answered "no such
// document" for good.
TEST_F(ReaderRegressionTest, ReaderFindsADocumentErasedAndStoredAgain) {
    TulmLocalIndex writer(base, true, {}, 4);
    writer.setLocalDef(1000, document(1), {});
    writer.setLocalDef(2000, document(2), {});
    TulmLocalIndex reader(base, false, {}, 0);
    EXPECT_EQ(read(reader, 1000), document(1));

    writer.setLocalDef(1000, {}, {});
    EXPECT_EQ(read(reader, 1000), std::nullopt);
    writer.setLocalDef(1000, document(7), {});
    EXPECT_EQ(read(reader, 1000), document(7));
    uint32_t count = 0;
    EXPECT_TRUE(reader.getLocalLength(1000, count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(read(reader, 2000), document(2));
}

// A new writer starts from the highest internal identifier that still has a
// definition, so it stores a new document under the identifier of one erased
// at the top. A reader that had mapped the erased document met the other
// document's header there and failed with "getLocalIndex C".
TEST_F(ReaderRegressionTest, ReaderMeetsAnotherDocumentUnderAReusedIdentifier) {
    {
        TulmLocalIndex writer(base, true, {}, 4);
        writer.setLocalDef(1000, document(1), {});
        writer.setLocalDef(2000, document(2), {});
    }
    TulmLocalIndex reader(base, false, {}, 0);
    EXPECT_EQ(read(reader, 2000), document(2));
    {
        TulmLocalIndex writer(base, true, {}, 4);
        writer.setLocalDef(2000, {}, {});
    }
    {
        TulmLocalIndex writer(base, true, {}, 4);
        writer.setLocalDef(3000, document(3), {});  // internal identifier 2 again
    }
    EXPECT_EQ(read(reader, 2000), std::nullopt);
    EXPECT_EQ(read(reader, 3000), document(3));
    EXPECT_EQ(read(reader, 1000), document(1));
}

}  // namespace
