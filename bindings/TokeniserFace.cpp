// Python face of the tokeniser: the analyser's rules (words and compound
// words) applied to one text, for queries and for comparing with the Python
// tokeniser of tulm.corpus.
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "pipeline/DocumentAnalyser.h"
#include "pipeline/UnicodeTable.h"

namespace quorvel::tulmex::bindings {

namespace {

using Occurrence = std::tuple<py::tuple, uint8_t, uint32_t, uint32_t>;

// Every occurrence as (words, cg, position, length), the words a tuple of str.
std::vector<Occurrence> occurrences(const DocumentAnalyser& analyser, const std::string& text) {
    // Declared outside the unlocked block because found refers to words by their index in tokens,
    // which must still be there when the tuples are built.
    Tokeniser::Tokens tokens;
    std::vector<DocumentAnalyser::Occurrence> found;
    {
        // The block handles only C++ data, text being a std::string already, and no Python object
        // may be touched before it ends. Other Python threads may use the same analyser meanwhile;
        // it is reached here through a const reference.
        py::gil_scoped_release unlocked;
        tokens = Tokeniser::tokens(text);
        found = analyser.occurrences(tokens);
    }
    std::vector<Occurrence> out;
    out.reserve(found.size());
    for (const auto& o : found) {
        // An occurrence spans the tokens first to first + count - 1: with first 4 and count 2 the
        // tuple holds words 4 and 5. A count of 1 still gives a tuple, of one str. Creating these
        // objects needs the interpreter lock, held again by now.
        py::tuple words(o.count);
        for (uint32_t i = 0; i < o.count; ++i) words[i] = py::str(std::string(tokens.word(o.first + i)));
        out.emplace_back(std::move(words), o.cg, o.position, o.length);
    }
    return out;
}

// The lower-case simple words of a text, in order.
std::vector<std::string> words(const std::string& text) {
    Tokeniser::Tokens tokens;
    {
        py::gil_scoped_release unlocked;
        tokens = Tokeniser::tokens(text);
    }
    // One string per token, copied because tokens ends with this call.
    std::vector<std::string> out;
    out.reserve(tokens.list.size());
    for (const auto& token : tokens.list) out.emplace_back(tokens.word(token));
    return out;
}

}  // namespace

// The Python class Tokeniser wraps DocumentAnalyser, whose constructor takes the compounds and
// collocations; words is static because it uses the C++ Tokeniser alone, without them.
void bindTokeniser(py::module_& m) {
    py::class_<DocumentAnalyser>(
        m, "Tokeniser",
        "The tokeniser of `tulm index`: words (runs of letters, digits, underscores and combining marks with at "
        "least one letter or digit, in lower case) and compound words (the given sequences and collocations "
        "where their words are adjacent, runs of capitalised words on one line), each with its category and "
        "place in characters.")
        .def(py::init<const std::vector<std::vector<std::string>>&, const std::vector<std::vector<std::string>>&>(),
             py::arg("compounds"), py::arg("collocations"),
             "compounds: sequences of two words or more (lower case) indexed as compound words.\n"
             "collocations: learned pairs of words, indexed the same way.")
        .def("occurrences", &occurrences, py::arg("text"),
             "Every word and compound occurrence of the text as (words, cg, position, length), in position "
             "order then shorter first; cg 1 word, 2 number, 3 capitalised.")
        .def_static("words", &words, py::arg("text"), "The lower-case words of the text, in order.")
        .def_static("unicode_version", &UnicodeTable::version,
                    "The Unicode version of the character table (that of the interpreter that built the module).");
}

}  // namespace quorvel::tulmex::bindings
