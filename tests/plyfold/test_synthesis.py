"""Contradiction groups, the synthesis prompt and the synthesis run."""

from __future__ import annotations

import inspect
import json
import logging
import math

import pytest

from quorle.review import agent_names, models, plyfold

LOGGER = "quorle.review.plyfold"
SYSTEM_PROMPT = (
    "You are Tavi, the Quorle code-review consolidator. For each contradiction group (2+ findings on the "
    "same line), produce one unified finding. Return ONLY a JSON array with fields: file, line, issue, "
    "suggestion. No markdown, no explanation, just JSON."
)


def finding(file="a.py", line=10, agent="oddo", severity="medium", confidence=0.5, issue="issue",
            suggestion="fix", category="security"):
    return models.AIReview(file_path=file, line_number=line, severity=severity, issue=issue, suggestion=suggestion,
                           confidence=confidence, agent_name=agent, category=category)


def entry(file="a.py", line=10, issue="merged issue", suggestion="merged fix", **extra):
    return {"file": file, "line": line, "issue": issue, "suggestion": suggestion, **extra}


def records(caplog, level=None):
    return [r for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


@pytest.fixture
def run(scripted_client):
    """Runs the synthesis with one scripted reply; gives (findings, events, client)."""

    def go(findings, reply):
        if not isinstance(reply, (str, type(None), BaseException)) and not callable(reply):
            reply = json.dumps(reply)
        client = scripted_client([reply])
        result, events = plyfold._synthesise_contradictions(findings, client)
        return result, events, client

    return go


# --- names as the host sees them --------------------------------------------------


@pytest.mark.parametrize(
    ("name", "params", "returns"),
    [
        ("_detect_contradiction_groups", {"findings": "list[AIReview]"}, "list[list[AIReview]]"),
        ("_build_synthesis_prompt", {"groups": "list[list[AIReview]]"}, "str"),
        ("_parse_synthesis_response", {"raw": "str"}, "list[dict]"),
        ("_synthesise_contradictions", {"findings": "list[AIReview]", "ai_client": "Any"},
         "tuple[list[AIReview], list[dict]]"),
    ],
)
def test_signatures_and_annotations(name, params, returns):
    function = getattr(plyfold, name)
    assert function.__annotations__ == {**params, "return": returns}
    assert list(inspect.signature(function).parameters) == list(params)
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty
               for p in inspect.signature(function).parameters.values())
    assert isinstance(function.__doc__, str) and function.__doc__


def test_quoted_help_texts():
    assert plyfold._build_synthesis_prompt.__doc__ == (
        "Build TOML-encoded batch prompt for LLM synthesis of contradiction groups.")
    assert plyfold._parse_synthesis_response.__doc__ == (
        "Parse LLM JSON response into list of synthesised findings.\n\n"
        "    Handles markdown code fences and trailing commas. Returns [] on parse failure.\n    ")


def test_parameters_by_keyword(scripted_client):
    group = [finding(), finding(agent="pimsa")]
    assert plyfold._detect_contradiction_groups(findings=group) == [group]
    assert plyfold._build_synthesis_prompt(groups=[]) == "[[\n]"
    assert plyfold._parse_synthesis_response(raw="[]") == []
    client = scripted_client(["[]"])
    result, events = plyfold._synthesise_contradictions(ai_client=client, findings=group)
    assert result is group and events == [] and len(client.calls) == 1
    missing = r"_synthesise_contradictions\(\) missing 1 required positional argument: 'ai_client'"
    with pytest.raises(TypeError, match=missing):
        plyfold._synthesise_contradictions(group)


# --- the prompt ---------------------------------------------------------------------

WORKED_EXAMPLE = """\
[[
{
  file = "src/payments/refund"
  line = 88
  findings = [
    { agent = "security-reviewer", issue = "Amount is read from \\"request.args\\" without validation", \
severity = "high", suggestion = "Validate the amount first.\\nReject negative values." }
    { agent = "performance-reviewer", issue = "Refund lookup under C:\\\\refunds runs once per item", \
severity = "low", suggestion = "Read the refund table once before the loop." }
  ]
}
]"""


def test_prompt_worked_example():
    group = [
        finding("src/payments/refund", 88, "security-reviewer", "high",
                issue='Amount is read from "request.args" without validation',
                suggestion="Validate the amount first.\nReject negative values."),
        finding("src/payments/refund", 88, "performance-reviewer", "low",
                issue="Refund lookup under C:\\refunds runs once per item",
                suggestion="Read the refund table once before the loop."),
    ]
    prompt = plyfold._build_synthesis_prompt([group])
    assert prompt == WORKED_EXAMPLE
    assert prompt.count("\n") == 9 and not prompt.endswith("\n")


def test_prompt_with_two_groups_and_three_findings():
    first = [finding("a.py", 1, "x", issue="i1", suggestion="s1"), finding("other.py", 2, "y", issue="i2"),
             finding("z.py", 3, "z", severity="low", issue="i3")]
    second = [finding("b.py", 7, "p", "high", issue="j1", suggestion="t1"), finding("b.py", 7, "q", issue="j2")]
    assert plyfold._build_synthesis_prompt([first, second]) == (
        '[[\n{\n  file = "a.py"\n  line = 1\n  findings = [\n'
        '    { agent = "x", issue = "i1", severity = "medium", suggestion = "s1" }\n'
        '    { agent = "y", issue = "i2", severity = "medium", suggestion = "fix" }\n'
        '    { agent = "z", issue = "i3", severity = "low", suggestion = "fix" }\n'
        "  ]\n}\n"
        '{\n  file = "b.py"\n  line = 7\n  findings = [\n'
        '    { agent = "p", issue = "j1", severity = "high", suggestion = "t1" }\n'
        '    { agent = "q", issue = "j2", severity = "medium", suggestion = "fix" }\n'
        "  ]\n}\n]"
    )


class Formatted:
    def __format__(self, spec):
        return f"formatted<{spec}>"

    def __str__(self):
        return "str-form"


@pytest.mark.parametrize(
    ("fields", "file_line", "line_line", "entry_line"),
    [
        pytest.param(dict(issue='a\\b"c\nd', suggestion='\\"\n'), 'file = "a.py"', "line = 10",
                     '{ agent = "oddo", issue = "a\\\\b\\"c\\nd", severity = "medium", suggestion = "\\\\\\"\\n" }',
                     id="escaping"),
        pytest.param(dict(issue="a\rb\tc\x00", suggestion="\u2028"), 'file = "a.py"', "line = 10",
                     '{ agent = "oddo", issue = "a\rb\tc\x00", severity = "medium", suggestion = "\u2028" }',
                     id="control-characters-unchanged"),
        pytest.param(dict(file='say "hi".py', agent='a"b', severity='h"i'), 'file = "say "hi".py"', "line = 10",
                     '{ agent = "a"b", issue = "issue", severity = "h"i", suggestion = "fix" }',
                     id="quotes-in-plain-fields"),
        pytest.param(dict(line=None), 'file = "a.py"', "line = None",
                     '{ agent = "oddo", issue = "issue", severity = "medium", suggestion = "fix" }', id="none-line"),
        pytest.param(dict(line="12"), 'file = "a.py"', "line = 12",
                     '{ agent = "oddo", issue = "issue", severity = "medium", suggestion = "fix" }', id="text-line"),
        pytest.param(dict(line=Formatted(), agent=Formatted()), 'file = "a.py"', "line = formatted<>",
                     '{ agent = "formatted<>", issue = "issue", severity = "medium", suggestion = "fix" }',
                     id="format-with-empty-spec"),
    ],
)
def test_prompt_values(fields, file_line, line_line, entry_line):
    prompt = plyfold._build_synthesis_prompt([[finding(**fields)]])
    lines = prompt.split("\n")
    assert lines[2:4] == ["  " + file_line, "  " + line_line]
    assert lines[5] == "    " + entry_line


def test_prompt_reads_file_and_line_from_the_first_finding():
    prompt = plyfold._build_synthesis_prompt([[finding("first.py", 1), finding("second.py", 2)]])
    assert '  file = "first.py"\n  line = 1\n' in prompt and "second.py" not in prompt


@pytest.mark.parametrize(
    ("groups", "error"),
    [
        ([[finding(issue=None)]], AttributeError),
        ([[finding(suggestion=None)]], AttributeError),
        ([[finding(issue=b"bytes")]], TypeError),
        ([[]], IndexError),
        ([[finding(), object()]], AttributeError),
        (None, TypeError),
    ],
)
def test_prompt_errors_pass(groups, error):
    with pytest.raises(error):
        plyfold._build_synthesis_prompt(groups)


# --- grouping -------------------------------------------------------------------------


def test_grouping_by_location_and_agents():
    a1, a2, a3 = finding("a.py", 10, "oddo"), finding("a.py", 10, "pimsa"), finding("a.py", 10, "oddo")
    b1, b2 = finding("b.py", 3, "runo"), finding("b.py", 3, "runo")  # one agent: no contradiction
    c1, c2 = finding("c.py", 12, ""), finding("c.py", 12.0, "selka")  # 12 and 12.0 are one location
    d1, d2 = finding("d.py", 1, None), finding("d.py", 1, "")  # None and "" are two names
    e1, e2 = finding("e.py", 1, "x"), finding("E.py", 1, "y")  # paths compare exactly
    lone = finding("f.py", 1, "z")
    findings = [c1, a1, b1, d1, e1, a2, b2, lone, c2, e2, d2, a3]
    groups = plyfold._detect_contradiction_groups(findings)
    assert groups == [[c1, c2], [a1, a2, a3], [d1, d2]]
    assert all(x is y for group, want in zip(groups, [[c1, c2], [a1, a2, a3], [d1, d2]])
               for x, y in zip(group, want))
    assert plyfold._detect_contradiction_groups([]) == []


def test_grouping_errors_pass():
    with pytest.raises(AttributeError):
        plyfold._detect_contradiction_groups([finding(), object()])
    with pytest.raises(TypeError, match="unhashable"):
        plyfold._detect_contradiction_groups([finding(file=["a.py"])])


# --- synthesis run ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "findings",
    [[], [finding("a.py", 1, "oddo"), finding("a.py", 2, "pimsa")], [finding(agent="oddo"), finding(agent="oddo")]],
    ids=["empty", "no-shared-location", "one-agent"],
)
def test_no_contradiction_means_no_call(run, capture_logs, findings):
    result, events, client = run(findings, [entry()])
    assert result is findings and events == [] and client.calls == []
    assert records(capture_logs) == []


def test_full_run(run, capture_logs):
    other = finding("z.py", 1, "oddo")
    a1 = finding("a.py", 10, "oddo", "low", 0.4, category="security")
    b = finding("b.py", 5, "oddo")
    a2 = finding("a.py", 10, "pimsa", "high", 0.9, category="performance")
    c1 = finding("c.py", 3, "runo", "info", 0.2, category="code-quality")
    a3 = finding("a.py", 10, "oddo", "high", 0.7, category="architecture")
    c2 = finding("c.py", 3, "selka", "medium", 0.3, category="")
    findings = [other, a1, b, a2, c1, a3, c2]
    snapshot = list(findings)

    result, events, client = run(findings, [
        entry("c.py", 3, "merged c", "fix c", confidence=1.0, severity="critical"),
        entry("a.py", 10, "merged a", "fix a"),
    ])

    (call,) = client.calls
    groups = [[a1, a2, a3], [c1, c2]]
    assert call.messages == [{"role": "user", "content": plyfold._build_synthesis_prompt(groups)}]
    assert list(call.messages[0]) == ["role", "content"]
    assert list(call.keywords.items()) == [
        ("system", SYSTEM_PROMPT), ("max_tokens", 4096), ("temperature", 0.2), ("agent_name", agent_names.TAVI)]
    assert type(call.keywords["max_tokens"]) is int and type(call.keywords["temperature"]) is float

    assert findings == snapshot and result is not findings
    assert len(result) == 4 and result[0] is other and result[2] is b
    assert result[1] == models.AIReview(
        file_path="a.py", line_number=10, severity="high", issue="merged a", suggestion="fix a", confidence=0.9,
        agent_name=agent_names.TAVI, category="",
        synthesised_from=[("oddo", "security"), ("pimsa", "performance"), ("oddo", "architecture")])
    assert result[3] == models.AIReview(
        file_path="c.py", line_number=3, severity="medium", issue="merged c", suggestion="fix c", confidence=0.3,
        agent_name=agent_names.TAVI, synthesised_from=[("runo", "code-quality"), ("selka", "")])
    assert events == [
        {"from_agents": ["runo", "selka"], "file": "c.py", "line": 3, "severity_in": ["info", "medium"],
         "severity_out": "medium"},
        {"from_agents": ["oddo", "pimsa", "oddo"], "file": "a.py", "line": 10,
         "severity_in": ["low", "high", "high"], "severity_out": "high"},
    ]
    assert [list(e) for e in events] == [["from_agents", "file", "line", "severity_in", "severity_out"]] * 2
    assert records(capture_logs) == []


def test_empty_agent_name_is_left_out_of_the_sources(run):
    first, second = finding(agent="", category="security"), finding(agent="runo", category="performance")
    result, events, _ = run([first, second], [entry()])
    assert result[0].synthesised_from == [("runo", "performance")]
    assert events[0]["from_agents"] == ["runo"]


@pytest.mark.parametrize(
    ("client_reply", "error_type"),
    [(RuntimeError("down"), RuntimeError), (lambda call: 1 / 0, ZeroDivisionError), ("no-complete", AttributeError)],
)
def test_failed_model_call_keeps_the_findings(scripted_client, capture_logs, client_reply, error_type):
    findings = [finding("a.py", 1, "x"), finding("a.py", 1, "y"), finding("b.py", 2, "x"), finding("b.py", 2, "y")]
    client = object() if client_reply == "no-complete" else scripted_client([client_reply])
    result, events = plyfold._synthesise_contradictions(findings, client)
    assert result is findings and events == []
    (record,) = records(capture_logs)
    assert (record.levelno, record.msg, record.args) == (
        logging.ERROR, "_synthesise_contradictions: AI call failed. Group count=%d", (2,))
    assert record.exc_info[0] is error_type


def test_missing_tavi_is_a_failed_call(monkeypatch, scripted_client, capture_logs):
    monkeypatch.delattr(plyfold, "TAVI")
    client = scripted_client(["[]"])
    findings = [finding(agent="x"), finding(agent="y")]
    assert plyfold._synthesise_contradictions(findings, client) == (findings, [])
    assert client.calls == []
    (record,) = records(capture_logs)
    assert record.exc_info[0] is NameError and record.args == (1,)


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupts_pass_the_model_call(run, capture_logs, interrupt):
    with pytest.raises(type(interrupt)):
        run([finding(agent="x"), finding(agent="y")], interrupt)
    assert records(capture_logs) == []


@pytest.mark.parametrize("reply", ["[]", "I cannot help with that.", '{"file": "a.py"}', "null"])
def test_unusable_reply_keeps_the_findings(run, capture_logs, reply):
    findings = [finding(agent="x"), finding(agent="y")]
    result, events, _ = run(findings, reply)
    assert result is findings and events == []
    assert records(capture_logs, logging.WARNING) == []


NON_DICT = "_synthesise_contradictions: non-dict entry in LLM response — skipped"
BAD_LINE = "_synthesise_contradictions: invalid line number %r — skipped"
MISSING = "_synthesise_contradictions: missing required fields in LLM entry %r — skipped"
UNKNOWN = "_synthesise_contradictions: LLM returned unknown location %s:%s — skipped"


@pytest.mark.parametrize(
    ("bad", "template", "args"),
    [
        pytest.param("a.py", NON_DICT, (), id="text"),
        pytest.param(7, NON_DICT, (), id="number"),
        pytest.param([entry()], NON_DICT, (), id="array"),
        pytest.param(entry(line="12.0"), BAD_LINE, ("12.0",), id="line-text-real"),
        pytest.param(entry(line="x"), BAD_LINE, ("x",), id="line-text"),
        pytest.param(entry(line=None), BAD_LINE, (None,), id="line-null"),
        pytest.param(entry(line=[10]), BAD_LINE, ([10],), id="line-array"),
        pytest.param(entry(line={}), BAD_LINE, ({},), id="line-object"),
        pytest.param(entry(line=math.nan), BAD_LINE, (math.nan,), id="line-nan"),
        pytest.param(entry(line=math.inf), BAD_LINE, (math.inf,), id="line-infinity"),
        pytest.param(entry(line=-math.inf), BAD_LINE, (-math.inf,), id="line-minus-infinity"),
        pytest.param(entry(issue=""), MISSING, (entry(issue=""),), id="issue-empty"),
        pytest.param({"line": 10, "issue": "i"}, MISSING, ({"line": 10, "issue": "i"},), id="file-missing"),
        pytest.param(entry(file=[]), MISSING, (entry(file=[]),), id="file-empty-array"),
        pytest.param(entry(file={}), MISSING, (entry(file={}),), id="file-empty-object"),
        pytest.param(entry(file=0), MISSING, (entry(file=0),), id="file-zero"),
        pytest.param(entry(file=["a.py"]), UNKNOWN, (["a.py"], 10), id="file-array"),
        pytest.param(entry(file={"a.py": 10}), UNKNOWN, ({"a.py": 10}, 10), id="file-object"),
        pytest.param({"file": "a.py", "issue": "i"}, UNKNOWN, ("a.py", 0), id="line-missing"),
        pytest.param(entry("b.py", 5), UNKNOWN, ("b.py", 5), id="one-agent-location"),
        pytest.param(entry("a.py", 11), UNKNOWN, ("a.py", 11), id="no-findings-there"),
        pytest.param(entry("A.py", 10), UNKNOWN, ("A.py", 10), id="path-case-differs"),
    ],
)
def test_unusable_entry_is_skipped_with_a_warning(run, capture_logs, bad, template, args):
    a1, a2 = finding("a.py", 10, "oddo"), finding("a.py", 10, "pimsa")
    b1, b2 = finding("b.py", 5, "runo"), finding("b.py", 5, "runo")
    c1, c2 = finding("c.py", 1, "oddo"), finding("c.py", 1, "selka")
    result, events, _ = run([a1, b1, a2, b2, c1, c2], [bad, entry("c.py", 1, "good")])

    (record,) = records(capture_logs)
    assert (record.levelno, record.msg) == (logging.WARNING, template)
    assert record.getMessage() == (template % args if args else template)
    assert [e["file"] for e in events] == ["c.py"]
    assert result[:4] == [a1, b1, a2, b2] and result[4].issue == "good" and len(result) == 5


@pytest.mark.parametrize(
    ("line", "group_line"),
    [("12", 12), (" -12 ", -12), (12.0, 12), (12.9, 12), (-12.9, -12), (True, 1), (False, 0), (12, 12.0)],
)
def test_line_conversion(run, line, group_line):
    result, events, _ = run([finding(line=group_line, agent="x"), finding(line=group_line, agent="y")],
                            [entry(line=line)])
    assert type(result[0].line_number) is int and result[0].line_number == int(line)
    assert len(result) == 1 and events[0]["line"] == int(line)


@pytest.mark.parametrize(("reply_entry", "suggestion"), [({"file": "a.py", "line": 10, "issue": "i"}, ""),
                                                          (entry(suggestion=None), None)])
def test_suggestion_is_optional(run, reply_entry, suggestion):
    result, _, _ = run([finding(agent="x"), finding(agent="y")], [reply_entry])
    assert result[0].suggestion == suggestion


def test_later_entry_for_a_location_wins_and_both_are_recorded(run):
    findings = [finding(agent="x"), finding("b.py", 1), finding(agent="y")]
    result, events, _ = run(findings, [entry(issue="first"), entry(issue="second")])
    assert [f.issue for f in result] == ["second", "issue"] and result[1] is findings[1]
    assert len(events) == 2 and events[0] == events[1]


def test_every_entry_skipped_gives_a_new_list_in_the_same_order(run):
    findings = [finding(agent="x"), finding("b.py", 1), finding(agent="y")]
    result, events, _ = run(findings, ["junk", entry(line="x")])
    assert result == findings and result is not findings and all(a is b for a, b in zip(result, findings))
    assert events == []


def test_location_unequal_after_its_membership_test_fails_as_a_lookup(run):
    class Fickle(str):
        # Equal to its text for the first two comparisons: the group lookup
        # and the membership test of the rebuild; unequal from the read after
        # it on (which may compare more than once, as the table's probing goes).
        comparisons = 0
        __hash__ = str.__hash__

        def __eq__(self, other):
            Fickle.comparisons += 1
            return Fickle.comparisons <= 2 and str.__eq__(self, other)

    path = Fickle("a.py")
    with pytest.raises(KeyError) as caught:
        run([finding(path, agent="x"), finding(path, agent="y")], [entry()])
    assert caught.value.args == ((path, 10),)


@pytest.mark.parametrize(
    ("severities", "chosen"),
    [
        (["low", "high", "high"], "high"),
        (["high", "critical"], "critical"),
        (["urgent", "info"], "info"),
        (["info", "urgent"], "info"),
        (["urgent", "blocker"], "urgent"),
        (["High", "low"], "low"),
        (["Critical", "CRITICAL"], "Critical"),
    ],
)
def test_most_severe_severity_is_chosen(run, severities, chosen):
    group = [finding(agent=f"agent{i}", severity=s) for i, s in enumerate(severities)]
    result, events, _ = run(group, [entry()])
    assert result[0].severity == chosen == events[0]["severity_out"]
    assert events[0]["severity_in"] == severities


@pytest.mark.parametrize(("confidences", "chosen"), [([0.4, 0.9, 0.7], 0.9), ([1, 1.0], 1), ([0.5, 0.5], 0.5)])
def test_highest_confidence_whatever_the_model_says(run, confidences, chosen):
    group = [finding(agent=f"agent{i}", confidence=c) for i, c in enumerate(confidences)]
    result, _, _ = run(group, [entry(confidence=0.01)])
    assert result[0].confidence == chosen and type(result[0].confidence) is type(chosen)


def test_module_names_are_read_at_call_time(monkeypatch, run):
    built = []

    def review(**keywords):
        built.append(list(keywords))
        return models.AIReview(**keywords)

    monkeypatch.setattr(plyfold, "TAVI", "someone-else")
    monkeypatch.setattr(plyfold, "AIReview", review)
    monkeypatch.setattr(plyfold, "_SEVERITY_ORDER", {"low": 0})
    result, events, client = run([finding(agent="x", severity="high"), finding(agent="y", severity="low")],
                                 [entry()])
    assert client.calls[0].keywords["agent_name"] == "someone-else"
    assert result[0].agent_name == "someone-else" and result[0].severity == "low"
    assert built == [["file_path", "line_number", "severity", "issue", "suggestion", "confidence", "agent_name",
                      "synthesised_from"]]


@pytest.mark.parametrize(
    ("findings", "reply", "error"),
    [
        ([finding(agent="x"), finding(agent="y")], None, AttributeError),  # reply text None
        ([finding(agent="x"), finding(agent="y", confidence="high")], [entry()], TypeError),
        ([finding(agent="x"), models.FileChange("a.py", "")], [entry()], AttributeError),
    ],
    ids=["none-reply", "incomparable-confidences", "finding-without-fields"],
)
def test_other_errors_pass(run, findings, reply, error):
    with pytest.raises(error):
        run(findings, reply)


def test_finding_without_category_fails_only_when_synthesised(run):
    class Bare:
        file_path, line_number, agent_name, severity, confidence = "a.py", 10, "pimsa", "low", 0.1
        issue, suggestion = "i", "s"

    findings = [finding(agent="x"), Bare()]
    assert run(findings, "[]")[0] is findings
    with pytest.raises(AttributeError, match="category"):
        run(findings, [entry()])


@pytest.mark.parametrize(
    "reply",
    [
        "```json\r\n[\r\n" + '{"file": "a.py", "line": 10, "issue": "i",},\r\n' * 3 + "]\r\n```\r\nThanks!",
        "```\u2028[1,\u2029" + "{" * 50 + "\x85```",
        "[" * 500 + "]" * 500,
        '[{"file": "a.py", "line": 10, "issue": "' + "x" * 1_000_000 + '"}]',
        "\x00\ud800```",
    ],
    ids=["crlf-fence-repeats", "odd-separators", "deep-but-decodable", "huge-value", "surrogate"],
)
def test_odd_replies_end_in_a_result(run, reply):
    findings = [finding(agent="x"), finding(agent="y")]
    result, events, _ = run(findings, reply)
    assert len(result) in (1, 2) and len(events) <= 3
