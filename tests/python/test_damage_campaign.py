"""The damage campaign (tests/damage_campaign.py) at its CI size: random
damages to an index folder, each trial in a subprocess with a timeout. It
fails on a hang, a crash, an exception that is not tulm's, a wrong answer
that check() does not report, and a `tulm index` re-run that exits 0 over a
folder it leaves broken. Thousands of trials on demand:
``python3 tests/damage_campaign.py --trials 3000 --seed N``."""

from __future__ import annotations

import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import damage_campaign  # noqa: E402

TRIALS = int(os.environ.get("TULM_DAMAGE_TRIALS", "200"))
SEED = int(os.environ.get("TULM_DAMAGE_SEED", "20261218"))


def test_no_damage_hangs_crashes_or_answers_wrongly_unreported() -> None:
    results, report = damage_campaign.campaign(TRIALS, SEED, os.cpu_count() or 1, 30.0, None, quiet=True)
    print(report)
    assert len(results) == TRIALS
    assert "failures:" not in report, report
