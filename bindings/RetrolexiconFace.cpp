// Python faces of the retro lexicon: the record RetroWord, then the class
// TulmRetrolexicon. Words cross as byte strings: mot_simple accepts str
// (stored as UTF-8), bytes or bytearray, and reads back as a str when the
// stored bytes are valid UTF-8 and as bytes otherwise.
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "bindings/OpenObject.h"
#include "bindings/PadFileMethods.h"
#include "bindings/WordText.h"
#include "lexicon/TulmRetrolexicon.h"

namespace quorvel::tulmex::bindings {

namespace {

using RetroWord = TulmRetrolexicon::RetroWord;
using Identification = TulmPadFile::Identification;
using Open = OpenObject<TulmRetrolexicon, "TulmRetrolexicon">;

// The number of arguments picks the constructor: two make a simple word, three a compound.
// RetroWord(12, 5, 7) says that identifier 12 is whatever 5 stands for, followed by word 7.
// mot_simple has its own getter because a plain std::string field is decoded as UTF-8 on reading
// and would raise on other bytes. The setter takes str, bytes or bytearray through the same string
// conversion. Setting one field does not clear the others, so a record turned from compound to
// simple needs identifiant_a set to 0.
void bindRetroWord(py::module_& m) {
    py::class_<RetroWord>(m, "RetroWord",
                          "The record of one identifier in a retro lexicon: a simple word (mot_simple) or a "
                          "compound (identifiant_a, identifiant_s). A record with identifiant_a != 0 is a "
                          "compound.")
        .def(py::init<>(), "Empty record: identifier 0, empty word.")
        .def(py::init<uint32_t, std::string>(), py::arg("identifiant"), py::arg("mot_simple"),
             "A simple word: identifiant is its identifier, mot_simple the word (str or bytes).")
        .def(py::init<uint32_t, uint32_t, uint32_t>(), py::arg("identifiant"), py::arg("identifiant_a"),
             py::arg("identifiant_s"),
             "A compound: identifiant is its identifier, identifiant_a the identifier of its prefix (a word or "
             "a shorter compound), identifiant_s that of its last word.")
        .def_readwrite("identifiant", &RetroWord::identifiant, "The identifier described.")
        .def_property(
            "mot_simple", [](const RetroWord& record) { return textOrBytes(record.mot_simple); },
            [](RetroWord& record, std::string word) { record.mot_simple = std::move(word); },
            "The word of a simple record (read as str, UTF-8); empty for a compound. Read as bytes when the "
            "stored bytes are not valid UTF-8.")
        .def_readwrite("identifiant_a", &RetroWord::identifiant_a,
                       "Prefix identifier of a compound; 0 for a simple word.")
        .def_readwrite("identifiant_s", &RetroWord::identifiant_s,
                       "Last-word identifier of a compound; 0 for a simple word.");
}

// none(false) makes pybind11 refuse None while it converts the arguments, so the file is not
// opened or written in that case; accepting any identification has to be asked for with
// Identification(). add_retro_words works on C++ copies of the records, so changing a RetroWord
// afterwards does not alter what was written. get_components uses the same template as the lexicon
// index face, so both give words back in the same form.
void bindRetrolexiconClass(py::module_& m) {
    auto cls = Open::bindClass(
        m,
        "Identifiers back to words, in the file file_name_extensionless + '.tulmretrolexicon': one record per "
        "identifier, a simple word or a compound pair. Usually owned by a TulmLexiconIndex opened with "
        "with_retrolexicon=True.")
        .def(Open::init<std::string, bool, Identification, uint32_t>(),
             py::arg("file_name_extensionless"), py::arg("is_writer"),
             py::arg("lexicon_identification").none(false), py::arg("indirection_bloc_size") = 0,
             "file_name_extensionless: path without extension.\n"
             "is_writer: open for writing (creates the file when missing) or read only.\n"
             "lexicon_identification: the identification the file must carry, Identification() to accept any.\n"
             "indirection_bloc_size: entries per block; needed to create the file and to let it grow.")
        .def("add_retro_words", Open::method(&TulmRetrolexicon::addRetroWords), py::arg("retro_words"),
             py::arg("lexicon_identification").none(false),
             "Writes the records (list of RetroWord) in order and stores lexicon_identification in the "
             "trailer. Writer only.")
        .def("get_components", &componentsOrNone<Open>, py::arg("ident"),
             "The words of an identifier, first to last, or None when it has no record. Each word is a str, "
             "or bytes when its stored bytes are not valid UTF-8.");
    // Called last because it needs the finished class as a variable. As with the methods above,
    // the calls it adds wait for one that is running in another thread.
    defPadFileMethods(cls, "Full name of the retro lexicon file.");
}

}  // namespace

// RetroWord is registered first so that the signature of add_retro_words names the Python type.
// The Identification taken by the constructor is not registered here and must be known to pybind11
// before a TulmRetrolexicon can be opened from Python.
void bindRetrolexicon(py::module_& m) {
    bindRetroWord(m);
    bindRetrolexiconClass(m);
}

}  // namespace quorvel::tulmex::bindings
