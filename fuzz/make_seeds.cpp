// Writes the seed corpora of the fuzz targets: small real files made with the
// library itself, one folder per target under the folder given as argument.
//
//   make_seeds OUT_DIR
//
// Each index is written with small blocks so that the seeds stay a few
// kilobytes (libFuzzer sizes its inputs after the largest seed) while still
// holding several blocks, moved definitions and the holes they leave.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "documents/TulmLocalIndex.h"
#include "documents/TulmLocalIndexCompanion.h"
#include "documents/TulmTermIndex.h"
#include "fuzz/FuzzSupport.h"
#include "lexicon/TulmLexicon.h"
#include "lexicon/TulmLexiconIndex.h"
#include "pipeline/DocumentLengths.h"
#include "pipeline/PostingsBuffer.h"
#include "pipeline/PostingsRun.h"

using namespace quorvel::tulmex;
namespace fs = std::filesystem;
using Identification = TulmPadFile::Identification;
using Words = std::vector<std::string>;

namespace {

// Ten sequences of one to three words, among them one pair in both orders and a word paired with
// itself, shared by the three lexicons made here. The list is built on the first call, and
// seedWords must hold at least ten words, as the highest index is 9.
const std::vector<Words>& sequences() {
    const auto& w = fuzzing::seedWords();
    static const std::vector<Words> all{{w[0]}, {w[0], w[1]}, {w[1], w[0]}, {w[0], w[1], w[2]}, {w[3]},
                                        {w[4]}, {w[5], w[6], w[7]}, {w[8]}, {w[9]}, {w[2], w[2]}};
    return all;
}

// Copies `from` into the seed folder of `target` as `name`.
void seed(const fs::path& out, const char* target, const fs::path& from, const std::string& name) {
    fs::create_directories(out / target);
    // Overwriting lets a second run refresh an output folder whose target folders main leaves in
    // place.
    fs::copy_file(from, out / target / name, fs::copy_options::overwrite_existing);
}

// Fills two lexicons from the same sequences and returns the identification of the small one,
// which the term, local and length seeds then carry, so this must run before them.
Identification lexiconSeeds(const fs::path& work, const fs::path& out) {
    const std::string small = (work / "small").string();
    Identification identification;
    {
        TulmLexiconIndex lexicon(small, true, true, 16, 8);
        for (const Words& sequence : sequences()) lexicon.addWord(sequence);
        // Taken while the writer still exists; the block then ends, so the seeds are copied from
        // files whose writer is gone.
        identification = lexicon.getIdentification();
    }
    // One key only: every word shares one definition, which moves as it grows.
    const std::string crowded = (work / "crowded").string();
    {
        TulmLexiconIndex lexicon(crowded, true, true, 1, 4);
        for (const Words& sequence : sequences()) lexicon.addWord(sequence);
    }
    // Each base name leaves an index and a retro lexicon, and each of these also goes to a more
    // general target under another extension: four seeds per base, eight in all.
    for (const char* base : {"small", "crowded"}) {
        const std::string name = std::string(base);
        seed(out, "fuzz_lexicon_index", work / (name + ".tulmlexiconindex"), name + ".tulmlexiconindex");
        seed(out, "fuzz_index", work / (name + ".tulmlexiconindex"), name + ".index");
        seed(out, "fuzz_retrolexicon", work / (name + ".tulmretrolexicon"), name + ".tulmretrolexicon");
        seed(out, "fuzz_pad_file", work / (name + ".tulmretrolexicon"), name + ".retro");
    }
    return identification;
}

void termSeeds(const fs::path& work, const fs::path& out, const Identification& identification) {
    const std::string base = (work / "terms").string();
    {
        // The 2 is the number of specific words, so each setTermDef below passes exactly two.
        TulmTermIndex terms(base, true, identification, 2, 4);
        using TermCG = TulmTermIndex::TermCG;
        for (uint32_t ident = 1; ident <= 9; ++ident) {
            std::vector<TermCG> termDef{TermCG(1, ident), TermCG(3, 2 * ident)};
            // Documents alternate between the two terms: for ident 3 the first gets (1, 1) and
            // (15, 3), the second (8, 2). For ident 1 the second term stays without documents.
            for (uint32_t d = 0; d < ident; ++d) termDef[d % 2].documents.emplace_back(d * 7 + 1, d + 1);
            terms.setTermDef(ident, termDef, identification, {ident, 100 + ident});
        }
        terms.setTermDef(3, {}, identification, {3, 3});                      // erased: a hole
        terms.setTermDef(2, {TermCG(2, 2), TermCG(2, 5)}, identification, {2, 2});  // grown: moved
    }
    seed(out, "fuzz_term_index", work / "terms.tulmtermindex", "terms.tulmtermindex");
    seed(out, "fuzz_index", work / "terms.tulmtermindex", "terms.index");
    seed(out, "fuzz_pad_file", work / "terms.tulmtermindex", "terms.pad");
}

void localSeeds(const fs::path& work, const fs::path& out, const Identification& identification) {
    const std::string base = (work / "locals").string();
    {
        TulmLocalIndex locals(base, true, identification, 4);
        using Term = TulmLocalIndex::Term;
        for (uint32_t external : {1000u, 5u, 77u, 3u, 64000u, 9u}) {
            std::vector<Term> localDef;
            // Gives one to five terms: 1000, 5 and 64000 get one, 77 three, 3 four and 9 five.
            for (uint32_t t = 0; t < external % 5 + 1; ++t) {
                Term& term = localDef.emplace_back(external + t * 3, static_cast<uint8_t>(t));
                term.localisation.emplace_back(t * 10, 3 + t);
                term.localisation.emplace_back(t * 10 + 4, 2);
            }
            locals.setLocalDef(external, localDef, identification);
        }
        locals.setLocalDef(77, {}, identification);  // erased: a hole
    }
    seed(out, "fuzz_local_index", work / "locals.tulmlocalindex", "locals.tulmlocalindex");
    seed(out, "fuzz_index", work / "locals.tulmlocalindex", "locals.index");
}

// The companion of the fixture index, as its writer leaves it (changes
// only), and as a second writer session rewrites it (pairs).
void companionSeeds(const fs::path& work, const fs::path& out) {
    const std::string base = (work / "fixture").string();
    const std::string companion = base + TulmLocalIndexCompanion::EXTENSION;
    fuzzing::writeCompanionFixture(base);
    seed(out, "fuzz_local_companion", companion, "changes" + std::string(TulmLocalIndexCompanion::EXTENSION));
    // The first seed is already copied. With the companion gone, the writer opened next has to
    // scan the document headers and leaves a new companion under the same path, which becomes the
    // second seed.
    fs::remove(companion);
    { TulmLocalIndex rebuilt(base, true, TulmPadFile::Identification(), 4); }
    seed(out, "fuzz_local_companion", companion, "pairs" + std::string(TulmLocalIndexCompanion::EXTENSION));
}

void lexiconFileSeeds(const fs::path& work, const fs::path& out) {
    const std::string path = (work / "words.lexicon").string();
    {
        TulmLexicon lexicon(path, true);
        for (const Words& sequence : sequences()) lexicon.addWord(sequence);
    }
    seed(out, "fuzz_lexicon_file", path, "words.lexicon");
}

}  // namespace

void pipelineSeeds(const fs::path& work, const fs::path& out, const Identification& identification) {
    DocumentLengths lengths;
    for (uint32_t ident : {1u, 2u, 5u, 9u}) lengths.setLength(ident, ident * 7);
    lengths.addOccurrences(150);
    lengths.identification = identification;
    lengths.write((work / "lengths").string());
    seed(out, "fuzz_document_lengths", work / "lengths", "lengths.doclengths");
    // The object is reused, so this file holds the four earlier lengths as well as this one.
    lengths.setLength(4000000000u, 3);  // now sparse: format 2
    lengths.write((work / "sparse-lengths").string());
    seed(out, "fuzz_document_lengths", work / "sparse-lengths", "sparse.doclengths");

    PostingsBuffer buffer(1 << 20);
    // Document doc gets doc % 7 + 1 terms: term 3 is in all forty documents, term 21 only in 6,
    // 13, 20, 27 and 34, which makes 160 postings in lists of different lengths.
    for (uint32_t doc = 1; doc <= 40; ++doc)
        for (uint32_t term = 1; term <= doc % 7 + 1; ++term) buffer.add(term * 3, doc, static_cast<uint8_t>(1 + doc % 3), doc);
    PostingsBuffer::Sorted sorted = buffer.takeSorted();
    PostingsRun::write((work / "run").string(), sorted);
    seed(out, "fuzz_postings_run", work / "run", "run");

    // Mixes scripts, digits, an underscore and both line endings with the alpha beta and x y
    // sequences that fuzz_tokeniser gives its analyser; the last two bytes can never occur in
    // valid UTF-8.
    const std::string text = "The Python Software Foundation, alpha beta\nΣΑΣ café İstanbul 日本語 x y 42 x_1\r\n\xFF\xC0";
    // Binary mode keeps the line ends as written, and the temporary stream closes at the end of
    // the statement, before the copy.
    std::ofstream(work / "text", std::ios::binary) << text;
    seed(out, "fuzz_tokeniser", work / "text", "text");
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 1;
    }
    const fs::path out(argv[1]);
    const fs::path work = out / "work";
    // A run that fails returns before the clean-up at the end, so its leftovers are removed here
    // to let the writers start from new files.
    fs::remove_all(work);
    fs::create_directories(work);
    try {
        const Identification identification = lexiconSeeds(work, out);
        termSeeds(work, out, identification);
        localSeeds(work, out, identification);
        companionSeeds(work, out);
        lexiconFileSeeds(work, out);
        pipelineSeeds(work, out, identification);
    } catch (const FileException& e) {
        std::fprintf(stderr, "make_seeds: %s\n", e.what());
        return 1;
    }
    // The work folder lies inside the output folder, so it must go for only the target folders to
    // remain.
    fs::remove_all(work);
    return 0;
}
