"""plyfold against host code that reaches its working storage, and the indexed
duplicate search against host code in the reads it would skip.

Host code (a comparison, a property, a key's __eq__, a table's get) can find
any container that refers to an object it sees (gc.get_referrers) and empty
it. The scripts run in a child process, where a crash is only an exit status.
"""

from __future__ import annotations

import gc
import subprocess
import textwrap
from types import SimpleNamespace

import pytest

from child_process import run_child
from quorle.review import models, plyfold

# Empties every list and dict that refers to `target`, except those named in
# `keep`, and drops what they held.
_CLEAR = """
import gc
def clear_referrers(target, *keep):
    for ref in gc.get_referrers(target):
        if any(ref is k for k in keep):
            continue
        if isinstance(ref, (list, dict)):
            ref.clear()
"""

_SCRIPTS = {
    # The issue's case: the host sort of the rank keys, whose comparisons
    # empty the lists that hold the findings.
    "rank comparison empties the findings' lists": """
        from quorle.review import plyfold, models
        class Rank:
            def __init__(self, v): self.v = v
            def __eq__(self, o): return False
            def __lt__(self, o):
                clear_referrers(F[0], F)
                return self.v < o.v
        F = [models.AIReview("a.py", i, "s%d" % i, "x", "", 0.5, "a%d" % i) for i in range(4)]
        plyfold._SEVERITY_ORDER = {"s%d" % i: Rank(3 - i) for i in range(4)}
        result = plyfold.consolidate(F, strategies=[])
        print([f.line_number for f in result.findings])
    """,
    # The rank keys are computed while a property empties those lists, and
    # the findings live only in plyfold's own storage.
    "severity property empties the lists while the keys are made": """
        from quorle.review import plyfold, models
        class Finding(models.AIReview):
            @property
            def severity(self):
                clear_referrers(self)
                return "high"
            @severity.setter
            def severity(self, value): pass
        result = plyfold.consolidate(
            [Finding("a.py", i, "high", "x", "", i / 10, "a%d" % i) for i in range(6)], strategies=[])
        print([f.line_number for f in result.findings])
    """,
    # A rank table that is no dict: its get() empties the lists.
    "rank table get empties the lists": """
        from quorle.review import plyfold, models
        class Table:
            def get(self, severity, fallback):
                for f in list(KEEP): clear_referrers(f, KEEP)
                return len(severity)
        KEEP = [models.AIReview("a.py", i, "s" * (i + 1), "x", "", 0.5, "a%d" % i) for i in range(5)]
        plyfold._SEVERITY_ORDER = Table()
        result = plyfold.consolidate(list(KEEP), strategies=[])
        print([f.line_number for f in result.findings])
    """,
    # Grouping: an agent name that empties the mapping of groups and the
    # groups themselves, which alone hold the findings.
    "agent name empties the groups while they are walked": """
        from quorle.review import plyfold, models
        class Finding(models.AIReview):
            @property
            def agent_name(self):
                for ref in __import__("gc").get_referrers(self):
                    if isinstance(ref, list):
                        clear_referrers(ref)
                        ref.clear()
                return "agent %d" % self.line_number
            @agent_name.setter
            def agent_name(self, value): pass
        def made():
            for i in range(8):
                yield Finding("a.py", i // 2, "high", "x", "", 0.5, "")
        try:
            plyfold._detect_contradiction_groups(made())
        except RuntimeError as error:  # as the walk of a dict's values ends
            print(error)
    """,
    # Synthesis: the rank table's get() empties the list of a group's
    # severities, which alone holds each severity text.
    "rank table get empties the severities of a group": """
        import json
        from quorle.review import plyfold, models
        class Finding(models.AIReview):
            @property
            def severity(self):
                return "".join(["hi", "gh", str(self.line_number)])
            @severity.setter
            def severity(self, value): pass
        class Table:
            def get(self, severity, fallback):
                clear_referrers(severity)
                return len(severity)
        class Reply:
            text = json.dumps([{"file": "a.py", "line": 1, "issue": "merged"}])
        class Client:
            def complete(self, messages, **keywords): return Reply()
        plyfold._SEVERITY_ORDER = Table()
        F = [Finding("a.py", 1, "", "x", "", 0.5, "a%d" % i) for i in range(3)]
        findings, events = plyfold._synthesise_contradictions(F, Client())
        print(len(findings), [e["severity_out"] for e in events])
    """,
}


def run_cleared(script: str) -> subprocess.CompletedProcess:
    return run_child(_CLEAR + textwrap.dedent(script), timeout=180)


# What each script prints: what the host's own loops and sorted() give.
_PRINTED = {
    "rank comparison empties the findings' lists": "[3, 2, 1, 0]",
    "severity property empties the lists while the keys are made": "[5, 4, 3, 2, 1, 0]",
    "rank table get empties the lists": "[0, 1, 2, 3, 4]",
    "agent name empties the groups while they are walked": "dictionary changed size during iteration",
    "rank table get empties the severities of a group": "1 ['high1']",
}


@pytest.mark.parametrize("name", list(_SCRIPTS))
def test_host_code_emptying_what_plyfold_works_on_does_not_crash_it(name):
    done = run_cleared(_SCRIPTS[name])
    assert done.stdout.strip() == _PRINTED[name]


# --- the indexed search against the plain scan --------------------------------------------

# Whatever it is that runs host code during a read sets this, which the
# plain scan reads at every comparison and the indexed search read up front.
def _spoil():
    plyfold.SimilarIssueStrategy._OVERLAP_THRESHOLD = 2.0


class Key(str):
    """An instance-dictionary key that meets the attribute name."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        _spoil()
        return str.__eq__(self, other)


class Text(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        _spoil()
        return str.__eq__(self, other)

    __ne__ = lambda self, other: not self.__eq__(other)  # noqa: E731


class Whole(int):
    def __sub__(self, other):
        _spoil()
        return int(self) - other

    def __rsub__(self, other):
        _spoil()
        return other - int(self)


class Share(float):
    def __gt__(self, other):
        _spoil()
        return float(self) > other

    __lt__ = lambda self, other: Share.__gt__(Share(other), self)  # noqa: E731


class Spy(dict):
    def __getitem__(self, key):
        _spoil()
        return dict.__getitem__(self, key)


def _key_in_dict(name):
    def apply(finding):
        finding.__dict__[Key(name)] = finding.__dict__.pop(name)
        return finding

    return apply


def _value(name, make):
    def apply(finding):
        setattr(finding, name, make(getattr(finding, name)))
        return finding

    return apply


def _namespace_key(finding):
    """A plain namespace (its dictionary at a fixed offset) for the finding."""
    namespace = SimpleNamespace(**vars(finding))
    vars(namespace)[Key("file_path")] = vars(namespace).pop("file_path")
    return namespace


def _dict_subclass(finding):
    finding.__dict__ = Spy(vars(finding))
    return finding


def _class_property(name):
    def apply(finding):
        stored = getattr(finding, name)

        def read(self):
            _spoil()
            return stored

        cls = type("Finding", (models.AIReview,), {name: property(read, lambda self, value: None)})
        finding.__class__ = cls
        return finding

    return apply


def _class_key(name):
    def apply(finding):
        finding.__class__ = type("Finding", (models.AIReview,), {Key(name): getattr(finding, name)})
        return finding

    return apply


def _getattr(name):
    def apply(finding):
        stored = vars(finding).pop(name)

        def fallback(self, wanted):
            if wanted != name:
                raise AttributeError(wanted)
            _spoil()
            return stored

        finding.__class__ = type("Finding", (models.AIReview,), {"__getattr__": fallback})
        return finding

    return apply


def _strategy_key(name):
    """A key in the similar-issue strategy object's own dictionary."""

    def apply(finding):
        vars(plyfold._DEFAULT_STRATEGIES[1])[Key(name)] = getattr(plyfold.SimilarIssueStrategy, name)
        return finding

    return apply


_FIELDS = ["file_path", "line_number", "severity", "issue", "agent_name", "confidence"]

_VARIANTS = {
    **{f"key subclass in __dict__: {name}": _key_in_dict(name) for name in _FIELDS},
    "value subclass: file_path": _value("file_path", Text),
    "value subclass: agent_name": _value("agent_name", Text),
    "value subclass: severity": _value("severity", Text),
    "value subclass: issue": _value("issue", Text),
    "value subclass: line_number": _value("line_number", Whole),
    "value subclass: confidence": _value("confidence", Share),
    "__dict__ a dict subclass": _dict_subclass,
    "key subclass in a namespace's dict": _namespace_key,
    **{f"class property: {name}": _class_property(name) for name in ("file_path", "issue", "confidence")},
    **{f"key subclass in the class: {name}": _class_key(name) for name in ("file_path", "agent_name")},
    **{f"__getattr__: {name}": _getattr(name) for name in ("line_number", "agent_name")},
    "key subclass in the strategy's __dict__": _strategy_key("_STOPWORDS"),
}


def _findings(spoil_one, position):
    findings = [
        models.AIReview("a.py", 1, "high", "null pointer deref", "", 0.9, "oddo"),
        models.AIReview("a.py", 2, "low", "null pointer deref", "", 0.5, "oddo"),
        models.AIReview("a.py", 1, "high", "slow loop", "", 0.7, "oddo"),
        models.AIReview("a.py", 9, "low", "slow loop here", "", 0.8, "oddo"),
    ]
    findings[position] = spoil_one(findings[position])
    return findings


def _position(findings, finding):
    return next(i for i, candidate in enumerate(findings) if candidate is finding)


@pytest.fixture
def settings_restored():
    similar = plyfold._DEFAULT_STRATEGIES[1]
    saved = dict(vars(plyfold.SimilarIssueStrategy))
    yield
    vars(similar).clear()
    for name in ("_LINE_PROXIMITY", "_OVERLAP_THRESHOLD", "_STOPWORDS"):
        setattr(plyfold.SimilarIssueStrategy, name, saved[name])


@pytest.mark.parametrize("position", [0, 1])
@pytest.mark.parametrize("variant", list(_VARIANTS))
def test_indexed_search_gives_the_plain_scans_result_with_host_code_in_reads(variant, position, settings_restored):
    outcomes = []
    for strategies in (None, list(plyfold._DEFAULT_STRATEGIES)):
        vars(plyfold._DEFAULT_STRATEGIES[1]).clear()
        plyfold.SimilarIssueStrategy._OVERLAP_THRESHOLD = 0.6
        findings = _findings(_VARIANTS[variant], position)
        result = plyfold.consolidate(findings, strategies)
        outcomes.append(
            ([_position(findings, f) for f in result.findings], result.duplicates_removed, result.original_count)
        )
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("enabled", [True, False])
def test_indexed_search_leaves_the_collector_as_it_found_it(enabled):
    findings = _findings(lambda finding: finding, 0)
    (gc.enable if enabled else gc.disable)()
    try:
        plyfold.consolidate(findings)
        assert gc.isenabled() is enabled
    finally:
        gc.enable()
