"""The records that hold a list take it in their constructor, as a copy, the
way an assignment of the list attribute takes it."""

import pytest

from tulm._native import Document, Localisation, Term, TermCG

CASES = [
    pytest.param(TermCG, {"cg": 3, "frequency": 4}, "documents", Document, ("ident", "frequency"), id="TermCG"),
    pytest.param(Term, {"term": 7, "cg": 3}, "localisation", Localisation, ("position", "length"), id="Term"),
]


@pytest.mark.parametrize("record, fields, attribute, element, element_fields", CASES)
def test_a_record_takes_its_list_in_its_constructor(record, fields, attribute, element, element_fields):
    given = [element(1, 1), element(2, 2)]
    made = record(**fields, **{attribute: given})
    setattr(given[0], element_fields[1], 9)  # the record holds copies
    assert [getattr(made, name) for name in fields] == list(fields.values())
    assert [tuple(getattr(e, name) for name in element_fields) for e in getattr(made, attribute)] == [(1, 1), (2, 2)]
    assert getattr(record(*fields.values(), ()), attribute) == []
    with pytest.raises(TypeError):
        record(*fields.values(), [element(1, 1), "x"])
