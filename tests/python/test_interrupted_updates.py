"""An interrupt during an update of the term index or of the local index:
held until the definition, trailer and entry are written (the process then
ends with status 2); one that arrives before the update ends the process at
once with nothing written; one after it is too late (status 0). Both are
retried, with a larger definition after a late one. Every outcome leaves
complete definitions only."""

import pytest
from conftest import interrupted_status

from tulm._native import Identification, TulmLocalIndex, TulmTermIndex

TERM_CHILD = r"""
import os, sys
from tulm._native import Document, Identification, TermCG, TulmTermIndex
base, count = sys.argv[1], int(sys.argv[2])
index = TulmTermIndex(base, True, Identification(), 2, 100)
big = TermCG(5, 5)
big.documents = [Document(i * 40503 % 2**32, i) for i in range(count)]
# The same definition first under term 1: the earlier definition to keep, and
# a first conversion of the list that leaves the next one quick.
index.set_term_def(1, [big], Identification(1, 1), [1, 1])
print("go", flush=True)
index.set_term_def(2, [big], Identification(2, 2), [2, 2])
os._exit(0)
"""


LOCAL_CHILD = r"""
import os, sys
from tulm._native import Identification, Localisation, Term, TulmLocalIndex
base, count = sys.argv[1], int(sys.argv[2])
index = TulmLocalIndex(base, True, Identification(), 100)
local_def = []
for i in range(count):
    t = Term(i * 7919 % 2**32, i % 256)
    t.localisation = [Localisation(i * 104729 % 2**32, 3), Localisation(i, 4)]
    local_def.append(t)
# The same definition first under document 1000: the earlier definition to
# keep, and a first conversion of the list that leaves the next one quick.
index.set_local_def(1000, local_def, Identification(1, 1))
print("go", flush=True)
index.set_local_def(2000, local_def, Identification(2, 2))
os._exit(0)
"""


CASES = [
    pytest.param(
        TERM_CHILD, 200000, 1, 2,
        lambda base: TulmTermIndex(base, True, Identification(), 2, 100),
        lambda index, ident: index.get_term_def(ident),
        lambda definition: [(g.cg, g.frequency, [(d.ident, d.frequency) for d in g.documents]) for g in definition],
        lambda count: [(5, 5, [(i * 40503 % 2**32, i) for i in range(count)])],
        lambda index: index.get_specific_words(), [1, 1], [2, 2],
        id="set_term_def"),
    pytest.param(
        LOCAL_CHILD, 50000, 1000, 2000,
        lambda base: TulmLocalIndex(base, True, Identification(), 100),
        lambda index, ident: index.get_local_def(ident),
        lambda definition: [(t.term, t.cg, [(p.position, p.length) for p in t.localisation]) for t in definition],
        lambda count: [(i * 7919 % 2**32, i % 256, [(i * 104729 % 2**32, 3), (i, 4)]) for i in range(count)],
        lambda index: index.get_doc_count(), 1, 2,
        id="set_local_def"),
]


@pytest.mark.parametrize("code, count, kept, updated, writer, read, shape, expected, state, before, after", CASES)
def test_interrupt_during_an_update_ends_after_the_write(tmp_path, code, count, kept, updated, writer, read, shape,
                                                          expected, state, before, after):
    delay = 0.0  # grows after an interrupt that came before the update began
    for attempt in range(30):
        base = str(tmp_path / ("index%d" % attempt))
        status = interrupted_status(code, base, count, delay)
        index = writer(base)  # a writer's opening also checks that no areas overlap
        assert shape(read(index, kept)) == expected(count)
        if status == 0:
            count *= 2
            continue
        assert status == 2
        got = read(index, updated)
        if got is None:  # interrupted before the update began
            delay = delay * 1.5 + 0.0005
            assert state(index) == before
            continue
        assert shape(got) == expected(count)
        assert state(index) == after
        assert index.analyse_pad_file().identification == Identification(2, 2)
        return
    pytest.fail("the interrupt never arrived during the update")
