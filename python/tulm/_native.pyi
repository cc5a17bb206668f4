"""Native (C++) implementation of the tulm core index stack"""

from collections.abc import Mapping, Sequence
from typing import ClassVar, overload, type_check_only

@type_check_only
class _BindingType(type):
    """The metaclass of every class of the module (the binding layer's own)."""

class TulmError(RuntimeError):
    """A library failure; its message names the error kind, the operation and the file."""

# ---------------------------------------------------------------- records

class Identification(metaclass=_BindingType):
    """The lexicon state a file was written against; (0, 0) as expected identification accepts any file."""

    lexicon_words_nb: int
    lexicon_time: int
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, lexicon_words_nb: int, lexicon_time: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

class Repartition(metaclass=_BindingType):
    """Distribution of a list of integer values."""

    count: int
    min_value: int
    max_value: int
    sum: int
    mean: float
    stddev: float
    def __init__(self) -> None: ...

class HoleStats(metaclass=_BindingType):
    """Holes between the occupied regions of a file."""

    holes_count: int
    holes_size: int
    @property
    def hole_size_histogram(self) -> dict[int, int]: ...
    @hole_size_histogram.setter
    def hole_size_histogram(self, value: Mapping[int, int]) -> None: ...
    @property
    def occupied_size_histogram(self) -> dict[int, int]: ...
    @occupied_size_histogram.setter
    def occupied_size_histogram(self, value: Mapping[int, int]) -> None: ...
    def __init__(self) -> None: ...

class BlockStats(metaclass=_BindingType):
    """One entries block of a pad file."""

    block_addr: int
    block_num: int
    entries_used: int
    entries_total: int
    en_vrac_addr: int
    en_vrac_size: int
    def __init__(self) -> None: ...

class PadFileStats(metaclass=_BindingType):
    """The structure of a whole pad file."""

    data_entry_size: int
    specifics_size: int
    @property
    def blocks(self) -> list[BlockStats]: ...
    @blocks.setter
    def blocks(self, value: Sequence[BlockStats]) -> None: ...
    index_total_size: int
    en_vrac_total_size: int
    identification: Identification
    file_size: int
    def __init__(self) -> None: ...

class IndexStats(metaclass=_BindingType):
    """Identifiers, holes and definition sizes of a definition index."""

    max_ident: int
    used_count: int
    holes: HoleStats
    definition_sizes: Repartition
    def __init__(self) -> None: ...

class Document(metaclass=_BindingType):
    """A document of a term, with the term's frequency in it."""

    ident: int
    frequency: int
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, ident: int, frequency: int) -> None: ...

class TermCG(metaclass=_BindingType):
    """The documents of a term in one category."""

    cg: int
    frequency: int
    @property
    def documents(self) -> list[Document]: ...
    @documents.setter
    def documents(self, value: Sequence[Document]) -> None: ...
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, cg: int, frequency: int) -> None: ...

class Localisation(metaclass=_BindingType):
    """One place of a term in a document."""

    position: int
    length: int
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, position: int, length: int) -> None: ...

class Term(metaclass=_BindingType):
    """A term of a document with its category and places."""

    term: int
    cg: int
    @property
    def localisation(self) -> list[Localisation]: ...
    @localisation.setter
    def localisation(self, value: Sequence[Localisation]) -> None: ...
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, term: int, cg: int) -> None: ...

class CompanionStats(metaclass=_BindingType):
    """The companion file of a local index (its identifier translation)."""

    file_name: str
    present: bool
    matches: bool
    in_use: bool
    problem: str
    pairs_count: int
    changes_count: int
    file_size: int
    last_internal_id: int
    doc_count: int
    identification: Identification
    index_size: int
    def __init__(self) -> None: ...

class RetroWord(metaclass=_BindingType):
    """The record of one identifier in a retro lexicon: a simple word or a compound pair."""

    identifiant: int
    @property
    def mot_simple(self) -> str: ...
    @mot_simple.setter
    def mot_simple(self, value: str | bytes | bytearray) -> None: ...
    identifiant_a: int
    identifiant_s: int
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, identifiant: int, mot_simple: str | bytes) -> None: ...
    @overload
    def __init__(self, identifiant: int, identifiant_a: int, identifiant_s: int) -> None: ...

class LexiconChar(metaclass=_BindingType):
    """Counts and consistency of an in-memory lexicon."""

    is_ok: bool
    sw_nb: int
    cw_nb: int
    words_nb: int
    identification: int
    def __init__(self) -> None: ...

# ---------------------------------------------------------------- classes

class TulmLexiconIndex(metaclass=_BindingType):
    """The persistent lexicon: words and compound words to stable identifiers."""

    def __init__(
        self,
        file_name_extensionless: str,
        is_writer: bool,
        with_retrolexicon: bool = False,
        indirection_bloc_size: int = 0,
        retro_indirection_bloc_size: int = 0,
    ) -> None: ...
    def add_word(self, components: Sequence[str]) -> int: ...
    def get_word_id(self, components: Sequence[str]) -> int: ...
    def get_identification(self) -> Identification: ...
    def get_components(self, ident: int) -> list[str] | None: ...
    def get_retrolexicon_file_name(self) -> str: ...
    def get_file_name(self) -> str: ...
    def analyse_pad_file(self) -> PadFileStats: ...
    def analyse_index(self) -> IndexStats: ...
    @staticmethod
    def repair_retrolexicon(file_name_extensionless: str, retro_indirection_bloc_size: int = 0) -> int: ...

class TulmTermIndex(metaclass=_BindingType):
    """The inverted index: for every term, its documents and frequencies by category."""

    def __init__(
        self,
        file_name_extensionless: str,
        is_writer: bool,
        lexicon_identification: Identification,
        specifics_number: int,
        indirection_bloc_size: int = 0,
    ) -> None: ...
    def get_term_def(self, ident: int) -> list[TermCG] | None: ...
    def get_specific_words(self) -> list[int]: ...
    def set_term_def(
        self,
        ident: int,
        term_def: Sequence[TermCG],
        file_identification: Identification,
        specifics: Sequence[int],
    ) -> None: ...
    def get_file_name(self) -> str: ...
    def analyse_pad_file(self) -> PadFileStats: ...
    def analyse_index(self) -> IndexStats: ...

class TulmLocalIndex(metaclass=_BindingType):
    """The forward index: for every document, its terms with categories and places."""

    def __init__(
        self,
        file_name_extensionless: str,
        is_writer: bool,
        lexicon_identification: Identification,
        indirection_bloc_size: int = 0,
    ) -> None: ...
    def get_local_def(self, ident: int) -> list[Term] | None: ...
    def get_local_length(self, ident: int) -> int | None: ...
    def get_term_idents(self, ident: int) -> set[int] | None: ...
    def set_local_def(self, ident: int, local_def: Sequence[Term], file_identification: Identification) -> None: ...
    def get_doc_count(self) -> int: ...
    def get_file_name(self) -> str: ...
    def analyse_pad_file(self) -> PadFileStats: ...
    def analyse_index(self) -> IndexStats: ...
    def get_companion_file_name(self) -> str: ...
    def analyse_companion(self) -> CompanionStats: ...

class TulmRetrolexicon(metaclass=_BindingType):
    """Identifiers back to words: one record per identifier of a lexicon."""

    def __init__(
        self,
        file_name_extensionless: str,
        is_writer: bool,
        lexicon_identification: Identification,
        indirection_bloc_size: int = 0,
    ) -> None: ...
    def add_retro_words(self, retro_words: Sequence[RetroWord], lexicon_identification: Identification) -> None: ...
    def get_components(self, ident: int) -> list[str] | None: ...
    def get_file_name(self) -> str: ...
    def analyse_pad_file(self) -> PadFileStats: ...

class TulmLexicon(metaclass=_BindingType):
    """A lexicon held in memory, persisted in an append-only lexicon file."""

    def __init__(self, file_name: str, is_writer: bool) -> None: ...
    def add_word(self, components: Sequence[str]) -> int: ...
    def get_id(self, components: Sequence[str]) -> int: ...
    def add_words(self, sequences: Sequence[Sequence[str]]) -> list[int]: ...
    def get_ids(self, sequences: Sequence[Sequence[str]]) -> list[int]: ...
    def get_identification(self) -> tuple[int, int]: ...
    def integrity_and_counts(self) -> LexiconChar: ...
    def dump(self) -> str: ...
