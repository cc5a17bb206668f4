// Python faces of the in-memory lexicon: the record LexiconChar and the class
// TulmLexicon. Words cross as byte strings (a str as its UTF-8 bytes); the
// dump comes back as a str, or as bytes when a word in it is not UTF-8; the
// identification comes back as a tuple (word count, time stamp).
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "bindings/Faces.h"
#include "bindings/OpenObject.h"
#include "bindings/WordText.h"
#include "bindings/WordSequence.h"
#include "bindings/WordSequences.h"
#include "lexicon/TulmLexicon.h"

namespace quorvel::tulmex::bindings {

namespace {

using LexiconChar = TulmLexicon::LexiconChar;
using Open = OpenObject<TulmLexicon, "TulmLexicon">;

// The words of the list looked up where Python keeps them, without a copy
// (the words are held for the call: see WordSequence).
uint32_t addWord(Open& self, const WordSequence& components) {
    return self.run([&](TulmLexicon& lexicon) { return lexicon.addWordViews(components.words()); });
}

uint32_t getId(Open& self, const WordSequence& components) {
    return self.run([&](TulmLexicon& lexicon) { return lexicon.getIdViews(components.words()); });
}

// One call for many lists: a list of their identifiers, in order. The
// identifiers are found in one run, then turned into Python integers.
template <uint32_t (TulmLexicon::*Operation)(std::span<const std::string_view>)>
py::typing::List<py::int_> forEach(Open& self, const WordSequences& sequences) {
    std::vector<uint32_t> found;
    found.reserve(sequences.size());
    self.run([&](TulmLexicon& lexicon) {
        for (size_t i = 0; i < sequences.size(); ++i) found.push_back((lexicon.*Operation)(sequences[i]));
    });
    py::typing::List<py::int_> identifiers(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        PyObject* identifier = PyLong_FromUnsignedLong(found[i]);
        if (identifier == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(identifiers.ptr(), static_cast<Py_ssize_t>(i), identifier);
    }
    return identifiers;
}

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
        .def("add_word", &addWord, py::arg("components"),
             "Returns the identifier of the word or compound, adding what is missing; 0 for an empty list. "
             "Writer only.")
        .def("get_id", &getId, py::arg("components"),
             "Returns the identifier of the word or compound, or 0 when any part is unknown. Never adds.")
        .def("add_words", &forEach<&TulmLexicon::addWordViews>, py::arg("sequences"),
             "add_word for every list of words in sequences, in order, in one call: the list of their "
             "identifiers. Writer only. When one of them fails, those before it stay added.")
        .def("get_ids", &forEach<&TulmLexicon::getIdViews>, py::arg("sequences"),
             "get_id for every list of words in sequences, in one call: the list of their identifiers (0 for "
             "a list with an unknown part). Never adds.")
        .def("get_identification", Open::method(&TulmLexicon::getIdentification),
             "(word count, time of last change) as a tuple.")
        .def("integrity_and_counts", Open::method(&TulmLexicon::integrityAndCounts),
             "Counts the words and checks that every compound can be rebuilt and found again (LexiconChar).")
        .def("dump", [](Open& self) { return textOrBytes(self.run([](TulmLexicon& lexicon) { return lexicon.dump(); })); },
             "All words as text: one line 'word:id, ...' and one line '(prefix, word):id, ...'. A str, or "
             "bytes when a word was added as bytes that are not valid UTF-8.")
        .def_static("looks_like_lexicon_file", &TulmLexiconFile::looksLikeLexiconFile, py::arg("path"),
                    "Whether the file at path begins with a record of a lexicon file and ends with its "
                    "identification trailer, read without opening it as a lexicon.");
}

}  // namespace

void bindLexicon(py::module_& m) {
    bindLexiconChar(m);
    bindTulmLexicon(m);
}

}  // namespace quorvel::tulmex::bindings
