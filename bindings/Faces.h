// The Python faces of the library, one function per group of classes. The
// module body calls them in the order in which the classes must be created:
// each class is registered before any later signature refers to it.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvel::tulmex::bindings {

namespace py = pybind11;

void bindStorageRecords(py::module_& m);  // Identification .. IndexStats
void bindLexiconIndex(py::module_& m);    // TulmLexiconIndex
void bindTermIndex(py::module_& m);       // Document, TermCG, TulmTermIndex
void bindLocalIndex(py::module_& m);      // Localisation, Term, CompanionStats, TulmLocalIndex
void bindRetrolexicon(py::module_& m);    // RetroWord, TulmRetrolexicon
void bindLexicon(py::module_& m);         // LexiconChar, TulmLexicon
void bindTokeniser(py::module_& m);       // Tokeniser
void bindDocumentLengths(py::module_& m); // DocumentLengths
void bindIndexSetWalk(py::module_& m);    // IndexSetWalkReport, IndexSetWalk
void bindCollocationLearner(py::module_& m);  // CollocationLearner
void bindPendingFile(py::module_& m);        // PendingCommit, PendingFile
void bindIndexingPipeline(py::module_& m);    // IndexingOptions, IndexTask, IndexOutcome, IndexSummary, IndexingPipeline
void bindSearch(py::module_& m);          // Scoring .. SearchResults, Searcher
void bindFilePassage(py::module_& m);     // cut_passage
void bindInterruptNotice(py::module_& m); // set_interrupt_notice, set_host_handles_interrupts

}  // namespace quorvel::tulmex::bindings
