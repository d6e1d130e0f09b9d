"""Several copies of each module: side by side, dropped, and in subinterpreters.

Hosts make copies by removing a module from sys.modules and importing it again,
with importlib's module_from_spec + exec_module (test runners, reloaders), or by
importing it in a subinterpreter. Each copy owns what it keeps between calls.
"""

from __future__ import annotations

import gc
import importlib
import importlib.util
import subprocess
import sys
import textwrap
import weakref

import pytest

from quorle.review import ai_client, crewmint, models, plyfold

# Run in the test process and, as text, inside subinterpreters: a summary of
# each module's work that two copies must agree on.
SUMMARIES = textwrap.dedent(
    """
    import dataclasses
    import random


    def findings_for_consolidation(models):
        # One agent and file, nearby lines, few words: many near-duplicates.
        rng = random.Random(12)
        words = "null pointer deref the race leak lock slow".split()
        return [
            models.AIReview("a.py", rng.randrange(30), rng.choice(["high", "low"]),
                            " ".join(rng.sample(words, 3)), "", rng.random(), "oddo")
            for _ in range(80)
        ]


    def plyfold_summary(plyfold, models):
        findings = findings_for_consolidation(models)
        position = {id(f): i for i, f in enumerate(findings)}
        result = plyfold.consolidate(findings)
        return [[position[id(f)] for f in result.findings], result.duplicates_removed, result.original_count]


    def crewmint_summary(crewmint, models, ai_client):
        reply = '[{"file_path": "src/app.py", "line_number": 3, "severity": "high", "issue": "x", ' \\
                '"suggestion": "y", "confidence": 0.75, "category": "security"}]'
        client = ai_client.ScriptedClient(default=reply)
        changes = [models.FileChange("src/app.py", "@@ -1 +1 @@\\n-a\\n+b")]
        return [
            [dataclasses.asdict(agent.definition), [dataclasses.asdict(f) for f in agent.analyse(changes)]]
            for agent in crewmint.load_all_agents(models.AIConfig(), client)
        ]
    """
)
_summaries: dict = {}
exec(SUMMARIES, _summaries)


def summary(module):
    if module.__name__.endswith(".plyfold"):
        return _summaries["plyfold_summary"](module, models)
    return _summaries["crewmint_summary"](module, models, ai_client)


def from_spec(module):
    spec = importlib.util.find_spec(module.__name__)
    copy = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(copy)
    return copy


def reimported(module):
    """Imported again after leaving sys.modules; the original is put back at once."""
    package = sys.modules[module.__package__]
    short_name = module.__name__.rpartition(".")[2]
    del sys.modules[module.__name__]
    try:
        return importlib.import_module(module.__name__)
    finally:
        sys.modules[module.__name__] = module
        setattr(package, short_name, module)


COPIES = {"module_from_spec": from_spec, "reimported": reimported}
MODULES = {"plyfold": plyfold, "crewmint": crewmint}


def made_here(value):
    """A function object made by one of the modules (not a Python function)."""
    return (type(value).__module__, type(value).__qualname__) in {(name, "function") for name in MODULES}


def state_referents(function):
    """What the state of a function's module copy holds, as the collector sees it."""
    states = [r for r in gc.get_referents(function) if type(r).__qualname__ == "_state"]
    assert len(states) == 1
    return gc.get_referents(states[0])


def holds(objects, target):
    return any(x is target for x in objects)


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("name", MODULES)
def test_two_copies_side_by_side_agree(name, how):
    module = MODULES[name]
    copy = COPIES[how](module)
    assert copy is not module and sys.modules[module.__name__] is module
    first = summary(module)
    assert summary(copy) == first
    assert summary(module) == first
    # Each copy has its own function type, printed as before.
    function = next(v for v in vars(copy).values() if made_here(v))
    assert type(function) is not type(getattr(module, function.__name__))
    assert (type(function).__module__, repr(function).split(" at ")[0]) == (
        name,
        f"<function {function.__qualname__}",
    )


PLYFOLD_CHANGES = {
    "class setting": lambda m, mp: mp.setattr(m.SimilarIssueStrategy, "_LINE_PROXIMITY", 8),
    "method": lambda m, mp: mp.setattr(m.SameFileLineStrategy, "are_duplicates",
                                       lambda self, a, b: a.severity == b.severity),
}


@pytest.mark.parametrize("change", PLYFOLD_CHANGES)
@pytest.mark.parametrize("changed", ["original", "copy"])
@pytest.mark.parametrize("how", COPIES)
def test_each_plyfold_copy_keeps_its_own_defaults(how, changed, change, monkeypatch):
    copy = COPIES[how](plyfold)
    target, other = (plyfold, copy) if changed == "original" else (copy, plyfold)
    before = summary(other)
    # Each copy's indexed search trusts its own default strategies, no other's.
    for module, sibling in ((plyfold, copy), (copy, plyfold)):
        held = state_referents(module.consolidate)
        assert holds(held, module._DEFAULT_STRATEGIES) and holds(held, module.SimilarIssueStrategy)
        assert not holds(held, sibling._DEFAULT_STRATEGIES) and not holds(held, sibling.SimilarIssueStrategy)

    PLYFOLD_CHANGES[change](target, monkeypatch)
    findings = _summaries["findings_for_consolidation"](models)
    default = target.consolidate(findings)
    plain = target.consolidate(findings, list(target._DEFAULT_STRATEGIES))
    assert [id(f) for f in default.findings] == [id(f) for f in plain.findings]
    assert default.duplicates_removed == plain.duplicates_removed
    assert summary(target) != before
    assert summary(other) == before


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("name", MODULES)
def test_a_dropped_copy_is_collected(name, how):
    copy = COPIES[how](MODULES[name])
    summary(copy)
    owned = [v for v in vars(copy).values() if isinstance(v, type) and v.__module__ == copy.__name__]
    functions = [v for v in vars(copy).values() if made_here(v)]
    methods = [v for cls in owned for v in vars(cls).values() if made_here(v)]
    assert owned and functions and methods
    state_type = type(next(r for r in gc.get_referents(functions[0]) if type(r).__qualname__ == "_state"))
    kept = [copy, *owned, *functions, *methods, type(functions[0]), state_type]
    refs = [weakref.ref(x) for x in kept]
    del copy, owned, functions, methods, state_type, kept
    gc.collect()
    assert [r for r in refs if r() is not None] == []


# --- subinterpreters ----------------------------------------------------------------------
#
# They run in a child process: CPython 3.12 never frees the interned strings of
# a destroyed subinterpreter, which the leak check of the sanitizer run would
# report for this process. The child inherits the sanitizer, so memory errors
# still fail the test.

# Run after SUMMARIES in the child's main interpreter and in a subinterpreter.
SUMMARISE = textwrap.dedent(
    """
    import json
    from quorle.review import ai_client, crewmint, models, plyfold

    try:  # an error crossing the modules' C++ code
        plyfold.consolidate(None)
    except TypeError:
        pass
    with open(path, "w") as out:
        json.dump({"plyfold": plyfold_summary(plyfold, models),
                   "crewmint": crewmint_summary(crewmint, models, ai_client)}, out)
    """
)

SHARED_GIL = textwrap.dedent(
    """
    import gc, json, sys
    import _xxsubinterpreters as interpreters

    first, folder = sys.argv[1:]
    code = SUMMARIES + SUMMARISE

    if first == "main":
        exec(code, {"path": f"{folder}/before.json"})
    sub = interpreters.create(isolated=False)
    try:
        interpreters.run_string(sub, code, {"path": f"{folder}/subinterpreter.json"})
    finally:
        interpreters.destroy(sub)
    gc.collect()
    exec(code, {"path": f"{folder}/after.json"})

    results = {}
    for name in ("before", "subinterpreter", "after"):
        if name != "before" or first == "main":
            with open(f"{folder}/{name}.json") as f:
                results[name] = json.load(f)
    assert all(result == results["after"] for result in results.values()), results
    # The main copy's indexed search still trusts its own defaults.
    from quorle.review import plyfold
    [state] = [r for r in gc.get_referents(plyfold.consolidate) if type(r).__qualname__ == "_state"]
    assert any(x is plyfold._DEFAULT_STRATEGIES for x in gc.get_referents(state))
    """
)

OWN_GIL = textwrap.dedent(
    """
    import sys
    import _xxsubinterpreters as interpreters

    sub = interpreters.create(isolated=True)
    try:
        for name in sys.argv[1:]:
            try:
                interpreters.run_string(sub, f"import {name}")
            except interpreters.RunFailedError as error:
                message = f"<class 'ImportError'>: module {name} does not support loading in subinterpreters"
                assert str(error) == message, error
            else:
                raise AssertionError(f"{name} was imported")
            interpreters.run_string(sub, f"import sys\\nassert {name!r} not in sys.modules")
    finally:
        interpreters.destroy(sub)
    """
)


def run_child(script: str, *args: str) -> None:
    pytest.importorskip("_xxsubinterpreters")
    program = f"SUMMARIES = {SUMMARIES!r}\nSUMMARISE = {SUMMARISE!r}\n{script}"
    done = subprocess.run([sys.executable, "-c", program, *args], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("first", ["main", "subinterpreter"])
def test_a_subinterpreter_sharing_the_gil_runs_its_own_copies(first, tmp_path):
    run_child(SHARED_GIL, first, str(tmp_path))


def test_a_subinterpreter_with_its_own_gil_cannot_import():
    run_child(OWN_GIL, *(module.__name__ for module in MODULES.values()))
