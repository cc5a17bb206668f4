"""The native tokeniser against the Python one of tulm.corpus.

Both must cut every text into the same occurrences (words, category,
position, length), compounds included: the native one indexes, the Python
one states the rules. They agree because the native character table is
generated from this interpreter's Unicode data; the comparison runs on
generated texts mixing many scripts and on real text.
"""

from __future__ import annotations

import unicodedata

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tulm import _native
from tulm.corpus import CompoundRules, Occurrence, tokenise

# Characters that exercise the rules: accents precomposed and combining,
# Cyrillic, Greek with its sigmas, CJK, digits of several scripts, letters
# whose lower case is longer or special, underscores, spaces, line breaks
# of every kind, punctuation.
INTERESTING = (
    "aAzZéÉèçÇñÑøØßẞ" "\u0301\u0308\u0327" "жЖщЩёЁіІ" "αΑσΣςΩωΐ" "日本語中文한국어のテ"
    "0123456789٠١٢³²½" "İıǅǄǆﬁŉ" "_ " "\t\n\r\x0b\x0c\x1c\x85\u2028\u2029\u00a0\u3000"
    ".,;:-–—!?()[]'\"/\\·"
)

# Article 1 of a well-known declaration in several scripts: real text.
REAL = [
    "All human beings are born free and equal in dignity and rights. They are endowed with reason and "
    "conscience and should act towards one another in a spirit of brotherhood.",
    "Tous les êtres humains naissent libres et égaux en dignité et en droits. Ils sont doués de raison et de "
    "conscience et doivent agir les uns envers les autres dans un esprit de fraternité.",
    "Alle Menschen sind frei und gleich an Würde und Rechten geboren. Sie sind mit Vernunft und Gewissen "
    "begabt und sollen einander im Geist der Brüderlichkeit begegnen.",
    "Все люди рождаются свободными и равными в своем достоинстве и правах. Они наделены разумом и совестью "
    "и должны поступать в отношении друг друга в духе братства.",
    "Όλοι οι άνθρωποι γεννιούνται ελεύθεροι και ίσοι στην αξιοπρέπεια και τα δικαιώματα. ΕΊΝΑΙ ΠΡΟΙΚΙΣΜΈΝΟΙ "
    "ΜΕ ΛΟΓΙΚΉ ΚΑΙ ΣΥΝΕΊΔΗΣΗ, ΚΑΙ ΟΦΕΊΛΟΥΝ ΝΑ ΣΥΜΠΕΡΙΦΈΡΟΝΤΑΙ ΜΕΤΑΞΎ ΤΟΥΣ ΜΕ ΠΝΕΎΜΑ ΑΔΕΛΦΟΣΎΝΗΣ.",
    "人人生而自由,在尊严和权利上一律平等。他们赋有理性和良心,并应以兄弟关系的精神相对待。",
    "すべての人間は、生まれながらにして自由であり、かつ、尊厳と権利とについて平等である。",
    "Wszyscy ludzie rodzą się wolni i równi pod względem swej godności i swych praw.\r\nSą oni obdarzeni "
    "rozumem i sumieniem i powinni postępować wobec innych w duchu braterstwa.",
    "Tüm İnsanlar hür, haysiyet ve haklar bakımından eşit doğarlar. Akıl ve vicdana sahiptirler.",
    "__init__ x86_64 IPv6 3.14159 ２０２４年 ٣٤٥ foo_bar_42 ___ Ⅻ ⅻ",
]


def native(text: str, rules: CompoundRules = CompoundRules()) -> list[Occurrence]:
    tokeniser = _native.Tokeniser([list(c) for c in rules.compounds], [list(c) for c in rules.collocations])
    return [Occurrence(tuple(words), cg, position, length) for words, cg, position, length in tokeniser.occurrences(text)]


def test_the_table_has_the_interpreters_unicode_version() -> None:
    assert _native.Tokeniser.unicode_version() == unicodedata.unidata_version


def pydoc_topics() -> list[str]:
    try:
        from pydoc_data.topics import topics
    except ImportError:
        return []
    return [topics[name] for name in sorted(topics)[:60]]


@pytest.mark.parametrize("text", REAL + pydoc_topics())
def test_native_and_python_agree_on_real_text(text: str) -> None:
    rules = CompoundRules.of([("human", "beings"), ("in", "a", "spirit")], [("equal", "in"), ("ludzie", "rodzą")])
    assert native(text, rules) == tokenise(text, rules)
    assert _native.Tokeniser.words(text) == [o.words[0] for o in tokenise(text) if len(o.words) == 1]


words = st.text(alphabet=st.sampled_from("azéσ"), min_size=1, max_size=2)


@settings(max_examples=400, deadline=None)
@given(
    text=st.text(alphabet=st.sampled_from(INTERESTING), max_size=80),
    compounds=st.lists(st.lists(words, min_size=2, max_size=3), max_size=3),
    collocations=st.lists(st.lists(words, min_size=2, max_size=2), max_size=3),
)
def test_native_and_python_agree_on_mixed_scripts(text: str, compounds: list[list[str]], collocations: list[list[str]]) -> None:
    rules = CompoundRules.of(compounds, collocations)
    assert native(text, rules) == tokenise(text, rules)


# ASCII words are taken sixteen bytes at a time: words shorter and longer
# than that, at the text's end, all digits or underscores, and going on with
# a letter or a combining mark beyond ASCII.
ascii_words = st.lists(
    st.tuples(
        st.text(alphabet=st.sampled_from("aZ9_"), min_size=1, max_size=40),
        st.sampled_from(["", "é", "\u0301", "σ", "٣"]),
        st.sampled_from([" ", "  ", ".", "\n", "\r\n", "-", "\u00a0", "Ж"]),
    ),
    max_size=12,
)


@settings(max_examples=400, deadline=None)
@given(ascii_words)
def test_native_and_python_agree_on_runs_of_ascii_words(parts: list[tuple[str, str, str]]) -> None:
    text = "".join(word + tail + gap for word, tail, gap in parts)
    for cut in (text, text.rstrip()):
        assert native(cut) == tokenise(cut)


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=st.characters(exclude_categories=("Cs",)), max_size=60))
def test_native_and_python_agree_on_any_code_points(text: str) -> None:
    assert native(text) == tokenise(text)


@pytest.mark.parametrize(
    ("text", "compounds"),
    [
        ("The Python Software Foundation", [("python", "software", "foundation")]),
        ("Ada  Lovelace", [("ada", "lovelace")]),  # spaces only: a run
        ("NAME\n       The ls command", []),  # a heading never joins the next line
        ("New\nYork", [("new", "york")]),  # a listed pair may take one line break
        ("New\n\nYork", []),  # a blank line separates them
        ("new-york", []),
        ("Mr. Smith", []),
        ("Big Red Cars Drive Every Fast Gear", []),  # a run longer than six words
        ("Alpha " + "B" * 250 + " Gamma", []),  # longer than 255 characters
        ("a list comprehension", [("list", "comprehension")]),
        ("a list, comprehension", []),
        ("built in function", [("built", "in", "function")]),
        ("built in", []),
    ],
)
def test_compound_rules(text: str, compounds: list[tuple[str, ...]]) -> None:
    rules = CompoundRules.of([("list", "comprehension"), ("built", "in", "function")], [("new", "york")])
    for found in (tokenise(text, rules), native(text, rules)):
        assert [o.words for o in found if len(o.words) > 1] == compounds
