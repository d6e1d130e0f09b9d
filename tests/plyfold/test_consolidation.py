"""plyfold: duplicate strategies, ConsolidationResult and consolidate."""

from __future__ import annotations

import dataclasses
import inspect
import random
import types
import typing

import pytest

from quorle.review import plyfold
from quorle.review.models import AIReview

OWN_NAMES = [
    "DeduplicationStrategy",
    "SameFileLineStrategy",
    "SimilarIssueStrategy",
    "_SEVERITY_ORDER",
    "_DEFAULT_STRATEGIES",
]


def finding(**fields) -> AIReview:
    base = dict(
        file_path="app.py",
        line_number=10,
        severity="high",
        issue="null pointer dereference",
        suggestion="",
        confidence=0.5,
        agent_name="oddo",
    )
    base.update(fields)
    return AIReview(**base)


def record(**fields) -> types.SimpleNamespace:
    """A finding-like object with exactly the given attributes."""
    return types.SimpleNamespace(**fields)


def same_objects(left, right) -> bool:
    return len(left) == len(right) and all(x is y for x, y in zip(left, right))


# consolidate with its default strategies, and with a copy of the default
# list: the same strategy objects, asked pair by pair.
STRATEGY_CHOICES = {
    "default": lambda: None,
    "copied list": lambda: list(plyfold._DEFAULT_STRATEGIES),
}


@pytest.fixture(params=list(STRATEGY_CHOICES))
def run(request):
    choose = STRATEGY_CHOICES[request.param]

    def consolidate(findings, min_confidence=0.0, **keywords):
        return plyfold.consolidate(findings, choose(), min_confidence, **keywords)

    return consolidate


class Recording:
    """A caller strategy recording each call; answers a value or a function of the pair."""

    def __init__(self, name, log, answer=False):
        self.name, self.log, self.answer = name, log, answer

    def are_duplicates(self, a, b):
        self.log.append((self.name, a.issue, b.issue))
        return self.answer(a, b) if callable(self.answer) else self.answer


# --- module shape ----------------------------------------------------------------


def test_names_are_bound_in_module_order():
    names = list(vars(plyfold))
    positions = [names.index(name) for name in OWN_NAMES]
    assert positions == sorted(positions)
    assert positions == list(range(positions[0], positions[0] + len(OWN_NAMES)))
    assert names[-2:] == ["ConsolidationResult", "consolidate"]
    assert plyfold.__annotations__ == {"_DEFAULT_STRATEGIES": "list[DeduplicationStrategy]"}


def test_signatures_annotations_and_help_texts():
    for cls in (plyfold.DeduplicationStrategy, plyfold.SameFileLineStrategy, plyfold.SimilarIssueStrategy):
        method = cls.__dict__["are_duplicates"]
        assert method.__annotations__ == {"a": "AIReview", "b": "AIReview", "return": "bool"}
        assert str(inspect.signature(method)) == "(self, a: 'AIReview', b: 'AIReview') -> 'bool'"
        assert method.__qualname__ == f"{cls.__name__}.are_duplicates"
        assert method.__doc__ is None
        assert cls.__doc__ and cls.__module__ == plyfold.__name__
    assert plyfold.consolidate.__annotations__ == {
        "findings": "list[AIReview]",
        "strategies": "list[DeduplicationStrategy] | None",
        "min_confidence": "float",
        "ai_client": "Any | None",
        "return": "ConsolidationResult",
    }
    parameters = inspect.signature(plyfold.consolidate).parameters
    assert [(p.name, p.kind, p.default) for p in parameters.values()] == [
        ("findings", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("strategies", inspect.Parameter.POSITIONAL_OR_KEYWORD, None),
        ("min_confidence", inspect.Parameter.POSITIONAL_OR_KEYWORD, 0.0),
        ("ai_client", inspect.Parameter.POSITIONAL_OR_KEYWORD, None),
    ]
    assert type(parameters["min_confidence"].default) is float
    assert plyfold.consolidate.__doc__
    ratio = plyfold.ConsolidationResult.__dict__["deduplication_ratio"]
    assert type(ratio) is property and ratio.fset is None
    assert ratio.fget.__annotations__ == {"return": "float"}


def test_keyword_calls_in_any_order_and_argument_errors():
    a, b = finding(), finding(confidence=0.9)
    result = plyfold.consolidate(ai_client=None, min_confidence=0.0, strategies=None, findings=[a, b])
    assert same_objects(result.findings, [b])
    assert plyfold.consolidate(findings=[a]) == plyfold.consolidate([a], None, 0.0, None)
    for cls in (plyfold.SameFileLineStrategy, plyfold.SimilarIssueStrategy):
        assert cls.are_duplicates(b=b, a=a, self=cls()) is True
    with pytest.raises(TypeError, match=r"consolidate\(\) got an unexpected keyword argument 'strategy'"):
        plyfold.consolidate([], strategy=None)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'b'"):
        plyfold.SameFileLineStrategy().are_duplicates(a)


def test_protocol_is_structural_and_not_runtime_checkable():
    protocol = plyfold.DeduplicationStrategy
    assert typing.Protocol in protocol.__bases__ and type(protocol) is type(typing.Protocol)
    with pytest.raises(TypeError):
        isinstance(plyfold.SameFileLineStrategy(), protocol)
    with pytest.raises(TypeError):
        issubclass(plyfold.SameFileLineStrategy, protocol)

    class Derived(protocol):
        pass

    assert Derived().are_duplicates(finding(), finding()) is None
    for cls in (plyfold.SameFileLineStrategy, plyfold.SimilarIssueStrategy):
        assert cls.__bases__ == (object,) and type(cls) is type


def test_default_list_rank_table_and_class_attributes():
    strategies = plyfold._DEFAULT_STRATEGIES
    assert type(strategies) is list
    assert [type(s) for s in strategies] == [plyfold.SameFileLineStrategy, plyfold.SimilarIssueStrategy]
    assert list(plyfold._SEVERITY_ORDER.items()) == [
        ("critical", 0), ("high", 1), ("medium", 2), ("low", 3), ("info", 4)]
    cls = plyfold.SimilarIssueStrategy
    assert [k for k in vars(cls) if not k.startswith("__")] == [
        "_LINE_PROXIMITY", "_OVERLAP_THRESHOLD", "_STOPWORDS", "are_duplicates"]
    assert type(cls._LINE_PROXIMITY) is int and cls._LINE_PROXIMITY == 3
    assert type(cls._OVERLAP_THRESHOLD) is float and cls._OVERLAP_THRESHOLD == 0.6
    assert type(cls._STOPWORDS) is set
    assert cls._STOPWORDS == {"a", "an", "at", "for", "in", "is", "of", "that", "the", "this", "to"}
    assert cls()._STOPWORDS is cls()._STOPWORDS is cls._STOPWORDS


@pytest.fixture
def default_strategies():
    """The module's own default list; its contents restored afterwards."""
    strategies = plyfold._DEFAULT_STRATEGIES
    saved = list(strategies)
    yield strategies
    strategies[:] = saved


# Only none selects the default list: an empty list means no duplicates at
# all. Each call form with whether it asks the default list and what it keeps
# of (a, b), b being a's more confident duplicate.
DEFAULT_LIST_CALLS = {
    "omitted": (lambda findings: plyfold.consolidate(findings), True, [1]),
    "none by position": (lambda findings: plyfold.consolidate(findings, None, 0.0, None), True, [1]),
    "none by keyword": (lambda findings: plyfold.consolidate(strategies=None, findings=findings), True, [1]),
    "empty list": (lambda findings: plyfold.consolidate(findings, []), False, [1, 0]),
    "list of the caller": (lambda findings: plyfold.consolidate(findings, [plyfold.SameFileLineStrategy()]), False,
                           [1]),
}


@pytest.mark.parametrize("call", list(DEFAULT_LIST_CALLS))
def test_the_default_list_is_the_one_consolidate_asks(default_strategies, call):
    findings = [finding(), finding(confidence=0.9)]
    asked = []

    class Front:
        def are_duplicates(self, a, b):
            asked.append((self, a, b))
            return False

    # Changed in place: a copy of the list, or strategies of consolidate's
    # own, would not ask the new first entry.
    front = Front()
    default_strategies.insert(0, front)
    run, asks_defaults, kept = DEFAULT_LIST_CALLS[call]
    result = run(findings)
    if asks_defaults:
        assert len(asked) == 1 and same_objects(asked[0], (front, findings[1], findings[0]))
    else:
        assert asked == []
    assert same_objects(result.findings, [findings[i] for i in kept])


# --- ConsolidationResult -----------------------------------------------------------


def test_result_record():
    cls = plyfold.ConsolidationResult
    assert [(f.name, f.type) for f in dataclasses.fields(cls)] == [
        ("findings", "list[AIReview]"),
        ("duplicates_removed", "int"),
        ("original_count", "int"),
        ("synthesis_events", "list[dict]"),
    ]
    assert cls.__doc__ == (
        "ConsolidationResult(findings: 'list[AIReview]', duplicates_removed: 'int', "
        "original_count: 'int', synthesis_events: 'list[dict]' = <factory>)"
    )
    first, second = cls([], 0, 0), cls(findings=[], duplicates_removed=0, original_count=0)
    assert first == second and first.synthesis_events == []
    assert first.synthesis_events is not second.synthesis_events
    assert repr(first) == (
        "ConsolidationResult(findings=[], duplicates_removed=0, original_count=0, synthesis_events=[])")
    with pytest.raises(TypeError, match="unhashable type"):
        hash(first)
    with pytest.raises(AttributeError):
        first.deduplication_ratio = 1.0
    first.findings = ["reassigned"]
    assert first.findings == ["reassigned"]


@pytest.mark.parametrize(
    "removed, count, ratio",
    [(0, 0, 0.0), (5, 0, 0.0), (1, 4, 0.25), (2, 2, 1.0), (0, 0.0, 0.0), (3, 2, 1.5)],
)
def test_deduplication_ratio(removed, count, ratio):
    value = plyfold.ConsolidationResult([], removed, count).deduplication_ratio
    assert value == ratio and type(value) is float


def test_deduplication_ratio_is_computed_at_every_read():
    result = plyfold.ConsolidationResult([], 1, 4)
    result.original_count = 2
    assert result.deduplication_ratio == 0.5


# --- the built-in strategies ---------------------------------------------------------


@pytest.mark.parametrize(
    "changes, expected",
    [
        ({}, True),
        ({"file_path": "other.py"}, False),
        ({"line_number": 11}, False),
        ({"severity": "low"}, False),
        ({"agent_name": "pimsa"}, False),
        ({"line_number": 10.0}, True),
        ({"confidence": 0.9, "issue": "unrelated words entirely", "suggestion": "x", "category": "security"}, True),
    ],
)
def test_same_file_line(changes, expected):
    assert plyfold.SameFileLineStrategy().are_duplicates(finding(**changes), finding()) is expected


def test_same_file_line_answers_with_the_first_unequal_comparison():
    class Odd:
        def __init__(self, answer):
            self.answer = answer

        def __eq__(self, other):
            return self.answer

    reads = []

    class Reading:
        def __init__(self, tag, **values):
            self.tag, self.values = tag, values

        def __getattr__(self, name):
            reads.append((self.tag, name))
            return self.values[name]

    a = Reading("a", file_path="f", line_number=Odd(0), severity="s", agent_name="x")
    b = Reading("b", file_path="f", line_number=1, severity="s", agent_name="x")
    answer = plyfold.SameFileLineStrategy().are_duplicates(a, b)
    assert answer == 0 and type(answer) is int
    assert reads == [("a", "file_path"), ("b", "file_path"), ("a", "line_number"), ("b", "line_number")]
    truthy = Odd("yes")
    a = record(file_path="f", line_number=1, severity="s", agent_name=truthy)
    assert plyfold.SameFileLineStrategy().are_duplicates(a, record(**vars(a))) == "yes"


@pytest.mark.parametrize(
    "left, right, expected",
    [
        ({"line_number": 10}, {"line_number": 13}, True),
        ({"line_number": 10}, {"line_number": 7}, True),
        ({"line_number": 10}, {"line_number": 14}, False),
        ({"issue": "Null pointer dereference"}, {"issue": "null pointer dereference here"}, True),
        ({"issue": "the a of to is"}, {"issue": "the a of to is"}, False),
        ({"issue": ""}, {"issue": ""}, False),
        ({"issue": "one two three x y"}, {"issue": "one two three p q r"}, True),  # 3 of 5 = 0.6
        ({"issue": "one two x y"}, {"issue": "one two p q"}, False),  # 2 of 4
        ({"issue": "null pointer, dereference"}, {"issue": "null pointer dereference"}, True),  # 2 of 3
        ({"issue": "null, pointer, dereference"}, {"issue": "null pointer dereference"}, False),
        ({"issue": "the null pointer"}, {"issue": "a NULL\tpointer\n"}, True),
        ({"severity": "low"}, {"severity": "critical"}, True),
        ({"agent_name": "oddo"}, {"agent_name": "pimsa"}, False),
        ({"file_path": "a.py"}, {"file_path": "b.py"}, False),
    ],
)
def test_similar_issue(left, right, expected):
    assert plyfold.SimilarIssueStrategy().are_duplicates(finding(**left), finding(**right)) is expected


def test_similar_issue_reads_its_class_attributes_through_the_instance(monkeypatch):
    far, near = finding(line_number=10), finding(line_number=20, issue="null pointer dereference here")
    strategy = plyfold.SimilarIssueStrategy()
    assert strategy.are_duplicates(far, near) is False
    strategy._LINE_PROXIMITY = 10
    assert strategy.are_duplicates(far, near) is True
    assert plyfold.SimilarIssueStrategy().are_duplicates(far, near) is False

    class Strict(plyfold.SimilarIssueStrategy):
        _OVERLAP_THRESHOLD = 1.0

    a, b = finding(issue="null pointer dereference"), finding(issue="null pointer access")
    assert plyfold.SimilarIssueStrategy().are_duplicates(a, b) is True
    assert Strict().are_duplicates(a, b) is False
    monkeypatch.setattr(plyfold.SimilarIssueStrategy, "_STOPWORDS", plyfold.SimilarIssueStrategy._STOPWORDS | {"null"})
    assert plyfold.SimilarIssueStrategy().are_duplicates(a, b) is False  # 1 of 2


@pytest.mark.parametrize(
    "left, right, error",
    [
        (record(file_path="app.py", line_number=10), finding(), AttributeError),
        (finding(line_number=None), finding(), TypeError),
        (finding(issue=None), finding(), AttributeError),
    ],
)
def test_similar_issue_passes_errors_on(left, right, error):
    with pytest.raises(error):
        plyfold.SimilarIssueStrategy().are_duplicates(left, right)


# --- consolidate ------------------------------------------------------------------------


def test_empty_input(run):
    result = run([])
    assert result == plyfold.ConsolidationResult([], 0, 0, [])
    assert result.deduplication_ratio == 0.0


def test_equal_duplicate_keeps_the_first_and_a_more_confident_one_takes_its_place(run):
    first, second = finding(), finding()
    result = run([first, second])
    assert same_objects(result.findings, [first]) and result.duplicates_removed == 1

    # Equal sort keys keep kept order: the replacement shows up in the first one's place.
    other = finding(file_path="other.py", confidence=0.9)
    better = finding(confidence=0.9)
    result = run([first, other, better])
    assert same_objects(result.findings, [better, other])
    assert (result.duplicates_removed, result.original_count) == (1, 3)


def test_a_candidate_affects_only_the_first_kept_finding_it_duplicates(run):
    k0 = finding(line_number=10, confidence=0.1)
    k1 = finding(line_number=14, confidence=0.2)  # 4 lines away from k0: kept
    candidate = finding(line_number=12, confidence=0.9, issue="null pointer dereference here")
    result = run([k0, k1, candidate])
    assert same_objects(result.findings, [candidate, k1]) and result.duplicates_removed == 1
    follower = finding(line_number=9, confidence=0.95)  # meets the replacement at position 0
    result = run([k0, k1, candidate, follower])
    assert same_objects(result.findings, [follower, k1]) and result.duplicates_removed == 2


def test_search_runs_kept_finding_first_then_strategy():
    log = []
    a = Recording("A", log, answer=lambda c, e: (c.issue, e.issue) == ("c", "k1"))
    b = Recording("B", log, answer=lambda c, e: (c.issue, e.issue) == ("c", "k0"))
    k0, k1, c = finding(issue="k0"), finding(issue="k1", file_path="x"), finding(issue="c", confidence=0.9)
    result = plyfold.consolidate([k0, k1, c], [a, b])
    assert log == [("A", "k1", "k0"), ("B", "k1", "k0"), ("A", "c", "k0"), ("B", "c", "k0")]
    assert same_objects(result.findings, [c, k1]) and result.duplicates_removed == 1


class Boom(Exception):
    pass


class BadBool:
    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


@pytest.mark.parametrize(
    "answer, matched",
    [(True, True), (1, True), ("yes", True), ([0], True), (0, False), ("", False), (None, False), ([], False),
     (BadBool(ValueError("no truth")), False)],
)
def test_answers_are_truth_tested(answer, matched):
    k, c = finding(issue="k"), finding(issue="c")
    result = plyfold.consolidate([k, c], [Recording("A", [], answer)])
    assert len(result.findings) == (1 if matched else 2)
    assert result.duplicates_removed == (1 if matched else 0)


def test_ordinary_errors_in_the_guarded_block_are_dropped_silently(capture_logs):
    log = []

    def raising(error):
        def answer(c, e):
            raise error
        return answer

    k, c = finding(issue="k"), finding(issue="c")
    strategies = [Recording("A", log, raising(Boom())), object(), Recording("B", log, True)]
    result = plyfold.consolidate([k, c], strategies)
    assert log == [("A", "c", "k"), ("B", "c", "k")]
    assert same_objects(result.findings, [k]) and result.duplicates_removed == 1

    everything_fails = [Recording("A", [], raising(KeyError("x"))), Recording("B", [], BadBool(Boom()))]
    result = plyfold.consolidate([k, c, finding(issue="d")], everything_fails)
    assert len(result.findings) == 3 and result.duplicates_removed == 0
    assert capture_logs.records == []


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
@pytest.mark.parametrize("where", ["strategy", "truth"])
def test_interrupts_and_exits_pass(error, where):
    def answer(c, e):
        if where == "strategy":
            raise error
        return BadBool(error)

    with pytest.raises(type(error)) as caught:
        plyfold.consolidate([finding(), finding()], [Recording("A", [], answer)])
    assert caught.value is error


def test_an_uncomparable_confidence_neither_removes_nor_is_removed(run):
    plain = finding(confidence=0.5)
    with pytest.raises(TypeError, match="'>=' not supported"):
        run([plain, finding(confidence=None)])
    with pytest.raises(TypeError):
        run([finding(confidence=None), plain])


def test_strategies_given_as_empty_list_or_one_shot_iterator():
    a, b, c = finding(confidence=0.1), finding(confidence=0.5), finding(confidence=0.9)
    result = plyfold.consolidate([a, b, c], [], 0.3)
    assert same_objects(result.findings, [c, b]) and result.duplicates_removed == 1

    # The first pair takes the only strategy; later pairs find the iterator spent.
    result = plyfold.consolidate([a, b, c], iter([plyfold.SameFileLineStrategy()]))
    assert same_objects(result.findings, [c, b]) and result.duplicates_removed == 1


def test_strategies_that_cannot_be_iterated_fail_at_the_first_pair():
    assert plyfold.consolidate([finding()], 5).original_count == 1
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        plyfold.consolidate([finding(), finding()], 5)


def test_confidence_filter(run):
    low, high = finding(confidence=0.2), finding(file_path="b", confidence=0.8)
    negative = finding(file_path="c", confidence=-0.1)
    result = run([low, high, negative])
    assert same_objects(result.findings, [high, low]) and result.duplicates_removed == 1
    result = run([low, high], min_confidence=0.2)
    assert same_objects(result.findings, [high, low]) and result.duplicates_removed == 0
    result = run([low, high, negative], min_confidence=0.9)
    assert result.findings == [] and result.duplicates_removed == 3 and result.deduplication_ratio == 1.0


def test_order_by_rank_then_falling_confidence(run):
    words = ["info", "High", "urgent", "critical", "low", "high", "medium", "high"]
    findings = [finding(file_path=f"f{i}", severity=w, confidence=0.5) for i, w in enumerate(words)]
    findings[-1].confidence = 0.7
    result = run(findings)
    assert [(f.severity, f.file_path) for f in result.findings] == [
        ("critical", "f3"), ("high", "f7"), ("high", "f5"), ("medium", "f6"), ("low", "f4"), ("info", "f0"),
        ("High", "f1"), ("urgent", "f2"),
    ]


def test_input_is_not_modified_and_results_hold_its_objects(run):
    findings = [finding(), finding(file_path="b"), finding()]
    before = list(findings)
    result = run(findings)
    assert same_objects(findings, before)
    assert all(any(f is g for g in before) for f in result.findings)


def test_findings_without_length_or_failing_iteration():
    with pytest.raises(TypeError, match="object of type 'generator' has no len()"):
        plyfold.consolidate(f for f in [finding()])

    class Broken:
        def __len__(self):
            return 2

        def __iter__(self):
            yield finding()
            raise Boom("iteration")

    with pytest.raises(Boom, match="iteration"):
        plyfold.consolidate(Broken())


def test_sized_iterables_are_scanned_as_they_go():
    # The iterable changes an earlier finding between candidates; the scan sees it.
    first, second = finding(), finding()

    class Moving:
        def __len__(self):
            return 2

        def __iter__(self):
            yield first
            first.file_path = "moved.py"
            yield second

    result = plyfold.consolidate(Moving())
    assert same_objects(result.findings, [first, second]) and result.original_count == 2


# --- module names read at call time ----------------------------------------------------


@pytest.fixture
def namespace():
    """The module namespace, restored in full (order included) afterwards."""
    saved = dict(vars(plyfold))
    yield vars(plyfold)
    vars(plyfold).clear()
    vars(plyfold).update(saved)


def test_module_names_are_read_at_call_time(namespace):
    a, b = finding(severity="low"), finding(severity="high", line_number=11)
    namespace["_DEFAULT_STRATEGIES"] = []
    assert len(plyfold.consolidate([finding(), finding()]).findings) == 2
    namespace["_SEVERITY_ORDER"] = {"low": 0, "high": 1}
    assert same_objects(plyfold.consolidate([b, a]).findings, [a, b])

    calls = []

    def recorder(**keywords):
        calls.append(list(keywords.items()))
        return "made"

    namespace["ConsolidationResult"] = recorder
    assert plyfold.consolidate([a]) == "made"
    assert [k for k, _ in calls[0]] == ["findings", "duplicates_removed", "original_count", "synthesis_events"]

    del namespace["_SEVERITY_ORDER"]
    assert plyfold.consolidate([]) == "made"  # nothing to sort: the name is not needed
    with pytest.raises(NameError, match="name '_SEVERITY_ORDER' is not defined"):
        plyfold.consolidate([a])
    del namespace["_DEFAULT_STRATEGIES"]
    with pytest.raises(NameError, match="name '_DEFAULT_STRATEGIES' is not defined"):
        plyfold.consolidate([])


def test_sort_key_with_a_host_mapping_and_key_errors(monkeypatch):
    class Ranks(dict):
        def get(self, key, default=None):
            return {"low": -1}.get(key, default)

    a, b = finding(severity="high"), finding(severity="low", file_path="b")
    monkeypatch.setattr(plyfold, "_SEVERITY_ORDER", Ranks(high=0))
    assert same_objects(plyfold.consolidate([a, b]).findings, [b, a])
    monkeypatch.undo()

    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        plyfold.consolidate([finding(severity=["high"])])

    class NoNegation:
        def __ge__(self, other):
            return True

    with pytest.raises(TypeError, match="bad operand type for unary -: 'NoNegation'"):
        plyfold.consolidate([finding(confidence=NoNegation())])


class PassesAll:
    """A threshold every confidence meets, NaN included."""

    def __le__(self, other):
        return True


@pytest.mark.parametrize(
    "confidences",
    [
        [0.5, float("nan"), 0.9, float("nan"), 0.1, 0.7],
        [2**60 + 1, float(2**60), 2**60, 0.5, True, 3],
        [0.5, -0.0, 0.0, float("inf"), float("-inf"), 1],
    ],
)
def test_sort_matches_the_host_sort_for_odd_keys(confidences):
    findings = [finding(file_path=f"f{i}", severity=s, confidence=c)
                for i, (c, s) in enumerate(zip(confidences, ["high", "low", "high", "high", "low", "high"]))]
    expected = sorted(findings, key=lambda f: (plyfold._SEVERITY_ORDER.get(f.severity, 99), -f.confidence))
    result = plyfold.consolidate(findings, min_confidence=PassesAll())
    assert same_objects(result.findings, expected)


# --- synthesis step ------------------------------------------------------------------------


@pytest.fixture
def synthesis(monkeypatch):
    calls = []
    outcome = {}

    def stand_in(*args, **keywords):
        calls.append((args, keywords))
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"](args[0]) if "value" in outcome else (args[0], [])

    monkeypatch.setattr(plyfold, "_synthesise_contradictions", stand_in)
    return types.SimpleNamespace(calls=calls, outcome=outcome)


def test_synthesis_runs_once_with_the_filtered_list(synthesis):
    client = object()
    kept, dropped = finding(confidence=0.5), finding(file_path="b", confidence=0.1)
    made = finding(file_path="c", severity="critical", confidence=0.3)
    events = [{"from_agents": ["oddo", "pimsa"]}]
    synthesis.outcome["value"] = lambda filtered: (filtered + [made], events)
    result = plyfold.consolidate([kept, dropped], None, 0.2, client)
    [(args, keywords)] = synthesis.calls
    assert same_objects(args[0], [kept]) and args[1] is client and keywords == {}
    assert same_objects(result.findings, [made, kept])
    assert result.synthesis_events is events and result.duplicates_removed == 1

    synthesis.calls.clear()
    del synthesis.outcome["value"]
    assert plyfold.consolidate([], ai_client=client).findings == []
    assert synthesis.calls == [(([], client), {})]
    plyfold.consolidate([kept])
    assert len(synthesis.calls) == 1


@pytest.mark.parametrize(
    "value, error, message",
    [
        (5, TypeError, "cannot unpack non-iterable int object"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
        ([[]], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        ((), ValueError, r"not enough values to unpack \(expected 2, got 0\)"),
        (([], [], []), ValueError, r"too many values to unpack \(expected 2\)"),
        ([[], [], []], ValueError, r"too many values to unpack \(expected 2\)"),
        (iter([[], [], []]), ValueError, r"too many values to unpack \(expected 2\)"),
    ],
)
def test_synthesis_result_is_unpacked_into_two(synthesis, value, error, message):
    synthesis.outcome["value"] = lambda filtered: value
    with pytest.raises(error, match=f"^{message}$"):
        plyfold.consolidate([finding()], ai_client=object())


def test_synthesis_result_may_be_any_pair_of_iterables(synthesis):
    a, b = finding(severity="low"), finding(severity="high", file_path="b")
    synthesis.outcome["value"] = lambda filtered: iter([(x for x in [a, b]), "events"])
    result = plyfold.consolidate([a], ai_client=object())
    assert same_objects(result.findings, [b, a]) and result.synthesis_events == "events"


def test_synthesis_errors_pass_unchanged(synthesis):
    error = Boom("model down")
    synthesis.outcome["error"] = error
    with pytest.raises(Boom) as caught:
        plyfold.consolidate([finding()], ai_client=object())
    assert caught.value is error


# --- the indexed search gives the plain search's result --------------------------------------


def random_findings(seed, count=300, lines=30, **overrides):
    rng = random.Random(seed)
    vocabulary = "null pointer dereference the a of unchecked input leak lock race slow Null, Pointer".split()
    findings = []
    for _ in range(count):
        fields = dict(
            file_path=rng.choice(["a.py", "b.py"]),
            line_number=rng.randrange(-5, lines),
            severity=rng.choice(["high", "low", "info"]),
            issue=" ".join(rng.choice(vocabulary) for _ in range(rng.randint(0, 6))),
            confidence=rng.choice([0.1, 0.5, 0.5, 0.9, rng.random(), 1, 0]),
            agent_name=rng.choice(["oddo", "pimsa"]),
        )
        for key, make in overrides.items():
            fields[key] = make(rng)
        findings.append(finding(**fields))
    return findings


@dataclasses.dataclass(slots=True)
class Slotted:
    file_path: str
    line_number: int
    severity: str
    issue: str
    suggestion: str
    confidence: float
    agent_name: str
    category: str
    synthesised_from: list


def plain_and_default(findings, min_confidence=0.0):
    default = plyfold.consolidate(findings, None, min_confidence)
    plain = plyfold.consolidate(findings, list(plyfold._DEFAULT_STRATEGIES), min_confidence)
    return default, plain


@pytest.mark.parametrize(
    "seed, overrides",
    [
        (1, {}),
        (2, {}),
        (3, {"confidence": lambda rng: rng.choice([0.5, float("nan"), 0.7])}),
        (4, {"line_number": lambda rng: rng.choice([0, 1, 2, 3, 4])}),
        (5, {"issue": lambda rng: rng.choice(["", "the of a", "null pointer", "Null Pointer here", "null, pointer"])}),
    ],
)
def test_default_strategies_give_the_plain_search_result(seed, overrides):
    findings = random_findings(seed, **overrides)
    findings += findings[::7]  # the same objects again
    slotted = [Slotted(**vars(f)) for f in findings]
    for data in (findings, tuple(findings), slotted):
        default, plain = plain_and_default(data, 0.3)
        assert plyfold.consolidate(data, plyfold._DEFAULT_STRATEGIES, 0.3) == default
        assert same_objects(default.findings, plain.findings)
        assert (default.duplicates_removed, default.original_count) == (plain.duplicates_removed, plain.original_count)
        assert 0 < plain.duplicates_removed < len(findings)


class Narrow(plyfold.SimilarIssueStrategy):
    _LINE_PROXIMITY = 0


# Each host change must reach the default search as it reaches the plain one.
HOST_CHANGES = {
    "proximity on the class": lambda mp: mp.setattr(plyfold.SimilarIssueStrategy, "_LINE_PROXIMITY", 8),
    "negative proximity": lambda mp: mp.setattr(plyfold.SimilarIssueStrategy, "_LINE_PROXIMITY", -1),
    "huge proximity": lambda mp: mp.setattr(plyfold.SimilarIssueStrategy, "_LINE_PROXIMITY", 10**30),
    "real proximity": lambda mp: mp.setattr(plyfold.SimilarIssueStrategy, "_LINE_PROXIMITY", 1.5),
    "proximity on the object": lambda mp: mp.setitem(vars(plyfold._DEFAULT_STRATEGIES[1]), "_LINE_PROXIMITY", 0),
    "threshold": lambda mp: mp.setattr(plyfold.SimilarIssueStrategy, "_OVERLAP_THRESHOLD", 0.34),
    "whole threshold": lambda mp: mp.setattr(plyfold.SimilarIssueStrategy, "_OVERLAP_THRESHOLD", 1),
    "stop words grown": lambda mp: mp.setattr(plyfold.SimilarIssueStrategy, "_STOPWORDS",
                                              plyfold.SimilarIssueStrategy._STOPWORDS | {"null", "pointer"}),
    "stop words frozen": lambda mp: mp.setattr(plyfold.SimilarIssueStrategy, "_STOPWORDS",
                                               frozenset(plyfold.SimilarIssueStrategy._STOPWORDS)),
    "method replaced": lambda mp: mp.setattr(plyfold.SameFileLineStrategy, "are_duplicates",
                                             lambda self, a, b: (a.severity, a.file_path) == (b.severity, b.file_path)),
    "method on the object": lambda mp: mp.setitem(vars(plyfold._DEFAULT_STRATEGIES[0]), "are_duplicates",
                                                  lambda a, b: a.agent_name == b.agent_name),
    "class of the object": lambda mp: mp.setattr(plyfold._DEFAULT_STRATEGIES[1], "__class__", Narrow),
    "list contents": lambda mp: plyfold._DEFAULT_STRATEGIES.__setitem__(1, plyfold.SameFileLineStrategy()),
}


@pytest.mark.parametrize("change", list(HOST_CHANGES))
def test_host_changes_reach_the_default_search(monkeypatch, change):
    findings = random_findings(7)
    before, _ = plain_and_default(findings)
    saved = list(plyfold._DEFAULT_STRATEGIES)
    try:
        HOST_CHANGES[change](monkeypatch)
        default, plain = plain_and_default(findings)
    finally:
        plyfold._DEFAULT_STRATEGIES[:] = saved
    assert same_objects(default.findings, plain.findings)
    assert default.duplicates_removed == plain.duplicates_removed
    if change != "stop words frozen":
        assert not same_objects(default.findings, before.findings)


def test_stop_words_changed_in_place_reach_the_default_search(monkeypatch):
    a, b = finding(issue="null pointer"), finding(issue="null reference", severity="low")
    monkeypatch.setattr(plyfold.SimilarIssueStrategy, "_STOPWORDS", set(plyfold.SimilarIssueStrategy._STOPWORDS))
    assert len(plyfold.consolidate([a, b]).findings) == 2
    plyfold.SimilarIssueStrategy._STOPWORDS.update({"pointer", "reference"})
    assert len(plyfold.consolidate([a, b]).findings) == 1


class CountingText(str):
    lowered = 0

    def lower(self):
        CountingText.lowered += 1
        return super().lower()


@pytest.mark.parametrize(
    "odd, removed, replaced",
    [
        ({"line_number": 10.0}, 1, False),
        ({"line_number": 10 + 2**70}, 0, False),
        ({"confidence": True}, 1, True),
        ({"confidence": 2**60}, 1, True),
        ({"file_path": None}, 0, False),
        ({"severity": "low", "issue": CountingText("NULL pointer dereference")}, 1, False),
    ],
)
def test_findings_with_odd_values(odd, removed, replaced):
    CountingText.lowered = 0
    base, others = finding(), [finding(file_path=f"f{i}") for i in range(3)]
    candidate = finding(**odd)
    default, plain = plain_and_default([base, *others, candidate])
    assert same_objects(default.findings, plain.findings)
    assert default.duplicates_removed == plain.duplicates_removed == removed
    kept = [id(f) for f in default.findings]
    assert (id(candidate) in kept and id(base) not in kept) == replaced
    assert CountingText.lowered == (2 if "issue" in odd else 0)  # one pair, both paths


def test_word_sets_are_built_at_every_comparison():
    CountingText.lowered = 0
    findings = [finding(issue=CountingText(f"w{i} v{i}"), severity=s)
                for i, s in enumerate(["high", "low", "info", "critical"])]
    assert len(plyfold.consolidate(findings).findings) == 4
    assert CountingText.lowered == 2 * 6  # both texts of each of the 6 pairs


def test_findings_with_computed_or_missing_attributes():
    reads = []

    class Computed(AIReview):
        @property
        def severity(self):
            reads.append(self.issue)
            return "high"

        @severity.setter
        def severity(self, value):
            pass

    a = Computed("app.py", 10, "x", "a", "", 0.5, "oddo")
    b = Computed("app.py", 10, "x", "b", "", 0.9, "oddo")
    result = plyfold.consolidate([a, b])
    assert same_objects(result.findings, [b]) and reads[:2] == ["b", "a"]

    # No issue: the same-line strategy still matches; no severity: the similar-issue one does.
    plain = finding()
    no_issue = record(file_path="app.py", line_number=10, severity="high", agent_name="oddo", confidence=0.9)
    result = plyfold.consolidate([plain, no_issue])
    assert same_objects(result.findings, [no_issue]) and result.duplicates_removed == 1
    no_severity = record(file_path="app.py", line_number=10, issue="null pointer", agent_name="oddo", confidence=0.1)
    result = plyfold.consolidate([plain, no_severity])
    assert same_objects(result.findings, [plain]) and result.duplicates_removed == 1
    with pytest.raises(AttributeError, match="severity"):
        plyfold.consolidate([no_severity])
    with pytest.raises(AttributeError, match="confidence"):
        plyfold.consolidate([plain, object()])


def test_nan_confidences(run):
    nan = float("nan")
    first, second = finding(confidence=nan), finding(confidence=0.9)
    result = run([first, second], min_confidence=-1.0)
    assert result.findings == [] and result.duplicates_removed == 2  # never replaced, then filtered
    result = run([second, first], min_confidence=-1.0)
    assert same_objects(result.findings, [second]) and result.duplicates_removed == 1
    result = run([finding(file_path="b", confidence=nan), second], min_confidence=nan)
    assert result.findings == [] and result.duplicates_removed == 2
