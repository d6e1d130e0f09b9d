"""Runs one fuzz target under atheris: python fuzz/run.py TARGET [libFuzzer options] [corpus folders]."""

from __future__ import annotations

import logging
import sys

import atheris

with atheris.instrument_imports(include=["yaml", "json"]):
    import json  # noqa: F401 - instrumented for coverage
    import yaml  # noqa: F401 - instrumented for coverage

import targets  # noqa: E402 - after the instrumented imports


def main() -> None:
    # Records of skipped entries and failed batches are expected here: drop them.
    for module in ("quorle.review.crewmint", "quorle.review.plyfold"):
        logging.getLogger(module).propagate = False
        logging.getLogger(module).addHandler(logging.NullHandler())
    name = sys.argv.pop(1)
    check = targets.CHECKS[name]
    atheris.Setup(sys.argv, check)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
