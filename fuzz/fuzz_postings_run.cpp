// Run file reads on arbitrary bytes: every record the reader hands out, and
// the merge of two readers of the same bytes, end in a result or a
// FileException.
#include <memory>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "pipeline/PostingsRun.h"
#include "pipeline/RunMerger.h"

using namespace quorvel::tulmex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzing::writeInput("input.run", data, size);
    fuzzing::tolerate([&] {
        PostingsRun::Reader reader(path);
        TermPostingsSource::TermPostings term;
        while (reader.next(term)) fuzzing::checkThat(!term.postings.empty(), "a record without postings");
    });
    fuzzing::tolerate([&] {
        std::vector<std::unique_ptr<TermPostingsSource>> sources;
        sources.push_back(std::make_unique<PostingsRun::Reader>(path));
        sources.push_back(std::make_unique<PostingsRun::Reader>(path));
        RunMerger merger(std::move(sources));
        TermPostingsSource::TermPostings term;
        while (merger.next(term)) {
        }
    });
    return 0;
}
