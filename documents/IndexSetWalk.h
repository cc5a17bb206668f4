// The integrity walk of an index set: the lexicon index, its retro lexicon,
// the term index, the local index (with its companion) and the document
// lengths of one base name, every definition decoded and every reference
// between them followed, as a database's integrity check walks every page.
//
// What it verifies, in one pass over each file (time linear in the files'
// sizes, memory linear in the lexicon's identifiers and the documents):
//
//  - lexicon index: every key's definition decodes, each word lies under
//    its own key, every identifier is handed out once and counted by the
//    identification, every compound's prefix is an identifier;
//  - retro lexicon: every identifier of the lexicon index has the record
//    its definition implies, and each word round-trips (looking up the
//    record's words in the lexicon index gives the identifier back);
//  - term index: every definition decodes under its identifier; each term
//    is a lexicon identifier; each category group lists its documents in
//    increasing order, with a frequency that is the sum of theirs; the
//    specific words (documents, occurrences) are those of the lengths;
//  - local index: every head is read (none shadowed, the count stored is
//    theirs), every document's definition decodes through the reader's own
//    lookup (the companion's, checked against the heads), each term is a
//    lexicon identifier; the occurrences of simple words never overlap, and
//    each is as long as its word (in characters, as the tokeniser counts);
//    each occurrence of a compound starts where one of its first word starts
//    and ends where one of its last word ends;
//  - term index against local index: the postings (term, category,
//    document, frequency) of the one are those of the other, compared term
//    by term and document by document through sums of a 64-bit mix of each
//    posting (a difference is missed only if two sums collide);
//  - document lengths: the documents are those of the local index, each
//    length is its occurrences of simple words, and the totals are the sums.
//
// Problems come back as sentences naming the file and what is wrong; the
// first MAX_PROBLEMS are kept, the others counted. A file that does not open
// stops the walks that need it and says why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::tulmex {

class IndexSetWalk {
public:
    static constexpr size_t MAX_PROBLEMS = 50;

    struct Report {
        std::vector<std::string> problems;
        uint64_t more_problems = 0;        // found beyond MAX_PROBLEMS
        std::vector<std::string> areas;    // per problem: "lexicon", "terms", "local", "lengths"
        uint32_t words = 0;                // lexicon identifiers with a definition
        uint32_t terms = 0;                // term definitions
        uint32_t documents = 0;            // local definitions
        uint64_t postings = 0;             // (term, category, document) of the term index
        uint64_t occurrences = 0;          // places of the local index
        uint64_t simple_occurrences = 0;   // places of simple words
        std::vector<uint32_t> document_idents;  // of the local index's heads, increasing
        std::vector<uint64_t> document_ends;    // per document, where its last occurrence ends (its extent)
    };

    // Walks the files of `fileNameExtensionless` and the document lengths
    // file `lengthsFileName`; `specificsNumber` is the term index's count of
    // specific words.
    static Report walk(const std::string& fileNameExtensionless, const std::string& lengthsFileName,
                       uint32_t specificsNumber);

private:
    // Reads the files through what their classes keep to themselves (the
    // lexicon's definitions key by key, the local index's heads): the
    // classes name IndexSetWalk their friend.
    class Walker;
};

}  // namespace quorvel::tulmex
