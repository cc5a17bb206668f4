// Python face of the local index: the records Localisation, Term and
// CompanionStats, then the class TulmLocalIndex.
#include <set>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/Faces.h"
#include "bindings/OpenObject.h"
#include "bindings/PadFileMethods.h"
#include "bindings/RecordViews.h"
#include "documents/TulmLocalIndex.h"

namespace quorvel::tulmex::bindings {

namespace {

using Localisation = TulmLocalIndex::Localisation;
using Term = TulmLocalIndex::Term;
using Identification = TulmLocalIndex::Identification;
using Open = OpenObject<TulmLocalIndex, "TulmLocalIndex">;
using CompanionStats = TulmLocalIndex::CompanionStats;

// The move constructor handed to the pybind11 caster, whose signature demands a const void
// pointer. Casting the const away is allowed because the source is an element of getLocalDef's own
// non-const vector, which is dropped afterwards. The places of the term change hands without being
// copied, and the Python object owns the new Term.
void* moveTerm(const void* term) { return new Term(std::move(*const_cast<Term*>(static_cast<const Term*>(term)))); }

// getLocalIndex's out-parameter as "a list of Term, or None". The list is
// filled here with the Term type found once, where the generic conversion of
// a vector looks it up again for every element (a document has hundreds).
py::object getLocalDef(Open& self, uint32_t ident) {
    // Filled in place through the reference the lambda captures. Open::method cannot bind such a
    // function, because it moves its arguments and a moved value does not bind to an
    // out-parameter.
    std::vector<Term> localDef;
    // By the time run() returns, the interpreter lock is held again and the mutex is free, so None
    // and the list below can be built here. The vector belongs to this call alone, and another
    // thread may already be using the index.
    if (!self.run([&](TulmLocalIndex& index) { return index.getLocalIndex(ident, localDef); })) return py::none();
    // Looked up on the first call that finds a document and kept for the rest of the process. Term
    // must be registered by then, which bindLocalIndex sees to by calling bindTerm before the
    // class that uses it.
    static const py::detail::type_info* termType = py::detail::get_type_info(typeid(Term));
    // A list made with a size starts with null slots, so each one has to be filled before the list
    // reaches Python code.
    py::list terms(localDef.size());
    for (size_t i = 0; i < localDef.size(); ++i) {
        // The move policy uses moveTerm, so the copy constructor can be null. The parent is empty
        // because the new object owns its Term and depends on no other object.
        py::handle term = py::detail::type_caster_generic::cast(&localDef[i], py::return_value_policy::move, {},
                                                                termType, nullptr, &moveTerm);
        // A null handle means that a Python error is set. Throwing here destroys the half-filled
        // list, which Python can do with slots that are still null.
        if (!term) throw py::error_already_set();
        // The macro takes over the reference that the cast returned, so nothing is released or
        // added here. An ordinary item assignment would add a second reference and leak the term.
        // It also does not release a previous item, which is right only because the slot is still
        // null.
        PyList_SET_ITEM(terms.ptr(), static_cast<Py_ssize_t>(i), term.ptr());
    }
    return terms;
}

// getLocalIndex reduced to the distinct term identifiers, or None.
py::object getTermIdents(Open& self, uint32_t ident) {
    std::vector<Term> localDef;
    if (!self.run([&](TulmLocalIndex& index) { return index.getLocalIndex(ident, localDef); })) return py::none();
    // One term can have several records, for instance one per category: records for terms 7, 3 and
    // 7 give {3, 7}. The cast below makes a Python set, so the ascending order is not kept.
    std::set<uint32_t> terms;
    for (const Term& term : localDef) terms.insert(term.term);
    return py::cast(terms);
}

// getLocalLength's out-parameter as "an int, or None".
py::object getLocalLength(Open& self, uint32_t ident) {
    uint32_t termCount = 0;
    // The return value, not the count, tells whether the document exists, so the initial 0 never
    // reaches Python for a missing one. The count is of records, not of distinct terms: records
    // for terms 7, 3 and 7 give 3, where getTermIdents gives two identifiers.
    if (!self.run([&](TulmLocalIndex& index) { return index.getLocalLength(ident, termCount); })) return py::none();
    return py::int_(termCount);
}

// Both fields are writable, and an object read from a Term's localisation is a view: setting
// t.localisation[0].position = 5 changes the term itself. The length is a uint32_t here, so a
// value above 255 is accepted by this record although the file cannot hold it.
void bindLocalisation(py::module_& m) {
    py::class_<Localisation>(m, "Localisation", "One place of a term in a document.")
        .def(py::init<>(), "Position 0, length 0.")
        .def(py::init<uint32_t, uint32_t>(), py::arg("position"), py::arg("length"),
             "position: where the occurrence begins (any unit the caller chooses); length: its length, 0-255 "
             "in the file.")
        .def_readwrite("position", &Localisation::position, "Where the occurrence begins.")
        .def_readwrite("length", &Localisation::length, "Length of the occurrence; the file stores 0-255.");
}

// cg is a uint8_t, so pybind11 refuses 256 or -1 with a TypeError instead of wrapping it. The
// constructor with places takes a list of its own and moves it into the new record, so the
// Localisation objects passed in stay independent of the term.
void bindTerm(py::module_& m) {
    py::class_<Term> cls(m, "Term", "A term of a document with its category and places.");
    cls.def(py::init<>(), "Term 0, category 0, no places.")
        .def(py::init<uint32_t, uint8_t>(), py::arg("term"), py::arg("cg"),
             "term: the term identifier; cg: category code 0-255; no places yet.")
        .def(initWithSequence<Term, uint32_t, uint8_t>(&Term::localisation), py::arg("term"), py::arg("cg"),
             py::arg("localisation"),
             "term: the term identifier; cg: category code 0-255; localisation: a list of Localisation, "
             "copied in order.")
        .def_readwrite("term", &Term::term, "Term identifier.")
        .def_readwrite("cg", &Term::cg, "Category code, 0-255.");
    // Since reading gives a new list, t.localisation.append(x) changes only that list. To add a
    // place, build the longer list and assign it, which goes through replaceSequence. The limit of
    // 255 is not checked by the assignment.
    defSequence(cls, "localisation", &Term::localisation,
                "The places, in order, at most 255 (a new list of views; assigning replaces them all, and views "
                "taken before keep their values but no longer reach this term).");
}

// A plain record of values: writing a field changes this object only, neither the companion file
// nor the index. The type of identification is not registered here, so it must be registered
// elsewhere before that field is read or set from Python.
void bindCompanionStats(py::module_& m) {
    py::class_<CompanionStats>(m, "CompanionStats",
                               "The companion file of a local index (its identifier translation), as "
                               "analyse_companion() finds it.")
        .def(py::init<>(), "Nothing present, every count 0.")
        .def_readwrite("file_name", &CompanionStats::file_name, "Full name of the companion file.")
        .def_readwrite("present", &CompanionStats::present, "True when the file exists.")
        .def_readwrite("matches", &CompanionStats::matches,
                       "True when it describes the local index as the index is now (opening then reads no "
                       "document).")
        .def_readwrite("in_use", &CompanionStats::in_use,
                       "True when the analysed object looks documents up through a companion.")
        .def_readwrite("problem", &CompanionStats::problem, "Why it does not match; '' when it does.")
        .def_readwrite("pairs_count", &CompanionStats::pairs_count, "Documents in its sorted part.")
        .def_readwrite("changes_count", &CompanionStats::changes_count, "Changes appended after them.")
        .def_readwrite("file_size", &CompanionStats::file_size, "Size of the file in bytes.")
        .def_readwrite("last_internal_id", &CompanionStats::last_internal_id,
                       "Its stamp: the index's last internal identifier.")
        .def_readwrite("doc_count", &CompanionStats::doc_count, "Its stamp: the index's document count.")
        .def_readwrite("identification", &CompanionStats::identification,
                       "Its stamp: the index's identification.")
        .def_readwrite("index_size", &CompanionStats::index_size, "Its stamp: the index's file size in bytes.");
}

// The three readers are bound as free functions because each turns an out-parameter and a bool
// into a value or None. The other methods are bound directly through Open::method, set_local_def
// included: its list is converted to C++ records before the lock is released, so changing the
// Python terms during the write has no effect on it.
void bindLocalIndexClass(py::module_& m) {
    auto cls = Open::bindClass(
        m,
        "The forward index: for every document (by the caller's identifier), its terms with categories, "
        "positions and lengths, in the file file_name_extensionless + '.tulmlocalindex'.")
        .def(Open::init<std::string, bool, Identification, uint32_t>(),
             py::arg("file_name_extensionless"), py::arg("is_writer"), py::arg("lexicon_identification"),
             py::arg("indirection_bloc_size") = 0,
             "file_name_extensionless: path without extension.\n"
             "is_writer: open for writing (creates the file when missing) or read only.\n"
             "lexicon_identification: the identification the file must carry, Identification() to accept any.\n"
             "indirection_bloc_size: entries per block; needed to create the file and to let it grow.")
        .def("get_local_def", &getLocalDef, py::arg("ident"),
             "The document's terms (list of Term, in stored order), or None when it has no definition.")
        .def("get_local_length", &getLocalLength, py::arg("ident"),
             "The number of term records of the document, or None when it has no definition.")
        .def("get_term_idents", &getTermIdents, py::arg("ident"),
             "The set of distinct term identifiers of the document, or None when it has no definition.")
        .def("set_local_def", Open::method(&TulmLocalIndex::setLocalDef), py::arg("ident"), py::arg("local_def"),
             py::arg("file_identification"),
             "Stores the document's terms (an empty list erases the document) and writes file_identification "
             "(the lexicon's current identification) into the trailer. At most 255 places per term and "
             "lengths 0-255. An interrupt waits until the write is complete.")
        .def("get_doc_count", Open::method(&TulmLocalIndex::getDocCount),
             "Number of documents, as the last write stored it.")
        .def("get_companion_file_name", Open::method(&TulmLocalIndex::getCompanionFileName),
             "Full name of the companion file: file_name_extensionless + '.tulmlocalmap'.")
        .def("analyse_companion", Open::method(&TulmLocalIndex::analyseCompanion),
             "The companion file as it is now, compared with the index (CompanionStats).");
    // get_file_name goes through run() like the rest and raises ValueError once the object is
    // closed. ENTRY_SIZE belongs to the class and stays readable.
    defPadFileMethods(cls, "Full name of the local index file.");
}

}  // namespace

// The records come before the class so that the signatures pybind11 writes into the docstrings
// show their Python names; for the same reason Localisation precedes Term. Call it once per
// interpreter, since registering a type a second time raises an error.
void bindLocalIndex(py::module_& m) {
    bindLocalisation(m);
    bindTerm(m);
    bindCompanionStats(m);
    bindLocalIndexClass(m);
}

}  // namespace quorvel::tulmex::bindings
