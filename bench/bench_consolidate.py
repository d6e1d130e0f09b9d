"""Benchmark: plyfold.consolidate against a plain Python version of the same rules.

Run against a built stage, for example:

    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_consolidate.py

Input: findings from 6 agents over 8 files, lines 0..399, severities from the
five ranked words, issue texts of 6-15 words from a 30-word vocabulary,
confidences uniform in 0..1; min_confidence 0.2, default strategies.

Three ways are timed side by side: `consolidate` with its default strategies
(the indexed search), `consolidate` with a copy of the default list (the same
strategy objects, so the plain search runs them one pair at a time), and the
Python version in plain_consolidate.py. All three must give the same findings (the very same
objects, in the same order) and the same counts.

Then the first copy's `consolidate` is timed again on the 2,000 findings after
a second copy of the module was made (module_from_spec + exec_module, the way
test runners and reloaders do it), and after a subinterpreter sharing the main
GIL imported the module, ran it and was destroyed: each copy owns its defaults,
so each of these stays within 1.5x of the fresh copy's time.
"""

from __future__ import annotations

import argparse
import importlib.util
import random
import sys
import time

import plain_consolidate
from quorle.review import plyfold
from quorle.review.models import AIReview

AGENTS = ["oddo", "pimsa", "runo", "selka", "vexa", "morrin"]
FILES = [f"src/module_{i}.py" for i in range(8)]
SEVERITIES = ["critical", "high", "medium", "low", "info"]
VOCABULARY = (
    "null pointer dereference unchecked input buffer overflow race condition "
    "leak memory handle the a of in to for missing validation error path "
    "retry loop lock cache stale query index slow"
).split()


def make_findings(count: int, seed: int) -> list[AIReview]:
    rng = random.Random(seed)
    return [
        AIReview(
            file_path=rng.choice(FILES),
            line_number=rng.randrange(400),
            severity=rng.choice(SEVERITIES),
            issue=" ".join(rng.choice(VOCABULARY) for _ in range(rng.randint(6, 15))),
            suggestion="",
            confidence=rng.random(),
            agent_name=rng.choice(AGENTS),
        )
        for _ in range(count)
    ]


# --- the same rules, written plainly in Python (plain_consolidate.py) ------------


def python_consolidate(findings, strategies=None, min_confidence=0.0):
    # No synthesis events without a client.
    return (*plain_consolidate.consolidate(findings, strategies, min_confidence), [])


# --- measuring -----------------------------------------------------------------


def best_time(run, budget: float) -> tuple[float, object]:
    """Best wall time of repeated runs within about `budget` seconds (at least one)."""
    best = float("inf")
    result = None
    spent = 0.0
    while spent < budget or result is None:
        start = time.perf_counter()
        result = run()
        elapsed = time.perf_counter() - start
        best = min(best, elapsed)
        spent += elapsed
        if elapsed > budget:
            break
    return best, result


def same_result(result, expected) -> bool:
    findings, removed, original_count, events = expected
    return (
        len(result.findings) == len(findings)
        and all(x is y for x, y in zip(result.findings, findings))
        and result.duplicates_removed == removed
        and result.original_count == original_count
        and result.synthesis_events == events
    )


def measure(count: int, seed: int, budget: float, with_python: bool) -> dict:
    findings = make_findings(count, seed)
    plain_list = list(plyfold._DEFAULT_STRATEGIES)
    indexed, indexed_result = best_time(lambda: plyfold.consolidate(findings, None, 0.2), budget)
    plain, plain_result = best_time(lambda: plyfold.consolidate(findings, plain_list, 0.2), budget)
    row = {"count": count, "indexed": indexed, "plain": plain, "python": None, "kept": len(indexed_result.findings)}
    ok = (
        indexed_result.findings == plain_result.findings
        and all(x is y for x, y in zip(indexed_result.findings, plain_result.findings))
        and indexed_result.duplicates_removed == plain_result.duplicates_removed
    )
    if with_python:
        python, expected = best_time(lambda: python_consolidate(findings, None, 0.2), budget)
        row["python"] = python
        ok = ok and same_result(indexed_result, expected) and same_result(plain_result, expected)
    row["identical"] = ok
    return row


def second_copy():
    """A second copy of the module beside the first, as test runners and reloaders make one."""
    spec = importlib.util.find_spec(plyfold.__name__)
    copy = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(copy)
    return copy


def subinterpreter_run() -> None:
    """A subinterpreter sharing the main GIL imports the module, consolidates, and is destroyed."""
    import _xxsubinterpreters as interpreters

    sub = interpreters.create(isolated=False)
    try:
        interpreters.run_string(sub, f"""
from {plyfold.__package__} import plyfold
from {plyfold.__package__}.models import AIReview
finding = AIReview("a.py", 1, "high", "null pointer", "", 0.5, "oddo")
assert len(plyfold.consolidate([finding, finding]).findings) == 1
""")
    finally:
        interpreters.destroy(sub)


def copy_row(label: str, module, findings, budget: float, fresh: float, python: float, expected) -> dict:
    seconds, result = best_time(lambda: module.consolidate(findings, None, 0.2), budget)
    return {"label": label, "indexed": seconds, "versus_fresh": seconds / fresh, "speedup": python / seconds,
            "identical": same_result(result, expected)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--budget", type=float, default=1.0, help="seconds spent per timing (best run counts)")
    parser.add_argument("--python-up-to", type=int, default=8000, help="largest input also run in Python")
    args = parser.parse_args()

    def ms(seconds):
        return "-" if seconds is None else f"{seconds * 1e3:10.2f}"

    main_row = measure(2000, args.seed, args.budget, True)
    print("consolidate, 2000 findings, min_confidence 0.2, default strategies")
    print(f"  indexed search (default list) {ms(main_row['indexed'])} ms")
    print(f"  plain search (copied list)    {ms(main_row['plain'])} ms")
    print(f"  plain Python                  {ms(main_row['python'])} ms")
    speedup = main_row["python"] / main_row["indexed"]
    print(f"  speed-up over plain Python    {speedup:10.1f} x   (target >= 10 x)")
    print(f"  findings returned {main_row['kept']}, identical results: {main_row['identical']}")
    print()
    print(f"{'findings':>8} {'indexed ms':>12} {'plain ms':>12} {'python ms':>12} {'speed-up':>9} identical")
    rows = [main_row if n == 2000 else measure(n, args.seed, args.budget, n <= args.python_up_to)
            for n in (500, 1000, 2000, 4000, 8000)]
    for row in rows:
        ratio = "-" if row["python"] is None else f"{row['python'] / row['indexed']:8.1f}x"
        print(f"{row['count']:>8} {ms(row['indexed']):>12} {ms(row['plain']):>12} {ms(row['python']):>12} "
              f"{ratio:>9} {row['identical']}")

    # The first copy again, once other copies exist or existed.
    findings = make_findings(2000, args.seed)
    expected = python_consolidate(findings, None, 0.2)
    fresh, python = main_row["indexed"], main_row["python"]
    copy = second_copy()
    copies = [copy_row("first copy, a second copy imported", plyfold, findings, args.budget, fresh, python, expected),
              copy_row("second copy", copy, findings, args.budget, fresh, python, expected)]
    subinterpreter_run()
    copies.append(copy_row("first copy, a shared-GIL subinterpreter gone", plyfold, findings, args.budget, fresh,
                           python, expected))
    print()
    print("consolidate, 2000 findings, default strategies, beside other copies of the module")
    print(f"  {'':<46} {'ms':>9} {'vs fresh':>9} {'speed-up':>9} identical   (limits: 1.5 x, 10 x)")
    for row in copies:
        print(f"  {row['label']:<46} {row['indexed'] * 1e3:9.2f} {row['versus_fresh']:8.2f}x "
              f"{row['speedup']:8.1f}x {row['identical']}")

    good = (
        all(row["identical"] for row in rows + copies)
        and speedup >= 10
        and all(row["python"] is None or row["python"] / row["indexed"] >= 10 for row in rows)
        and all(row["versus_fresh"] <= 1.5 and row["speedup"] >= 10 for row in copies)
    )
    if not good:
        print("FAILED: results differ, a speed-up is below target or another copy slowed the first",
              file=sys.stderr)
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
