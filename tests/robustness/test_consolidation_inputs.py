"""Generated findings and strategies through consolidate: the plain scan as
documented, odd attribute types and strategies, and the fast path of the
built-in strategies checked against the plain scan."""

from __future__ import annotations

import contextlib
import math
from types import SimpleNamespace

import pytest
from hypothesis import given
from hypothesis import strategies as st

from hostile import (
    Unruly,
    Word,
    attribute_values,
    outcome,
    reference_consolidate,
    reference_same_file_line,
    reference_similar_issue,
    same_outcome,
)
from quorle.review import models, plyfold

_ATTRIBUTES = ["file_path", "line_number", "severity", "issue", "confidence", "agent_name"]


@st.composite
def odd_findings(draw):
    """A finding-like object: each attribute of any type, or missing."""
    values = {}
    for name in _ATTRIBUTES:
        choice = draw(st.sampled_from(["plain", "plain", "odd", "missing"]))
        if choice == "plain":
            values[name] = draw(
                {
                    "file_path": st.sampled_from(["a.py", "b.py"]),
                    "line_number": st.integers(0, 8),
                    "severity": st.sampled_from(["high", "low", "critical", "weird"]),
                    "issue": st.sampled_from(["null pointer here", "the null pointer", "slow loop", "a the of"]),
                    "confidence": st.sampled_from([0.1, 0.5, 0.9]),
                    "agent_name": st.sampled_from(["oddo", "pimsa"]),
                }[name]
            )
        elif choice == "odd":
            values[name] = draw(attribute_values)
    return SimpleNamespace(**values)


# --- the built-in strategies on any pair ------------------------------------------------


@given(odd_findings(), odd_findings())
def test_builtin_strategies_answer_or_fail_like_the_documented_comparisons(a, b):
    same_line, similar = plyfold.SameFileLineStrategy(), plyfold.SimilarIssueStrategy()
    assert same_outcome(
        outcome(lambda: same_line.are_duplicates(a, b)), outcome(lambda: reference_same_file_line(a, b))
    )
    assert same_outcome(
        outcome(lambda: similar.are_duplicates(a, b)), outcome(lambda: reference_similar_issue(similar, a, b))
    )


# --- consolidate with odd findings and strategies of the caller ---------------------------

# What a caller's strategy may answer, or do instead.
_ANSWERS = [True, False, 0, 1, None, math.nan, [], [0], "yes", Unruly(9), ValueError("no"), RuntimeError("down")]


class Scripted:
    """A strategy whose answer for a pair comes from a table; records its calls."""

    def __init__(self, tag, table, index, calls):
        self.tag, self.table, self.index, self.calls = tag, table, index, calls

    def are_duplicates(self, a, b):
        pair = (self.index.get(id(a)), self.index.get(id(b)))
        self.calls.append((self.tag, *pair))
        answer = self.table.get(pair, self.table.get("default", False))
        if isinstance(answer, Exception):
            raise answer
        return answer


class NoMethod:
    pass


class NotCallable:
    are_duplicates = 5


def _strategy_list(kinds, tables, index, calls, container):
    built = []
    for n, kind in enumerate(kinds):
        if kind == "scripted":
            built.append(Scripted(n, tables[n], index, calls))
        elif kind == "same-line":
            built.append(plyfold.SameFileLineStrategy())
        elif kind == "similar":
            built.append(plyfold.SimilarIssueStrategy())
        elif kind == "no-method":
            built.append(NoMethod())
        else:
            built.append(NotCallable())
    return {"list": list, "tuple": tuple, "iterator": iter}[container](built)


@given(
    st.lists(st.one_of(odd_findings(), odd_findings(), st.builds(lambda: models.AIReview("a.py", 1, "high", "x", "", 0.5, "oddo"))), max_size=7),
    st.one_of(
        st.none(),
        st.lists(st.sampled_from(["scripted", "scripted", "same-line", "similar", "no-method", "not-callable"]), max_size=3),
    ),
    st.lists(
        st.dictionaries(
            st.one_of(st.just("default"), st.tuples(st.integers(0, 6), st.integers(0, 6))),
            st.sampled_from(_ANSWERS),
            max_size=10,
        ),
        min_size=3,
        max_size=3,
    ),
    st.sampled_from(["list", "list", "tuple", "iterator"]),
    st.sampled_from([0.0, 0.5, -1, math.nan, None, 1]),
)
def test_consolidate_follows_the_plain_scan_on_any_input(findings, kinds, tables, container, min_confidence):
    index = {id(f): i for i, f in enumerate(findings)}
    native_calls, reference_calls = [], []
    native_strategies = reference_strategies = None
    if kinds is not None:
        native_strategies = _strategy_list(kinds, tables, index, native_calls, container)
        reference_strategies = _strategy_list(kinds, tables, index, reference_calls, container)

    def native():
        result = plyfold.consolidate(findings, native_strategies, min_confidence)
        return ([id(f) for f in result.findings], result.duplicates_removed, result.original_count)

    def reference():
        ordered, removed, count = reference_consolidate(plyfold, findings, reference_strategies, min_confidence)
        return ([id(f) for f in ordered], removed, count)

    assert same_outcome(outcome(native), outcome(reference))
    assert native_calls == reference_calls


def test_interrupts_leave_the_guarded_search():
    class Interrupting:
        def are_duplicates(self, a, b):
            raise KeyboardInterrupt

    findings = [models.AIReview("a.py", 1, "high", "x", "", 0.5, "oddo") for _ in range(2)]
    with pytest.raises(KeyboardInterrupt):
        plyfold.consolidate(findings, [Interrupting()])


# --- the fast path against the plain scan ----------------------------------------------------

# Words that give overlaps just below, at and above 0.6 between issues of five words.
_VOCABULARY = ["null", "pointer", "deref", "here", "loop", "slow", "the", "of", "Null", "POINTER,", "x"]


@st.composite
def near_tie_findings(draw):
    """Findings of few agents and files, lines at distances around 3, issues
    with overlaps around 0.6, equal and odd confidences, and now and then a
    value that only the plain scan can judge (12.0, True, a text subclass)."""
    line = draw(st.sampled_from([0, 1, 3, 4, 6, 7, 10, 13, 14, -3, 2**53, 2**53 + 1, 2**60]))
    line = draw(st.sampled_from([line] * 8 + [float(line), True, 12.0]))
    file_path = draw(st.sampled_from(["a.py", "a.py", "b.py", "A.py"]))
    if draw(st.integers(0, 15)) == 0:
        file_path = Word(file_path)
    return models.AIReview(
        file_path=file_path,
        line_number=line,
        severity=draw(st.sampled_from(["high", "high", "low", "critical", "High"])),
        issue=" ".join(draw(st.lists(st.sampled_from(_VOCABULARY), min_size=0, max_size=6))),
        suggestion="",
        confidence=draw(st.sampled_from([0.5, 0.5, 0.7, 0.7, 0.9, 1, 0, -0.0, math.nan, math.inf, 2**60])),
        agent_name=draw(st.sampled_from(["oddo", "oddo", "pimsa"])),
    )


_SETTINGS = {
    "_LINE_PROXIMITY": [3, 0, -1, 5, 2**70, -(2**70), 3.0, True],
    "_OVERLAP_THRESHOLD": [0.6, 0.0, 1.0, 0.5, math.nan, 1, 2.0],
    "_STOPWORDS": [{"the", "of"}, set(), frozenset({"the"}), {"the", Word("null")}],
}


@contextlib.contextmanager
def strategy_settings(settings, on_class, instances):
    """The similar-issue settings changed on the class, or on the given instances alike."""
    saved = {name: getattr(plyfold.SimilarIssueStrategy, name) for name in _SETTINGS}
    try:
        for name, value in settings.items():
            for target in [plyfold.SimilarIssueStrategy] if on_class else instances:
                setattr(target, name, value)
        yield
    finally:
        for name, value in saved.items():
            setattr(plyfold.SimilarIssueStrategy, name, value)
        for instance in instances:
            instance.__dict__.clear()


@given(
    st.lists(near_tie_findings(), max_size=30),
    st.fixed_dictionaries({}, optional={name: st.sampled_from(values) for name, values in _SETTINGS.items()}),
    st.booleans(),
    st.sampled_from([0.0, 0.6, math.nan]),
    st.sampled_from([list, tuple]),
    st.lists(st.integers(0, 29), max_size=4),
)
def test_fast_path_gives_the_plain_scans_result(findings, settings, on_class, min_confidence, container, repeats):
    # The same finding object may come more than once.
    findings = findings + [findings[i % len(findings)] for i in repeats if findings]
    plain = [plyfold.SameFileLineStrategy(), plyfold.SimilarIssueStrategy()]
    with strategy_settings(settings, on_class, [plyfold._DEFAULT_STRATEGIES[1], plain[1]]):
        fast = plyfold.consolidate(container(findings), None, min_confidence)
        scan = plyfold.consolidate(container(findings), plain, min_confidence)
        ordered, removed, count = reference_consolidate(plyfold, findings, plain, min_confidence)

    assert [id(f) for f in fast.findings] == [id(f) for f in scan.findings] == [id(f) for f in ordered]
    assert fast.duplicates_removed == scan.duplicates_removed == removed
    assert fast.original_count == scan.original_count == count == len(findings)


@pytest.mark.parametrize(
    "second",
    [
        pytest.param({"line_number": 13}, id="distance-exactly-3"),
        pytest.param({"line_number": 14}, id="distance-4"),
        pytest.param({"line_number": 12.0}, id="line-12-vs-12.0"),
        pytest.param({"line_number": True, "confidence": 0.9}, id="bool-line"),
        pytest.param({"issue": "null pointer deref slow loop"}, id="overlap-exactly-0.6"),
        pytest.param({"issue": "null pointer slow loop fast"}, id="overlap-0.5"),
        pytest.param({"confidence": 0.5}, id="equal-confidence"),
        pytest.param({"confidence": math.nan}, id="nan-confidence"),
        pytest.param({"confidence": 0.9, "severity": "low"}, id="more-confident-other-severity"),
    ],
)
def test_fast_path_near_ties(second):
    base = dict(file_path="a.py", line_number=10, severity="high", issue="null pointer deref here loop",
                suggestion="", confidence=0.5, agent_name="oddo")
    first = models.AIReview(**base)
    findings = [first, models.AIReview(**{**base, **second}), models.AIReview(**{**base, "line_number": 1})]
    if second.get("line_number") is True:
        findings.insert(0, models.AIReview(**{**base, "line_number": 1, "issue": "other"}))
    fast = plyfold.consolidate(findings)
    scan = plyfold.consolidate(findings, [plyfold.SameFileLineStrategy(), plyfold.SimilarIssueStrategy()])
    ordered, removed, _ = reference_consolidate(plyfold, findings)
    assert [id(f) for f in fast.findings] == [id(f) for f in scan.findings] == [id(f) for f in ordered]
    assert fast.duplicates_removed == scan.duplicates_removed == removed
