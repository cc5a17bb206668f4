// Python face of FilePassage, the function cut_passage: a hit's passage cut
// from its document's file, the interpreter lock released while the file is
// read and cut.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "search/FilePassage.h"
#include "search/SearchHit.h"

namespace quorvel::tulmex::bindings {

namespace {

const char* statusName(FilePassage::Status status) {
    switch (status) {
        case FilePassage::Status::CUT: return "cut";
        case FilePassage::Status::NOT_UTF8: return "not utf-8";
        case FilePassage::Status::CHANGED: return "changed";
        case FilePassage::Status::NO_TEXT: break;
    }
    return "no text";
}

// (status, text, spans) of the hit's passage; the hit is read only.
std::tuple<const char*, std::string, std::vector<std::pair<uint32_t, uint32_t>>> cut(
    const std::string& path, const SearchHit& hit, const std::vector<std::vector<std::string>>& clauseWords) {
    FilePassage::Cut found;
    {
        py::gil_scoped_release unlocked;
        found = FilePassage::fromFile(path, hit.spans, clauseWords);
    }
    return {statusName(found.status), std::move(found.text), std::move(found.spans)};
}

}  // namespace

void bindFilePassage(py::module_& m) {
    m.def("cut_passage", &cut, py::arg("path"), py::arg("hit"), py::arg("clause_words"),
          "(status, text, spans): the passage of `hit` (its spans, not empty) cut from the file at `path` as "
          "`tulm search` shows it: 50 characters of context on either side (160 at least from the first "
          "occurrence), moved to white space, white space folded, an ellipsis where the text goes on. "
          "clause_words: the lower-case words of each clause of the query, by clause index. status: 'cut' (text "
          "and spans, (start, end) in characters of the text, are set), 'changed' (the file no longer holds a "
          "clause's words where the index has them), 'not utf-8' (the file's text was decoded by guessing its "
          "encoding: cut it from that text), 'no text' (the file cannot be read or is binary). ValueError for a "
          "hit without spans or a clause without words given.");
}

}  // namespace quorvel::tulmex::bindings
