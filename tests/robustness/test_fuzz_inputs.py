"""Replays the fuzz corpus and every kept crash input through the fuzz checks."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

from hostile import shallow_recursion

FUZZ = Path(__file__).resolve().parents[2] / "fuzz"
sys.path.insert(0, str(FUZZ))
import targets  # noqa: E402 - found through the fuzz folder

INPUTS = sorted(
    (target, path)
    for folder in ("corpus", "regressions")
    for target in targets.CHECKS
    for path in (FUZZ / folder / target).glob("*")
    if path.is_file() and not path.name.startswith(".")
)


@pytest.mark.parametrize("target, path", INPUTS, ids=[f"{p.parent.parent.name}/{t}/{p.name}" for t, p in INPUTS])
def test_fuzz_input(target, path):
    with shallow_recursion():
        targets.CHECKS[target](path.read_bytes())
