"""A tour of the tulm library without the command-line tool.

Registers the words of three tiny documents in a lexicon index (with its retro
lexicon), stores their postings in a term index and their positions in a local
index, then reopens everything as readers, as another process would, and
answers a question with it: which documents hold "index", and where?

    python examples/library_tour.py [FOLDER]

Without FOLDER the files go to a temporary folder that is removed at the end.
"""

from __future__ import annotations

import re
import sys
import tempfile
from collections import Counter
from pathlib import Path

import tulm

DOCUMENTS = {
    1: "an index maps words to documents",
    2: "a local index maps documents to words and positions",
    3: "the lexicon gives every word an identifier",
}
WORD = 1  # the one category code of this tour


def write(base: str) -> None:
    # The lexicon index hands out identifiers; its retro lexicon spells them back.
    lexicon = tulm.TulmLexiconIndex(base, True, True, 1024, 1024)
    tokens = {doc: [(m.group(), m.start()) for m in re.finditer(r"\w+", text)] for doc, text in DOCUMENTS.items()}
    ids = {word: lexicon.add_word([word]) for words in tokens.values() for word, _ in words}
    ident = lexicon.get_identification()  # every file of the set is written against this state

    # Term index: term -> [category group -> documents and frequencies].
    terms = tulm.TulmTermIndex(base, True, ident, 1, 1024)
    postings: dict[int, Counter[int]] = {}
    for doc, words in tokens.items():
        for word, _ in words:
            postings.setdefault(ids[word], Counter())[doc] += 1
    for term, docs in sorted(postings.items()):
        group = tulm.TermCG(WORD, sum(docs.values()), [tulm.Document(d, f) for d, f in sorted(docs.items())])
        terms.set_term_def(term, [group], ident, [len(DOCUMENTS)])

    # Local index: document -> terms with their positions and lengths.
    local = tulm.TulmLocalIndex(base, True, ident, 1024)
    for doc, words in tokens.items():
        records = [tulm.Term(ids[word], WORD, [tulm.Localisation(position, len(word))]) for word, position in words]
        local.set_local_def(doc, records, ident)


def read(base: str) -> None:
    # Readers check that the term and local indexes belong to this lexicon.
    lexicon = tulm.TulmLexiconIndex(base, False, True)
    ident = lexicon.get_identification()
    terms = tulm.TulmTermIndex(base, False, ident, 1)
    local = tulm.TulmLocalIndex(base, False, ident)

    term = lexicon.get_word_id(["index"])
    print(f'"index" has identifier {term}; lexicon at {ident}')
    for group in terms.get_term_def(term) or []:
        for document in group.documents:
            places = [
                loc.position
                for record in local.get_local_def(document.ident) or []
                if record.term == term
                for loc in record.localisation
            ]
            print(f"  document {document.ident}: {document.frequency} time(s), at {places}")
    first = sorted(local.get_term_idents(1) or [])
    print("document 1 spelled back:", " ".join((lexicon.get_components(t) or ["?"])[0] for t in first))
    print("term index:", terms.get_specific_words()[0], "documents,", terms.analyse_index().used_count, "terms")


def main(argv: list[str]) -> None:
    if len(argv) > 1:
        folder = Path(argv[1])
        folder.mkdir(parents=True, exist_ok=True)
        write(str(folder / "tour"))
        read(str(folder / "tour"))
        return
    with tempfile.TemporaryDirectory() as tmp:
        write(str(Path(tmp) / "tour"))
        read(str(Path(tmp) / "tour"))


if __name__ == "__main__":
    main(sys.argv)
