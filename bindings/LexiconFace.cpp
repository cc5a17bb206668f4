// Python faces of the in-memory lexicon: the record LexiconChar and the class
// TulmLexicon. Words cross as byte strings (a str as its UTF-8 bytes); the
// dump comes back as a str, or as bytes when a word in it is not UTF-8; the
// identification comes back as a tuple (word count, time stamp).
#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "bindings/OpenObject.h"
#include "bindings/WordText.h"
#include "lexicon/TulmLexicon.h"

namespace quorvel::tulmex::bindings {

namespace {

using LexiconChar = TulmLexicon::LexiconChar;
using Words = std::vector<std::string>;
using Open = OpenObject<TulmLexicon, "TulmLexicon">;

void bindLexiconChar(py::module_& m) {
    py::class_<LexiconChar>(m, "LexiconChar",
                            "Counts and consistency of an in-memory lexicon, as integrity_and_counts() reports "
                            "them.")
        .def(py::init<>(), "is_ok False, every count 0.")
        .def_readwrite("is_ok", &LexiconChar::is_ok,
                       "True when every compound was rebuilt from its words and found again; False when the "
                       "check failed or was skipped (above 1,000,000 words).")
        .def_readwrite("sw_nb", &LexiconChar::sw_nb, "Number of simple words.")
        .def_readwrite("cw_nb", &LexiconChar::cw_nb, "Number of compound words.")
        .def_readwrite("words_nb", &LexiconChar::words_nb, "Identifiers handed out.")
        .def_readwrite("identification", &LexiconChar::identification,
                       "The lexicon's time stamp (time of its last change, seconds since 1970).");
}

void bindTulmLexicon(py::module_& m) {
    Open::bindClass(
        m,
        "A lexicon held in memory (hash maps) and saved in an append-only lexicon file: words and compound "
        "words get identifiers 1, 2, 3, ... A reader picks up a writer's additions when asked for an "
        "identifier more than 10 seconds after its last look at the file.")
        .def(Open::init<std::string, bool>(), py::arg("file_name"), py::arg("is_writer"),
             "file_name: the lexicon file, used as given (no extension added).\n"
             "is_writer: open for adding words (creates the file when missing) or read only.")
        .def("add_word", Open::method(&TulmLexicon::addWord), py::arg("components"),
             "Returns the identifier of the word or compound, adding what is missing; 0 for an empty list. "
             "Writer only.")
        .def("get_id", Open::method(&TulmLexicon::getId), py::arg("components"),
             "Returns the identifier of the word or compound, or 0 when any part is unknown. Never adds.")
        .def("get_identification", Open::method(&TulmLexicon::getIdentification),
             "(word count, time of last change) as a tuple.")
        .def("integrity_and_counts", Open::method(&TulmLexicon::integrityAndCounts),
             "Counts the words and checks that every compound can be rebuilt and found again (LexiconChar).")
        .def("dump", [](Open& self) { return textOrBytes(self.run([](TulmLexicon& lexicon) { return lexicon.dump(); })); },
             "All words as text: one line 'word:id, ...' and one line '(prefix, word):id, ...'. A str, or "
             "bytes when a word was added as bytes that are not valid UTF-8.");
}

}  // namespace

void bindLexicon(py::module_& m) {
    bindLexiconChar(m);
    bindTulmLexicon(m);
}

}  // namespace quorvel::tulmex::bindings
