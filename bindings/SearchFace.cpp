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
#include "search/QueryParser.h"
#include "search/QueryPlanner.h"

namespace quorvel::tulmex::bindings {

namespace {

using Results = TulmSearcher::Results;

// ---------------------------------------------------------------- records

std::string scoringRepr(const Scoring& scoring) {
    // A tf-idf scoring returns here, before k1, b and the floor are read, because its text carries
    // no parameter. The code below therefore deals with the bm25 form alone.
    if (scoring.model() == Scoring::Model::TfIdf) return "Scoring.tf_idf()";
    // Stays empty when the scoring has no idf floor, so the text then ends after b. The test is
    // hasIdfFloor(), not the value, so a floor of 0 is still printed.
    std::string floor;
    if (scoring.hasIdfFloor())
        floor = ", idf_floor=" + py::repr(py::float_(scoring.idfFloor())).cast<std::string>();
    // The numbers go through Python's own float repr, which gives the shortest text that reads
    // back as the same double: 1.2 prints as 1.2, where std::to_string would give 1.200000. This
    // creates Python objects, so the interpreter lock must be held. The default scoring prints as
    // Scoring.bm25(k1=1.2, b=0.75).
    return "Scoring.bm25(k1=" + py::repr(py::float_(scoring.k1())).cast<std::string>() +
           ", b=" + py::repr(py::float_(scoring.b())).cast<std::string>() + floor + ")";
}

// The two models are reached through static factories, and the plain constructor is a lambda that
// calls bm25() with its C++ defaults. The lambda for idf_floor wraps the value in an optional,
// which pybind11/stl.h turns into a float or None, so Python callers test for None rather than for
// a special number.
void bindScoring(py::module_& m) {
    py::class_<Scoring>(m, "Scoring",
                        "How documents are ranked: BM25 (k1, b) over the simple-word lengths of the documents, or "
                        "the tf-idf of the first `tulm search`, which needs no lengths.")
        .def(py::init([] { return Scoring::bm25(); }), "BM25 with k1 = 1.2, b = 0.75.")
        .def_static("bm25", &Scoring::bm25, py::arg("k1") = Scoring::DEFAULT_K1, py::arg("b") = Scoring::DEFAULT_B,
                    "BM25 with these parameters; k1 >= 0 and 0 <= b <= 1 (ValueError otherwise).")
        .def_static("tf_idf", &Scoring::tfIdf, "(1 + ln tf) * ln(1 + N / df), summed over the terms.")
        .def("with_idf_floor", &Scoring::withIdfFloor, py::arg("floor"),
             "This BM25 with the classic idf ln((N - df + 0.5) / (df + 0.5)) floored at `floor` (>= 0): a word "
             "in more than half the documents weighs `floor`. ValueError for tf-idf or a bad floor.")
        .def_property_readonly(
            "idf_floor", [](const Scoring& s) { return s.hasIdfFloor() ? std::optional<double>(s.idfFloor()) : std::nullopt; },
            "The idf floor, or None for the idf ln((N + 1) / (df + 0.5)).")
        .def_property_readonly(
            "model", [](const Scoring& s) { return s.model() == Scoring::Model::Bm25 ? "bm25" : "tf-idf"; },
            "'bm25' or 'tf-idf'.")
        .def_property_readonly("k1", &Scoring::k1, "BM25's k1 (0 for tf-idf).")
        .def_property_readonly("b", &Scoring::b, "BM25's b (0 for tf-idf).")
        .def("__repr__", &scoringRepr, "Scoring.bm25(k1=..., b=...) or Scoring.tf_idf().");
}

// Copies the identifiers out clause by clause, so a change to the Python list does not reach the
// query. Element i belongs to the clause index i that add_term, add_phrase and add_near return. A
// near clause appears here as a plain list of words, like a phrase; the `near` property tells them
// apart.
std::vector<std::vector<uint32_t>> clauseWords(const SearchQuery& query) {
    std::vector<std::vector<uint32_t>> out;
    for (const SearchQuery::Clause& clause : query.clauses()) out.push_back(clause.words);
    return out;
}

// The add methods change the query in place. The shims further down (search, count_matches,
// query_statistics) take the query by value, so a clause added from another thread while they run
// does not affect them. Since __len__ is defined and __bool__ is not, a query without clauses is
// false in a Python condition.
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
        .def("add_near", &SearchQuery::addNear, py::arg("words"), py::arg("distance"),
             "Adds a near clause: simple-word identifiers that must all occur, in any order, within a span of the "
             "document holding at most `distance` other words; returns its index. One word makes a term clause.")
        .def_property_readonly(
            "near", [](const SearchQuery& q) {
                // Parallel to `clauses`, with one entry for each clause. The choice rests on
                // isNear(), not on the distance's value, so a distance of 0 on a near clause comes
                // out as 0 and not as None. A term clause followed by a near clause of distance 3
                // gives [None, 3].
                std::vector<std::optional<uint32_t>> out;
                for (const SearchQuery::Clause& c : q.clauses())
                    out.push_back(c.isNear() ? std::optional<uint32_t>(c.distance) : std::nullopt);
                return out;
            },
            "Per clause, its distance when it is a near clause, otherwise None.")
        .def_property_readonly(
            "match", [](const SearchQuery& q) { return q.match().render(); },
            "The match expression over the clause indices, as text: AND(0, OR(1, 2), NOT(3)).")
        .def("is_conjunction", &SearchQuery::isConjunction, "True when every clause must hold and none is negated.")
        .def("positive_clauses", &SearchQuery::positiveClauses,
             "Per clause, True when it stands outside every NOT (its words are scored).")
        .def("has_phrase", &SearchQuery::hasPhrase, "True when a clause is a phrase of several words.")
        .def("__len__", [](const SearchQuery& q) { return q.clauses().size(); }, "The number of clauses.")
        .def_readonly_static("MAX_WORDS", &SearchQuery::MAX_WORDS);
}

// Shards are combined by adding the raw sums, not the averages: 100 documents of total length 2000
// plus 50 of total length 400 make 150 and 2400, an average of 16, whereas the mean of the two
// averages (20 and 8) would be 14. Frequencies are keyed by term identifier, so a sum has meaning
// only across shards that number their terms alike. As document_frequencies reads as a new dict,
// change it by assigning a whole dict back.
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

// Builds one row per candidate and one column per scored term, reading each cell through
// frequency(i, t). With terms [7, 9], row 0 is the first candidate's frequency of 7, then of 9.
// The outer vector is sized first, so each candidate has a row even when there is no scored term.
std::vector<std::vector<uint32_t>> candidateFrequencies(const SearchCandidates& c) {
    std::vector<std::vector<uint32_t>> rows(c.size());
    // Here i is the candidate's place in the set, not its document identifier; `documents` at the
    // same place gives the identifier. Likewise t is a place in terms(), not a term identifier.
    for (size_t i = 0; i < c.size(); ++i)
        for (size_t t = 0; t < c.terms().size(); ++t) rows[i].push_back(c.frequency(i, t));
    return rows;
}

// Reads one number per candidate into a list. Value is whatever std::invoke can call with the
// candidates and a place; the bindings pass the member functions `document` and `length`, so both
// columns have the same order and the same number of entries.
template <class Value>
std::vector<uint32_t> column(const SearchCandidates& c, Value value) {
    std::vector<uint32_t> out;
    out.reserve(c.size());
    // std::invoke is what lets a pointer to a member function be used here: it calls that member
    // on c with argument i. The plain form value(c, i) would not compile for such a pointer.
    for (size_t i = 0; i < c.size(); ++i) out.push_back(std::invoke(value, c, i));
    return out;
}

// documents, lengths and frequencies are parallel: the same place in each speaks of the same
// candidate. They are rebuilt at each read, so a loop should read them once beforehand.
// `statistics` comes back as a reference into its owner; when summing shards, start from a fresh
// SearchStatistics() and add to that, which leaves each shard's own figures as they were.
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

// The score uses Python's float repr, so no digits are lost, and the names match the constructor's
// keywords. For a finite score the text can thus be evaluated to rebuild the record, for instance
// ScoredDocument(document=7, score=1.5).
std::string scoredRepr(const ScoredDocument& s) {
    return "ScoredDocument(document=" + std::to_string(s.document) +
           ", score=" + py::repr(py::float_(s.score)).cast<std::string>() + ")";
}

// The three fields are integers, so std::to_string is exact and no Python object is needed. The
// names and their order match the constructor's keywords; keep them in step if either changes.
std::string spanRepr(const MatchedSpan& s) {
    return "MatchedSpan(position=" + std::to_string(s.position) + ", length=" + std::to_string(s.length) +
           ", clause=" + std::to_string(s.clause) + ")";
}

// The fields are read-only, so a ranked list cannot have its scores altered element by element;
// build a new record instead. The document is a uint32_t, so a negative number or one past
// 4294967295 is refused with TypeError when the argument is converted.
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
                 // The braces assign by place, and the three values have the same type. A changed
                 // order of fields in MatchedSpan would still compile and silently swap the
                 // numbers, so this line has to follow the struct. MatchedSpan(12, 5, 0) starts at
                 // 12, is 5 long and belongs to clause 0.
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

// `frequencies` is indexed by clause, and each span's `clause` is an index into that same order,
// so frequencies[span.clause] is the count for the whole document while `spans` covers the passage
// only. A clause may therefore have a higher frequency than it has spans here.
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
                 // Prints the identity, the score and the passage bounds and leaves out spans and
                 // frequencies, so a printed list of hits stays readable. A hit reads as
                 // SearchHit(document=7, score=1.5, window=(120, 240)). Unlike the reprs of the
                 // scored document and the span, this text is not a constructor call.
                 return "SearchHit(document=" + std::to_string(h.document) +
                        ", score=" + py::repr(py::float_(h.score)).cast<std::string>() + ", window=(" +
                        std::to_string(h.windowStart) + ", " + std::to_string(h.windowEnd) + "))";
             },
             "SearchHit(document=..., score=..., window=(start, end)).");
}

// `candidates` has to be read together with `exact`: 40 candidates with exact False means at most
// 40 matching documents, not 40. To get the exact figure, a caller passes count=True to
// Searcher.search or uses count_matches.
void bindSearchResults(py::module_& m) {
    py::class_<Results>(m, "SearchResults", "The hits of a search, best first, and the number of candidates.")
        .def(py::init<>(), "No hit, no candidate.")
        .def_readonly("hits", &Results::hits, "The hits (SearchHit), best first.")
        .def_readonly("candidates", &Results::candidates,
                      "Documents matching the query on the term index (phrase and near clauses as their words): "
                      "with `exact`, the number of documents matching it; otherwise an upper bound.")
        .def_readonly("exact", &Results::exact,
                      "True when `candidates` is the exact number of matching documents (no phrase or near left "
                      "unchecked, nothing skipped by the ranking).")
        .def_readonly("statistics", &Results::statistics,
                      "The statistics the hits were scored with (this index's, for the query's terms).");
}

// Shared by the `kind` of QueryNode, that of QueryLeaf and the leaf_rows tuples, so the three
// agree on the spelling. The pointers are to string literals, which live as long as the program,
// so nothing has to own them. Python code compares these words, which makes them part of the
// interface.
const char* kindName(QueryNode::Kind kind) {
    // With no default label, a compiler that checks switches over enumerations can point at a kind
    // added later and not named here. A default would silence that.
    switch (kind) {
        case QueryNode::Kind::WORD: return "word";
        case QueryNode::Kind::PHRASE: return "phrase";
        case QueryNode::Kind::NEAR: return "near";
        case QueryNode::Kind::PREFIX: return "prefix";
        case QueryNode::Kind::AND: return "and";
        case QueryNode::Kind::OR: return "or";
        case QueryNode::Kind::NOT: return "not";
    }
    // Reached only by a value that none of the cases names. Without it, control would run off the
    // end of a function that must return a pointer, which is undefined behaviour.
    return "";
}

// Turns the Python word into the parser's mode; the comparison is exact, so 'ALL' or an empty
// string is refused. The failing path creates Python objects, so call this while the interpreter
// lock is held, as parse_query and prepare both do.
QueryParser::Match matchOf(const std::string& match) {
    if (match == "all") return QueryParser::Match::ALL;
    if (match == "any") return QueryParser::Match::ANY;
    // The refused value is shown through Python's repr, so its quotes and any blanks stay visible:
    // passing ANY gives "match must be 'all' or 'any', not 'ANY'".
    throw py::value_error("match must be 'all' or 'any', not " + py::repr(py::str(match)).cast<std::string>());
}

// Two stages are exposed here. parse_query yields a QueryNode tree from the text alone, needing no
// index; QueryPlan and its QueryLeaf records describe a text once planned on an index, and
// prepare_query, bound with the Searcher, returns them. The same text may thus give one tree but
// different identifiers and prefix words on different indexes.
void bindQueryLanguage(py::module_& m) {
    py::class_<QueryNode>(m, "QueryNode",
                          "A node of a parsed query: a leaf (word, phrase, near, prefix) or an operator (and, or, "
                          "not) with children.")
        .def(py::init<>(), "A word with no word (parse_query makes the nodes).")
        .def_property_readonly("kind", [](const QueryNode& n) { return kindName(n.kind); },
                               "'word', 'phrase', 'near', 'prefix', 'and', 'or' or 'not'.")
        .def_readonly("text", &QueryNode::text, "A leaf as written.")
        .def_readonly("words", &QueryNode::words, "A leaf's words, lower case (a prefix: the prefix).")
        .def_readonly("distance", &QueryNode::distance, "A near leaf's distance.")
        .def_readonly("position", &QueryNode::position, "Where the node begins, in characters of the query.")
        .def_readonly("children", &QueryNode::children, "An operator's children.")
        .def("render", &QueryNode::render, "The tree as text: AND(a, OR(b, \"c d\"), NOT(e)), NEAR(a b, 3), pre*.")
        .def("__repr__", [](const QueryNode& n) { return "QueryNode(" + n.render() + ")"; });
    // matchOf is evaluated as an argument, so a wrong `match` raises before the text is parsed.
    // The call holds the interpreter lock throughout, since unlike the Searcher's functions it
    // does not go through an open object.
    m.def(
        "parse_query", [](const std::string& text, const std::string& match) { return QueryParser::parse(text, matchOf(match)); },
        py::arg("text"), py::arg("match") = "all",
        "The tree of a query text (QueryNode). match: 'all' (terms side by side must all hold) or 'any' (any "
        "of them). What the text cannot mean raises ValueError naming the character where.");

    // For a word, phrase or near leaf, idents runs parallel to words: a phrase whose second word
    // is unknown has identifiers such as [17, 0]. For a prefix, words holds the prefix itself, and
    // idents runs parallel to expansions instead. Code that pairs the lists must look at kind
    // first.
    py::class_<QueryPlanner::Leaf>(m, "QueryLeaf",
                                   "A leaf of a query as planned on one index: its text, kind, words, their "
                                   "identifiers, and its clauses in the SearchQuery.")
        .def(py::init<>(), "An empty leaf (Searcher.prepare makes them).")
        .def_readonly("text", &QueryPlanner::Leaf::text, "As written.")
        .def_property_readonly("kind", [](const QueryPlanner::Leaf& l) { return kindName(l.kind); },
                               "'word', 'phrase', 'near' or 'prefix'.")
        .def_readonly("words", &QueryPlanner::Leaf::words, "Its words (a prefix: the prefix).")
        .def_readonly("idents", &QueryPlanner::Leaf::idents,
                      "Per word its identifier, 0 when not in the lexicon (a prefix: per word found).")
        .def_readonly("distance", &QueryPlanner::Leaf::distance, "A near leaf's distance.")
        .def_readonly("position", &QueryPlanner::Leaf::position, "Where it begins, in characters of the query.")
        .def_readonly("negated", &QueryPlanner::Leaf::negated, "True under a NOT.")
        .def_readonly("clauses", &QueryPlanner::Leaf::clauses, "Its clause indices in the SearchQuery.")
        .def_readonly("expansions", &QueryPlanner::Leaf::expansions, "A prefix: the words found.");
    // The clause indices in each leaf refer to this plan's own `query`, so a leaf must not be
    // combined with the query of another plan. `leaves` is turned into a new list at each read,
    // while `query` is a reference into the plan that keeps it alive.
    py::class_<QueryPlanner::Plan>(m, "QueryPlan", "A query text planned on one index.")
        .def(py::init<>(), "An empty plan (Searcher.prepare makes them).")
        .def_readonly("query", &QueryPlanner::Plan::query, "The SearchQuery.")
        .def_readonly("leaves", &QueryPlanner::Plan::leaves, "The leaves, in the order of the text.")
        .def_readonly("tree", &QueryPlanner::Plan::tree, "The parse tree, rendered.")
        .def_property_readonly(
            "leaf_rows",
            [](const QueryPlanner::Plan& plan) {
                // Each leaf becomes one flat tuple, so Python makes a single call instead of nine
                // attribute reads per leaf. The inner vectors first become lists, then tuples, so
                // a row is immutable throughout. Readers unpack by place: changing the order or
                // number of entries breaks them, and the docstring has to change as well.
                py::list rows;
                for (const QueryPlanner::Leaf& l : plan.leaves)
                    rows.append(py::make_tuple(l.text, kindName(l.kind), py::tuple(py::cast(l.words)),
                                               py::tuple(py::cast(l.idents)), l.distance, l.position, l.negated,
                                               py::tuple(py::cast(l.clauses)), py::tuple(py::cast(l.expansions))));
                return rows;
            },
            "The leaves as tuples (text, kind, words, idents, distance, position, negated, clauses, expansions), "
            "read in one call.");
    // Stores a Python int copied when the module is set up. Assigning to the attribute from Python
    // changes neither the planner's limit nor the default of words_with_prefix, which was taken
    // from the C++ constant too.
    m.attr("MAX_EXPANSION") = QueryPlanner::MAX_EXPANSION;
}

// ---------------------------------------------------------------- Searcher

using Open = OpenObject<IndexSearcher, "Searcher">;

// None for the scoring means BM25 with its default parameters.
Scoring scoringOr(const std::optional<Scoring>& scoring) { return scoring ? *scoring : Scoring::bm25(); }

// The shims take their arguments as values (copied while the interpreter
// lock is held) and run through the open object, the lock released.
std::vector<ScoredDocument> rank(Open& self, SearchCandidates candidates, SearchStatistics statistics,
                                 std::optional<Scoring> scoring) {
    // The lambda may hold references because run returns its result before this function ends, and
    // the arguments belong to this call alone. Another thread calling add() on the Python
    // statistics meanwhile alters its own object, not this copy. scoringOr works on C++ values
    // only, so it can run without the interpreter lock.
    return self.run([&](IndexSearcher& s) { return s.rank(candidates, statistics, scoringOr(scoring)); });
}

// pybind11 pairs the names and defaults given in bindSearcher with these parameters by place. The
// three neighbouring flags have the same type, so swapping two of them here or there would still
// compile and would exchange their meaning; add or move a parameter in both places at once.
Results search(Open& self, SearchQuery query, size_t limit, std::optional<Scoring> scoring, bool positions,
               bool exhaustive, bool count, std::optional<SearchStatistics> statistics) {
    // Starts from the defaults of TulmSearcher::Options, so a field not set below keeps its own
    // default. The options are filled before run is entered and are only read inside it.
    TulmSearcher::Options options;
    options.positions = positions;
    options.exhaustive = exhaustive;
    options.count = count;
    // The two optionals are treated differently: a missing scoring is replaced here by the default
    // BM25, while missing statistics are handed on still empty, which stands for the index's own.
    return self.run([&](IndexSearcher& s) { return s.search(query, scoringOr(scoring), limit, options, statistics); });
}

QueryPlanner::Plan prepare(Open& self, std::string text, std::string match) {
    // Must stay ahead of run: matchOf builds Python objects and may throw a Python ValueError,
    // which needs the interpreter lock, and the lambda below runs without it. What the lambda
    // captures is then a plain enumeration value and a C++ string.
    const QueryParser::Match mode = matchOf(match);
    return self.run([&](IndexSearcher& s) { return s.prepare(text, mode); });
}

// Calls that need no adapting are bound straight from IndexSearcher through Open::method. Those
// that turn None into a default or gather flags into options go through rank and search above.
// Either way the open object is in between, so a new method must not reach the IndexSearcher
// around it, or it would lose the mutex and the check for a closed searcher.
void bindSearcher(py::module_& m) {
    // For a search over shards, the methods are used in this order: candidates on each shard, the
    // sum of their statistics, rank on each shard with that sum, a merge by score, then hit for
    // the documents kept. Because hit may return None when a phrase fails on the positions, the
    // merge should keep more documents in reserve than it has to return.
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
             py::arg("positions") = true, py::arg("exhaustive") = false, py::arg("count") = false,
             py::arg("statistics") = py::none(),
             "The best `limit` documents matching the query (SearchResults), ranked by scoring (None: BM25 "
             "with k1 = 1.2, b = 0.75). An empty query is refused (ValueError).\n"
             "positions: False gives the hits whose match needs no position check without reading the local "
             "index (no spans). exhaustive: score every candidate (the reference of the pruning). count: check "
             "every candidate so that `candidates` is exact. statistics: those to score with (a sharded search's "
             "sums); None: this index's.");

    // The query language's calls on a searcher, as functions of the module
    // (the class keeps its methods): closed searchers refuse them the same way.
    m.def(
        "prepare_query", &prepare, py::arg("searcher"), py::arg("text"), py::arg("match") = "all",
        "A query text parsed and planned over the searcher's lexicon and vocabulary (QueryPlan); ValueError with "
        "the character where the text cannot mean anything.");
    // Takes no limit and returns only a number, so it suits a caller who wants the total without
    // hits. The query is a copy owned by this call, which the lambda can reference while the
    // interpreter lock is released.
    m.def(
        "count_matches", [](Open& self, SearchQuery query) { return self.run([&](IndexSearcher& s) { return s.count(query); }); },
        py::arg("searcher"), py::arg("query"),
        "The exact number of documents matching the query, phrases and near clauses checked on positions.");
    // Gives the figures a sharded search needs without building candidate lists: add up the
    // results of the shards, then pass the sum as `statistics` to each shard's search, so that
    // scores from different shards can be compared.
    m.def(
        "query_statistics",
        [](Open& self, SearchQuery query, bool withLengths) {
            return self.run([&](IndexSearcher& s) { return s.statistics(query, withLengths); });
        },
        py::arg("searcher"), py::arg("query"), py::arg("with_lengths") = true,
        "The searcher's statistics for the query's scored terms (SearchStatistics).");
    // A result cut at the limit carries no mark of it. To learn whether more words exist, ask for
    // one more than needed: if 10 are wanted and a call with limit 11 returns 11, there are
    // others. The limit is a size_t, so a negative number is refused when the argument is
    // converted.
    m.def(
        "words_with_prefix",
        [](Open& self, std::string prefix, size_t limit) {
            return self.run([&](IndexSearcher& s) { return s.wordsWithPrefix(prefix, limit); });
        },
        py::arg("searcher"), py::arg("prefix"), py::arg("limit") = QueryPlanner::MAX_EXPANSION,
        "(word, identifier) of the searcher's simple words beginning with prefix, in byte order, at most limit.");
}

}  // namespace

// The order puts a record before the classes that hold it: statistics before candidates, spans
// before hits, hits before results, SearchQuery before QueryPlan, and Searcher last. pybind11
// writes the signatures into the docstrings as each method is defined, and a class not registered
// by then would appear under its C++ name. Call this once per module, since registering a class
// twice raises an error.
void bindSearch(py::module_& m) {
    bindScoring(m);
    bindSearchQuery(m);
    bindSearchStatistics(m);
    bindSearchCandidates(m);
    bindScoredDocument(m);
    bindMatchedSpan(m);
    bindSearchHit(m);
    bindSearchResults(m);
    bindQueryLanguage(m);
    bindSearcher(m);
}

}  // namespace quorvel::tulmex::bindings
