// Python face of the lexicon index. Components cross as lists of byte strings
// (a str is passed as its UTF-8 bytes); identifiers as ints; the words of an
// identifier come back as a list (each word a str, or bytes when its stored
// bytes are not UTF-8), or None when it has none.
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "bindings/OpenObject.h"
#include "bindings/PadFileMethods.h"
#include "bindings/WordSequence.h"
#include "bindings/WordText.h"
#include "lexicon/TulmLexiconIndex.h"

namespace quorvel::tulmex::bindings {

namespace {

using Open = OpenObject<TulmLexiconIndex, "TulmLexiconIndex">;

// getWordId on the words where Python keeps them (held for the call: see
// WordSequence), with no list of strings made for them.
uint32_t wordId(Open& self, const WordSequence& components) {
    // The lambda captures the sequence by reference and run() finishes before this returns, so the
    // words stay valid for the whole search. words() is evaluated inside run(), where the
    // interpreter lock is released, so everything that needs Python must be done when the argument
    // is converted, before this function is entered. On a closed object run() throws first and
    // words() is never reached. Open::method would instead take the argument as a value of its
    // own.
    return self.run([&](TulmLexiconIndex& index) { return index.getWordId(components.words()); });
}

}  // namespace

// Builds the class in one chain: bindClass supplies close(), closed and the with-statement
// methods, then each def adds to the same Python type. Methods bound by Open::method, and wordId,
// go through run() and so take the object's mutex. repair_retrolexicon is static and has no
// object, hence no mutex and no closed check; its call_guard releases the interpreter lock after
// the arguments are converted. The py::arg names follow the order of the template arguments of
// init: swapping the two bool names, or the two uint32_t names, would still compile and silently
// exchange their meaning.
void bindLexiconIndex(py::module_& m) {
    auto cls = Open::bindClass(
        m,
        "The persistent lexicon: gives every word and compound word (a list of words) a stable identifier "
        "1, 2, 3, ... (0 = none), in the file file_name_extensionless + '.tulmlexiconindex'. Optionally keeps "
        "a retro lexicon in step, to turn identifiers back into words. One writer and any number of readers "
        "may use the files at once.")
        .def(Open::init<std::string, bool, bool, uint32_t, uint32_t>(), py::arg("file_name_extensionless"),
             py::arg("is_writer"), py::arg("with_retrolexicon") = false, py::arg("indirection_bloc_size") = 0,
             py::arg("retro_indirection_bloc_size") = 0,
             "file_name_extensionless: path without extension.\n"
             "is_writer: open for adding words (creates the file when missing) or read only.\n"
             "with_retrolexicon: also open (or create) the retro lexicon '.tulmretrolexicon' and keep it in "
             "step.\n"
             "indirection_bloc_size: number of hash keys of a new file (needed to create one; ignored for an "
             "existing file, whose key count is read from it).\n"
             "retro_indirection_bloc_size: entries per block of the retro lexicon (needed to create it or to "
             "let it grow).")
        .def("add_word", Open::method(&TulmLexiconIndex::addWord), py::arg("components"),
             "Returns the identifier of the word (one component) or compound (several), creating every "
             "missing identifier, its prefixes included; 0 for an empty list. Writer only. An interrupt waits "
             "until the whole addition is written.")
        .def("add_words", Open::method(&TulmLexiconIndex::addWords), py::arg("sequences"),
             "add_word of each sequence in order, written together: the files get the same bytes, in far fewer "
             "writes. Returns the identifiers. A failure leaves both files complete and in step, with the "
             "additions before some point written and none after. Writer only.")
        .def("get_word_id", &wordId, py::arg("components"),
             "Returns the identifier of the word or compound, or 0 when the lexicon does not hold it (or the "
             "list is empty). Never writes.")
        .def("get_identification", Open::method(&TulmLexiconIndex::getIdentification),
             "The lexicon's identification (word count and time of last change) as this object knows it: "
             "read when opened, updated by its own additions.")
        .def("get_components", &componentsOrNone<Open>, py::arg("ident"),
             "The words of an identifier, first to last, or None when the retro lexicon has no record for "
             "it. Needs with_retrolexicon (raises TulmError without it). Each word is a str, or bytes when "
             "the bytes it was added as are not valid UTF-8.")
        .def("get_retrolexicon_file_name", Open::method(&TulmLexiconIndex::getRetrolexiconFileName),
             "Full name of the retro lexicon file, or '' without one.")
        .def_static("repair_retrolexicon", &TulmLexiconIndex::repairRetrolexicon, py::arg("file_name_extensionless"),
                    py::arg("retro_indirection_bloc_size") = 0, py::call_guard<py::gil_scoped_release>(),
                    "Brings the retro lexicon back in step with its lexicon index (after a writer was killed "
                    "between the writes of the two files, the pair refuses to open): writes every record the "
                    "retro lexicon lacks, rebuilt from the lexicon index, then gives the retro lexicon the "
                    "lexicon index's identification. Creates a missing retro lexicon. "
                    "retro_indirection_bloc_size: entries per block appended (0: the size of the retro "
                    "lexicon's first block). Returns the number of records written (0: nothing to repair). "
                    "Raises TulmError, writing nothing, when the lexicon index is damaged. Never runs by "
                    "itself.");
    // The chain above ends in a reference, and auto makes cls a copy of the class handle, not of
    // the class, so these methods land on the type just registered. analyse_index is added only
    // when TulmLexiconIndex derives from TulmIndex, which is decided at compile time. The result
    // types of the analyses are looked up when a method is called, so they may be registered after
    // this class, but must be registered before the first such call.
    defPadFileMethods(cls, "Full name of the lexicon index file.");
}

}  // namespace quorvel::tulmex::bindings
