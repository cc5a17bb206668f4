// Python face of the search: the records Scoring, SearchQuery,
// SearchStatistics, SearchCandidates, ScoredDocument, MatchedSpan, SearchHit
// and SearchResults, then the class Searcher, a closeable object
// (bindings/OpenObject.h): its methods copy their arguments, then run without
// the interpreter lock under the object's mutex; results become Python
// objects once the lock is back.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "bindings/OpenObject.h"
#include "search/IndexSearcher.h"

namespace quorvel::tulmex::bindings {

namespace {

using Results = TulmSearcher::Results;

// ---------------------------------------------------------------- records

std::string scoringRepr(const Scoring& scoring) {
    if (scoring.model() == Scoring::Model::TfIdf) return "Scoring.tf_idf()";
    return "Scoring.bm25(k1=" + py::repr(py::float_(scoring.k1())).cast<std::string>() +
           ", b=" + py::repr(py::float_(scoring.b())).cast<std::string>() + ")";
}

void bindScoring(py::module_& m) {
    py::class_<Scoring>(m, "Scoring",
                        "How documents are ranked: BM25 (k1, b) over the simple-word lengths of the documents, or "
                        "the tf-idf of the first `tulm search`, which needs no lengths.")
        .def(py::init([] { return Scoring::bm25(); }), "BM25 with k1 = 1.2, b = 0.75.")
        .def_static("bm25", &Scoring::bm25, py::arg("k1") = Scoring::DEFAULT_K1, py::arg("b") = Scoring::DEFAULT_B,
                    "BM25 with these parameters; k1 >= 0 and 0 <= b <= 1 (ValueError otherwise).")
        .def_static("tf_idf", &Scoring::tfIdf, "(1 + ln tf) * ln(1 + N / df), summed over the terms.")
        .def_property_readonly(
            "model", [](const Scoring& s) { return s.model() == Scoring::Model::Bm25 ? "bm25" : "tf-idf"; },
            "'bm25' or 'tf-idf'.")
        .def_property_readonly("k1", &Scoring::k1, "BM25's k1 (0 for tf-idf).")
        .def_property_readonly("b", &Scoring::b, "BM25's b (0 for tf-idf).")
        .def("__repr__", &scoringRepr, "Scoring.bm25(k1=..., b=...) or Scoring.tf_idf().");
}

std::vector<std::vector<uint32_t>> clauseWords(const SearchQuery& query) {
    std::vector<std::vector<uint32_t>> out;
    for (const SearchQuery::Clause& clause : query.clauses()) out.push_back(clause.words);
    return out;
}

void bindSearchQuery(py::module_& m) {
    py::class_<SearchQuery>(
        m, "SearchQuery",
        "A query as term identifiers: clauses that must all hold. A term clause is one identifier (a simple "
        "word or a compound); a phrase is simple-word identifiers that must occur as consecutive words. A clause "
        "already in the query is not added again.")
        .def(py::init<>(), "A query with no clause.")
        .def("add_term", &SearchQuery::addTerm, py::arg("term"),
             "Adds a term clause; returns its index (that of the equal clause already there). Identifier 0 (not "
             "in the lexicon) is a clause no document holds. A query holds at most MAX_WORDS words over all its "
             "clauses (ValueError past them).")
        .def("add_phrase", &SearchQuery::addPhrase, py::arg("words"),
             "Adds a phrase of simple-word identifiers; returns its index. One word makes a term clause; no word, "
             "or more words than the query has left of MAX_WORDS, is refused (ValueError).")
        .def_property_readonly("clauses", &clauseWords,
                               "The clauses in order, each as its list of identifiers (a new list).")
        .def("scored_terms", &SearchQuery::scoredTerms,
             "The distinct identifiers scored, in order of first appearance: term clauses and phrase words.")
        .def("has_phrase", &SearchQuery::hasPhrase, "True when a clause is a phrase of several words.")
        .def("__len__", [](const SearchQuery& q) { return q.clauses().size(); }, "The number of clauses.")
        .def_readonly_static("MAX_WORDS", &SearchQuery::MAX_WORDS);
}

void bindSearchStatistics(py::module_& m) {
    py::class_<SearchStatistics>(
        m, "SearchStatistics",
        "Collection statistics for a ranking: document count, total length (simple-word occurrences) and the "
        "document frequency of each term. The sum over index shards ranks as one index holding them all.")
        .def(py::init<>(), "All zero, no term.")
        .def_readwrite("document_count", &SearchStatistics::documentCount, "Number of documents.")
        .def_readwrite("total_length", &SearchStatistics::totalLength, "Sum of the document lengths.")
        .def_readwrite("document_frequencies", &SearchStatistics::documentFrequencies,
                       "Term identifier -> number of documents holding it (a new dict).")
        .def("add", &SearchStatistics::add, py::arg("shard"), "Adds another shard's statistics to these.")
        .def("average_length", &SearchStatistics::averageLength, "total_length / document_count (0 for none).")
        .def(py::self == py::self, "True when every field is equal.")
        .def(py::self != py::self, "True when a field differs.");
}

std::vector<std::vector<uint32_t>> candidateFrequencies(const SearchCandidates& c) {
    std::vector<std::vector<uint32_t>> rows(c.size());
    for (size_t i = 0; i < c.size(); ++i)
        for (size_t t = 0; t < c.terms().size(); ++t) rows[i].push_back(c.frequency(i, t));
    return rows;
}

template <class Value>
std::vector<uint32_t> column(const SearchCandidates& c, Value value) {
    std::vector<uint32_t> out;
    out.reserve(c.size());
    for (size_t i = 0; i < c.size(); ++i) out.push_back(std::invoke(value, c, i));
    return out;
}

void bindSearchCandidates(py::module_& m) {
    py::class_<SearchCandidates>(
        m, "SearchCandidates",
        "The documents of one index holding every scored term of a query (phrases not checked yet), with their "
        "lengths and term frequencies, and that index's statistics.")
        .def(py::init<>(), "No term, no candidate.")
        .def_property_readonly("terms", &SearchCandidates::terms,
                               "The scored term identifiers; frequencies come in this order.")
        .def_property_readonly(
            "documents", [](const SearchCandidates& c) { return column(c, &SearchCandidates::document); },
            "The candidate documents, ascending (a new list).")
        .def_property_readonly(
            "lengths", [](const SearchCandidates& c) { return column(c, &SearchCandidates::length); },
            "Each candidate's length (0 when lengths were not read).")
        .def_property_readonly("frequencies", &candidateFrequencies,
                               "Per candidate, the frequency of each scored term (a new list of lists).")
        .def_readonly("statistics", &SearchCandidates::statistics, "This index's statistics for the query.")
        .def("__len__", &SearchCandidates::size, "The number of candidates.");
}

std::string scoredRepr(const ScoredDocument& s) {
    return "ScoredDocument(document=" + std::to_string(s.document) +
           ", score=" + py::repr(py::float_(s.score)).cast<std::string>() + ")";
}

std::string spanRepr(const MatchedSpan& s) {
    return "MatchedSpan(position=" + std::to_string(s.position) + ", length=" + std::to_string(s.length) +
           ", clause=" + std::to_string(s.clause) + ")";
}

void bindScoredDocument(py::module_& m) {
    py::class_<ScoredDocument>(m, "ScoredDocument", "A document with its score.")
        .def(py::init<uint32_t, double>(), py::arg("document"), py::arg("score"), "A scored document.")
        .def_readonly("document", &ScoredDocument::document, "Document identifier.")
        .def_readonly("score", &ScoredDocument::score, "Its score.")
        .def(py::self == py::self, "True when document and score are equal.")
        .def(py::self != py::self, "True when document or score differs.")
        .def("__repr__", &scoredRepr, "ScoredDocument(document=..., score=...).");
}

void bindMatchedSpan(py::module_& m) {
    py::class_<MatchedSpan>(m, "MatchedSpan",
                            "An occurrence of a query clause in a document: position and length (as the local "
                            "index stores them; characters for `tulm index`) and the clause's index.")
        .def(py::init([](uint32_t position, uint32_t length, uint32_t clause) {
                 return MatchedSpan{position, length, clause};
             }),
             py::arg("position"), py::arg("length"), py::arg("clause"), "A span with these fields.")
        .def_readonly("position", &MatchedSpan::position, "Where the occurrence begins.")
        .def_readonly("length", &MatchedSpan::length, "Its length (a phrase: first word's start to last word's end).")
        .def_readonly("clause", &MatchedSpan::clause, "Index of the clause in the query.")
        .def(py::self == py::self, "True when all three fields are equal.")
        .def(py::self != py::self, "True when a field differs.")
        .def("__repr__", &spanRepr, "MatchedSpan(position=..., length=..., clause=...).");
}

void bindSearchHit(py::module_& m) {
    py::class_<SearchHit>(m, "SearchHit",
                          "A document found: its score, the occurrences of each clause in it and its best "
                          "passage, the 160-position window holding the most distinct clauses, then the most "
                          "occurrences.")
        .def(py::init<>(), "Document 0, score 0, no frequency, no passage.")
        .def_readonly("document", &SearchHit::document, "Document identifier.")
        .def_readonly("score", &SearchHit::score, "Its score.")
        .def_readonly("frequencies", &SearchHit::frequencies,
                      "Per clause, in query order: occurrences of the term or phrase in the document.")
        .def_readonly("window_start", &SearchHit::windowStart, "Start of the passage's first occurrence.")
        .def_readonly("window_end", &SearchHit::windowEnd, "End of the passage's last-ending occurrence.")
        .def_readonly("spans", &SearchHit::spans, "The occurrences in the passage, by position (MatchedSpan).")
        .def("__repr__",
             [](const SearchHit& h) {
                 return "SearchHit(document=" + std::to_string(h.document) +
                        ", score=" + py::repr(py::float_(h.score)).cast<std::string>() + ", window=(" +
                        std::to_string(h.windowStart) + ", " + std::to_string(h.windowEnd) + "))";
             },
             "SearchHit(document=..., score=..., window=(start, end)).");
}

void bindSearchResults(py::module_& m) {
    py::class_<Results>(m, "SearchResults", "The hits of a search, best first, and the number of candidates.")
        .def(py::init<>(), "No hit, no candidate.")
        .def_readonly("hits", &Results::hits, "The hits (SearchHit), best first.")
        .def_readonly("candidates", &Results::candidates,
                      "Documents holding every scored term: with no phrase in the query, the number of documents "
                      "matching it; with phrases, an upper bound (phrases are checked as far as the hits need).")
        .def_readonly("statistics", &Results::statistics,
                      "The statistics the hits were scored with (this index's, for the query's terms).");
}

// ---------------------------------------------------------------- Searcher

using Open = OpenObject<IndexSearcher, "Searcher">;

// None for the scoring means BM25 with its default parameters.
Scoring scoringOr(const std::optional<Scoring>& scoring) { return scoring ? *scoring : Scoring::bm25(); }

// The shims take their arguments as values (copied while the interpreter
// lock is held) and run through the open object, the lock released.
std::vector<ScoredDocument> rank(Open& self, SearchCandidates candidates, SearchStatistics statistics,
                                 std::optional<Scoring> scoring) {
    return self.run([&](IndexSearcher& s) { return s.rank(candidates, statistics, scoringOr(scoring)); });
}

Results search(Open& self, SearchQuery query, size_t limit, std::optional<Scoring> scoring) {
    return self.run([&](IndexSearcher& s) { return s.search(query, scoringOr(scoring), limit); });
}

void bindSearcher(py::module_& m) {
    Open::bindClass(
        m,
        "Search over one index: the lexicon index, retro lexicon, term index and local index of "
        "file_name_extensionless, opened as readers that must belong together. Documents holding every clause "
        "are ranked (BM25 by default), phrases checked on the local index's positions, and each hit gets its "
        "best passage. Calls release the interpreter lock; the object serialises them itself. close() closes "
        "the files; a closed searcher raises ValueError.")
        .def(Open::init<std::string, std::vector<uint32_t>, uint32_t, bool>(), py::arg("file_name_extensionless"),
             py::arg("documents"), py::arg("specifics_number") = 2, py::arg("word_order") = true,
             "file_name_extensionless: path of the four files without extension.\n"
             "documents: identifiers of the indexed documents. The lengths come from the lengths file "
             "(file_name_extensionless + '.doclengths') when it carries the lexicon's identification; otherwise "
             "N is the number of documents named and their lengths are counted from the local index at the "
             "first BM25 search. An empty list with a lengths file that belongs: the documents it holds (the "
             "word order reads them).\n"
             "specifics_number: the term index's number of specific words (2 for `tulm index`).\n"
             "word_order: True to read the word order of every document named at the first phrase search and "
             "look for phrases there first (many searches); False to read each phrase candidate from the local "
             "index (a process that searches once).")
        .def("word_id", Open::method(&IndexSearcher::wordId), py::arg("words"),
             "Identifier of the term made of these lower-case words (a compound for several); 0 when the lexicon "
             "does not hold it.")
        .def_property_readonly("identification", Open::method(&IndexSearcher::identification),
                               "The lexicon's identification, which every file carries.")
        .def_property_readonly("stored_lengths", Open::method(&IndexSearcher::hasStoredLengths),
                               "True when the document lengths come from the lengths file, False when they are "
                               "counted from the local index.")
        .def("candidates", Open::method(&IndexSearcher::candidates), py::arg("query"),
             py::arg("with_lengths") = true,
             "The documents holding every scored term, with frequencies, lengths (unless with_lengths is False) "
             "and this index's statistics (SearchCandidates).")
        .def("rank", &rank, py::arg("candidates"), py::arg("statistics"), py::arg("scoring") = py::none(),
             "Every candidate scored against the statistics given (those of all shards, summed), best first "
             "(list of ScoredDocument). scoring: None for BM25 with k1 = 1.2, b = 0.75.")
        .def("hit", Open::method(&IndexSearcher::hit), py::arg("query"), py::arg("candidate"),
             "The SearchHit of a candidate, every clause checked on the document's positions and its passage "
             "chosen; None when a clause is not in the document (or the document has no positions).")
        .def("search", &search, py::arg("query"), py::arg("limit") = 10, py::arg("scoring") = py::none(),
             "The best `limit` documents matching every clause (SearchResults), ranked by scoring (None: BM25 "
             "with k1 = 1.2, b = 0.75). An empty query is refused (ValueError).");
}

}  // namespace

void bindSearch(py::module_& m) {
    bindScoring(m);
    bindSearchQuery(m);
    bindSearchStatistics(m);
    bindSearchCandidates(m);
    bindScoredDocument(m);
    bindMatchedSpan(m);
    bindSearchHit(m);
    bindSearchResults(m);
    bindSearcher(m);
}

}  // namespace quorvel::tulmex::bindings
