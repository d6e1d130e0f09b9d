"""The review vocabulary, LoadedAgent and one agent's review run."""

from __future__ import annotations

import hashlib
import inspect
import json
import math
import sys
import traceback
from pathlib import Path
from types import SimpleNamespace

import pytest

from quorle.review import ai_client, crewmint, models

PREFIX = "[quorle]     ["
REQUEST = (
    "Carefully review the code diff for bugs, security issues, performance problems, "
    "and code quality concerns. "
)
INSTRUCTIONS = (
    "Respond with a JSON array of findings (no markdown fences, raw JSON only):\n"
    '[{"file_path": "...", "line_number": 1, "severity": "high|medium|low|info", '
    '"issue": "...", "suggestion": "...", "confidence": 0.0-1.0, '
    '"category": "architecture|security|performance|code-quality"}]'
)
CHANGES = [
    models.FileChange("src/app.py", "@@ -1 +1 @@\n-a\n+b"),
    models.FileChange("README.md", "+docs"),
]
DIFF_TEXT = "File: src/app.py\n@@ -1 +1 @@\n-a\n+b\n\nFile: README.md\n+docs"


def definition(name="oddo", system_prompt="Look for design faults.", severity_default="minor"):
    return crewmint.AgentDefinition(
        name=name,
        display_name=name.title(),
        role="reviewer",
        system_prompt=system_prompt,
        severity_default=severity_default,
    )


def raw_line(name, reply):
    return f"{PREFIX}{name}] raw response ({len(reply)} chars, starts: {reply[:80]!r})\n"


def count_line(name, count):
    return f"{PREFIX}{name}] parsed {count} finding(s)\n"


def error_line(name, kind, message):
    return f"{PREFIX}{name}] response parse error ({kind}): {message}\n"


@pytest.fixture
def run(capsys):
    """Runs one agent over CHANGES with one scripted reply: (result, client, stdout)."""

    def run_once(reply, *, agent=None, changes=CHANGES, shared=None):
        client = ai_client.ScriptedClient([reply])
        loaded = crewmint.LoadedAgent(agent or definition(), client)
        result = loaded.analyse(changes, shared)
        return result, client, capsys.readouterr().out

    return run_once


def finding(**values):
    return json.dumps([values])


def review(**values):
    record = dict(
        file_path="unknown",
        line_number=0,
        severity="low",
        issue="",
        suggestion="",
        confidence=0.7,
        agent_name="oddo",
        category="architecture",
    )
    record.update(values)
    return models.AIReview(**record)


# --- module vocabulary and shapes ----------------------------------------------


def test_vocabulary_constants():
    assert crewmint._KNOWN_CATEGORIES == frozenset({"performance", "code-quality", "architecture", "security"})
    assert type(crewmint._KNOWN_CATEGORIES) is frozenset
    assert list(crewmint._AGENT_CANONICAL_CATEGORY.items()) == [
        ("oddo", "architecture"),
        ("pimsa", "security"),
        ("runo", "performance"),
        ("selka", "code-quality"),
    ]
    assert list(crewmint._SEV_MAP.items()) == [
        ("critical", "high"),
        ("major", "medium"),
        ("minor", "low"),
        ("suggestion", "info"),
        ("high", "high"),
        ("medium", "medium"),
        ("low", "low"),
        ("info", "info"),
    ]
    assert crewmint._REVIEW_INSTRUCTIONS == INSTRUCTIONS
    annotations = crewmint.__annotations__
    assert list(annotations)[:3] == ["_KNOWN_CATEGORIES", "_AGENT_CANONICAL_CATEGORY", "_SEV_MAP"]
    assert [annotations[k] for k in list(annotations)[:3]] == ["frozenset[str]", "dict[str, str]", "dict[str, str]"]
    assert "_REVIEW_INSTRUCTIONS" not in annotations
    names = list(vars(crewmint))
    order = ["_KNOWN_CATEGORIES", "_AGENT_CANONICAL_CATEGORY", "_REVIEW_INSTRUCTIONS", "_SEV_MAP",
             "AgentDefinition", "_normalise_category", "LoadedAgent"]
    assert [n for n in names if n in order] == order
    assert names[-2:] == ["_build_diff_text", "_build_shared_context"]


@pytest.mark.parametrize(
    ("function", "params", "annotations", "has_doc"),
    [
        (crewmint._normalise_category, "(raw: 'str', agent_name: 'str') -> 'str'",
         {"raw": "str", "agent_name": "str", "return": "str"}, True),
        (crewmint.LoadedAgent.__init__, "(self, definition: 'AgentDefinition', client: \"'AIClient'\") -> 'None'",
         {"definition": "AgentDefinition", "client": "'AIClient'", "return": "None"}, False),
        (crewmint.LoadedAgent.name.fget, "(self) -> 'str'", {"return": "str"}, False),
        (crewmint.LoadedAgent.definition.fget, "(self) -> 'AgentDefinition'", {"return": "AgentDefinition"}, False),
        (crewmint.LoadedAgent.analyse,
         "(self, changes: 'list[FileChange]', shared: \"'SharedAnalysisResult | None'\" = None) -> 'list[AIReview]'",
         {"changes": "list[FileChange]", "shared": "'SharedAnalysisResult | None'", "return": "list[AIReview]"},
         True),
        (crewmint._build_diff_text, "(changes: 'list[FileChange]') -> 'str'",
         {"changes": "list[FileChange]", "return": "str"}, False),
        (crewmint._build_shared_context, "(shared: \"'SharedAnalysisResult'\") -> 'str'",
         {"shared": "'SharedAnalysisResult'", "return": "str"}, False),
    ],
)
def test_signatures_annotations_and_help_texts(function, params, annotations, has_doc):
    assert str(inspect.signature(function)) == params
    assert function.__annotations__ == annotations
    assert list(function.__annotations__) == list(annotations)
    assert bool(function.__doc__) is has_doc


def test_loaded_agent_class_and_properties():
    cls = crewmint.LoadedAgent
    assert cls.__bases__ == (object,) and type(cls) is type
    assert cls.__doc__ and cls.__module__ == crewmint.__name__
    assert [k for k in vars(cls) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "name", "definition", "analyse"]
    assert type(vars(cls)["name"]) is property and type(vars(cls)["definition"]) is property
    assert cls.__eq__ is object.__eq__ and cls.__repr__ is object.__repr__

    agent_def, client = definition(), object()
    agent = cls(client=client, definition=agent_def)
    assert list(vars(agent)) == ["_def", "_client"]
    assert agent._def is agent_def and agent._client is client and agent.definition is agent_def
    assert agent.name == "oddo"
    agent_def.name = "renamed"
    assert agent.name == "renamed"
    for attribute in ("name", "definition"):
        with pytest.raises(AttributeError):
            setattr(agent, attribute, "x")
    with pytest.raises(TypeError, match=r"LoadedAgent.__init__\(\) missing 1 required positional argument: 'client'"):
        cls(agent_def)


# --- category -----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("raw", "agent", "expected"),
    [
        ("  Security\t", "selka", "security"),
        ("PERFORMANCE", "oddo", "performance"),
        ("code-quality", "pimsa", "code-quality"),
        ("", "oddo", "architecture"),
        ("style", "pimsa", "security"),
        ("style", "runo", "performance"),
        ("style", "selka", "code-quality"),
        ("style", "Oddo", "code-quality"),
        ("style", "custom", "code-quality"),
        ("code quality", "custom", "code-quality"),
    ],
)
def test_normalise_category(raw, agent, expected):
    assert crewmint._normalise_category(raw, agent) == expected
    assert crewmint._normalise_category(agent_name=agent, raw=raw) == expected


@pytest.mark.parametrize("raw", [None, 3, ["security"]])
def test_normalise_category_needs_text(raw):
    with pytest.raises(AttributeError, match="has no attribute 'lower'"):
        crewmint._normalise_category(raw, "oddo")


# --- diff text and shared context ------------------------------------------------------


def test_diff_text():
    assert crewmint._build_diff_text(CHANGES) == DIFF_TEXT
    assert crewmint._build_diff_text([]) == ""
    odd = [SimpleNamespace(file_path=Path("a/b.py"), diff=None)]
    assert crewmint._build_diff_text(changes=iter(odd)) == "File: a/b.py\nNone"


class ReorderedChanges(list):
    """A list whose own iteration order differs from its storage order."""

    def __iter__(self):
        return reversed(self)


class FailingChanges:
    def __iter__(self):
        yield CHANGES[0]
        raise OSError("changes unreadable")


def test_diff_text_iterates_as_the_changes_say():
    # A list subclass keeps its own __iter__; an error while iterating passes as it is.
    assert crewmint._build_diff_text(ReorderedChanges(CHANGES)) == crewmint._build_diff_text(CHANGES[::-1])
    with pytest.raises(OSError, match="changes unreadable"):
        crewmint._build_diff_text(FailingChanges())


def test_shared_context():
    shared = models.SharedAnalysisResult(["python", "c++"], ["auth"], "Adds login.")
    assert crewmint._build_shared_context(shared) == (
        "Context from shared analysis:\nLanguages: python, c++\nRisk areas: auth\nSummary: Adds login.\n\n"
    )
    empty = SimpleNamespace(languages=(), risk_areas=iter([]), summary=None)
    assert crewmint._build_shared_context(shared=empty) == (
        "Context from shared analysis:\nLanguages: \nRisk areas: \nSummary: None\n\n"
    )
    with pytest.raises(TypeError, match="sequence item 1: expected str instance, int found"):
        crewmint._build_shared_context(models.SharedAnalysisResult(["python", 3]))


# --- the request -----------------------------------------------------------------------


def test_request_sent_to_the_model(run):
    shared = models.SharedAnalysisResult(["python"], ["auth", "sql"], "Adds login.")
    result, client, out = run("[]", shared=shared)
    assert result == [] and len(client.calls) == 1
    call = client.calls[0]
    assert list(call.keywords) == ["system", "cache_key", "agent_name"]
    assert call.keywords["agent_name"] == "oddo"
    assert call.keywords["cache_key"] == hashlib.sha256(DIFF_TEXT.encode()).hexdigest()[:16]
    assert call.keywords["system"] == [
        {"type": "text", "text": DIFF_TEXT, "cache_control": ai_client._CACHE_CONTROL_1H},
        {"type": "text", "text": "The code diff above is what you must review. Look for design faults."},
    ]
    assert list(call.keywords["system"][0]) == ["type", "text", "cache_control"]
    assert call.keywords["system"][0]["cache_control"] is ai_client._CACHE_CONTROL_1H
    assert call.messages == [{
        "role": "user",
        "content": "Context from shared analysis:\nLanguages: python\nRisk areas: auth, sql\n"
                   "Summary: Adds login.\n\n" + REQUEST + INSTRUCTIONS,
    }]
    assert list(call.messages[0]) == ["role", "content"]
    assert out == (
        "[quorle]     [oddo] raw response (2 chars, starts: '[]')\n"
        "[quorle]     [oddo] parsed 0 finding(s)\n"
    )


class Falsy:
    def __bool__(self):
        return False


@pytest.mark.parametrize("shared", [None, Falsy(), "", []], ids=["none", "false", "empty-text", "empty-list"])
def test_shared_absent_or_false(run, shared):
    _, client, _ = run("[]", shared=shared)
    assert client.calls[0].messages[0]["content"] == REQUEST + INSTRUCTIONS


def test_no_changes_still_calls_the_model_once(run):
    _, client, _ = run("[]", changes=[])
    (call,) = client.calls
    assert call.keywords["system"][0]["text"] == ""
    assert call.keywords["cache_key"] == hashlib.sha256(b"").hexdigest()[:16]


def test_agents_over_the_same_changes_share_the_cached_block(run):
    shared = models.SharedAnalysisResult(["go"], [], "x")
    _, first, _ = run("[]", agent=definition("oddo", "Prompt A"), shared=shared)
    _, second, _ = run("[]", agent=definition("pimsa", "Prompt B", "major"))
    a, b = first.calls[0].keywords, second.calls[0].keywords
    assert a["cache_key"] == b["cache_key"]
    assert a["system"][0] == b["system"][0]
    assert a["system"][1] != b["system"][1]
    assert (a["agent_name"], b["agent_name"]) == ("oddo", "pimsa")


def test_changes_iterated_once_and_non_text_prompt_rendered(run):
    agent = definition(system_prompt=None)
    _, client, _ = run("[]", agent=agent, changes=(c for c in CHANGES))
    system = client.calls[0].keywords["system"]
    assert system[0]["text"] == DIFF_TEXT
    assert system[1]["text"] == "The code diff above is what you must review. None"


# --- reply decoding -----------------------------------------------------------------------

GOOD = {"file_path": "a.py", "line_number": 3, "severity": "major", "issue": "I", "suggestion": "S",
        "confidence": 0.9, "category": "security"}
GOOD_REVIEW = review(file_path="a.py", line_number=3, severity="medium", issue="I", suggestion="S",
                     confidence=0.9, category="security")


@pytest.mark.parametrize(
    ("reply", "count"),
    [
        (json.dumps([GOOD]), 1),
        (json.dumps({"findings": [GOOD, GOOD]}), 2),
        ("```json\n" + json.dumps([GOOD]) + "\n```", 1),
        ("  \n```\n" + json.dumps({"findings": [GOOD]}) + "\n```  \n", 1),
        ("```json\n" + json.dumps([GOOD]), 1),
        (json.dumps([GOOD]) + "\n```", 1),
        (json.dumps([1, "x", [GOOD], None, GOOD, True]), 1),
        ("[]", 0),
        ("{}", 0),
        ('{"other": [1]}', 0),
        ("42", 0),
        ('"text"', 0),
        ("null", 0),
        ('{"findings": {"a": 1}}', 0),
        ('{"findings": "abc"}', 0),
    ],
    ids=["array", "findings-object", "fenced-json", "fenced-blanks", "open-fence-only", "close-fence-only",
         "non-objects-skipped", "empty", "object-without-findings", "other-key", "number", "text", "null",
         "findings-object-keys", "findings-text"],
)
def test_accepted_replies(run, reply, count):
    result, _, out = run(reply)
    assert result == [GOOD_REVIEW] * count
    assert out == raw_line("oddo", reply) + count_line("oddo", count)


@pytest.mark.parametrize(
    ("reply", "kind"),
    [
        ("", "JSONDecodeError"),
        ("   \n ", "JSONDecodeError"),
        ("```json [1]```", "JSONDecodeError"),
        ("```", "JSONDecodeError"),
        ("Here you go:\n[]", "JSONDecodeError"),
        ("[]\nHope this helps", "JSONDecodeError"),
        ("```json\n[]```", "JSONDecodeError"),
        ('[{"issue": "x",}]', "JSONDecodeError"),
        ("[{\"issue\": \"trunc", "JSONDecodeError"),
        ('{"findings": null}', "TypeError"),
        ('{"findings": 7}', "TypeError"),
        ("[" * 100_000 + "]" * 100_000, "RecursionError"),
        ('{"a":' * 50_000 + "1" + "}" * 50_000, "RecursionError"),
    ],
    ids=["empty", "blank", "one-line-fence", "fence-only", "prose-before", "prose-after", "fence-on-last-line",
         "trailing-comma", "truncated", "findings-null", "findings-number", "nested-arrays", "nested-objects"],
)
def test_undecodable_replies(run, reply, kind):
    result, _, out = run(reply)
    assert result == []
    lines = out.splitlines(keepends=True)
    assert lines[0] == raw_line("oddo", reply)
    assert len(lines) == 2 and lines[1].startswith(f"{PREFIX}oddo] response parse error ({kind}): ")


def test_parse_error_lines_exact(run):
    _, _, out = run("")
    assert out == (
        "[quorle]     [oddo] raw response (0 chars, starts: '')\n"
        "[quorle]     [oddo] response parse error (JSONDecodeError): Expecting value: line 1 column 1 (char 0)\n"
    )
    result, _, out = run(None)
    assert result == []
    assert out == error_line("oddo", "TypeError", "object of type 'NoneType' has no len()")


def test_raw_response_line_shows_only_the_start(run):
    reply = "\n\t'\"" + "x" * 496
    assert len(reply) == 500
    _, _, out = run(reply)
    first = out.splitlines()[0]
    assert first == f"{PREFIX}oddo] raw response (500 chars, starts: {reply[:80]!r})"
    assert "\\n\\t" in first and "x" * 76 in first and "x" * 77 not in first


def test_enormous_reply(run):
    items = [dict(GOOD, line_number=i, issue="i" * 50) for i in range(20_000)]
    reply = json.dumps({"findings": items})
    result, _, out = run(reply)
    assert len(result) == 20_000 and result[-1].line_number == 19_999
    assert out == raw_line("oddo", reply) + count_line("oddo", 20_000)


# --- conversion of finding values -------------------------------------------------------------


@pytest.mark.parametrize(
    ("values", "field", "expected"),
    [
        ({}, "file_path", "unknown"),
        ({"file_path": None}, "file_path", None),
        ({"file_path": 5}, "file_path", 5),
        ({"severity": "CRITICAL"}, "severity", "high"),
        ({"severity": "Major"}, "severity", "medium"),
        ({"severity": "blocker"}, "severity", "low"),
        ({"severity": " high"}, "severity", "low"),
        ({"severity": "Suggestion"}, "severity", "info"),
        ({}, "severity", "low"),
        ({"line_number": "12"}, "line_number", 12),
        ({"line_number": " 12 \n"}, "line_number", 12),
        ({"line_number": 12.9}, "line_number", 12),
        ({"line_number": -3.7}, "line_number", -3),
        ({"line_number": True}, "line_number", 1),
        ({"line_number": 10**30}, "line_number", 10**30),
        ({}, "line_number", 0),
        ({}, "confidence", 0.7),
        ({"confidence": "0.9"}, "confidence", 0.9),
        ({"confidence": 3}, "confidence", 3.0),
        ({"confidence": -1.5}, "confidence", -1.5),
        ({"confidence": " 1e3 "}, "confidence", 1000.0),
        ({"issue": None, "suggestion": ["a"]}, "suggestion", ["a"]),
        ({}, "issue", ""),
        ({"category": " Security "}, "category", "security"),
        ({"category": "bugs"}, "category", "architecture"),
        ({}, "category", "architecture"),
        ({}, "agent_name", "oddo"),
    ],
)
def test_finding_values(run, values, field, expected):
    (result,), _, _ = run(finding(**values))
    value = getattr(result, field)
    assert value == expected and type(value) is type(expected)


def test_finding_record_and_keyword_order(run, monkeypatch):
    made = []

    def record(*args, **keywords):
        made.append((args, keywords))
        return len(made)

    monkeypatch.setattr(crewmint, "AIReview", record)
    result, _, _ = run(json.dumps([GOOD, {}]), agent=definition("runo"))
    assert result == [1, 2]
    assert made[0] == ((), {"file_path": "a.py", "line_number": 3, "severity": "medium", "issue": "I",
                            "suggestion": "S", "confidence": 0.9, "category": "security", "agent_name": "runo"})
    assert list(made[0][1]) == ["file_path", "line_number", "severity", "issue", "suggestion", "confidence",
                                "category", "agent_name"]
    assert made[1][1]["category"] == "performance"


@pytest.mark.parametrize(
    ("name", "category"),
    [("oddo", "architecture"), ("pimsa", "security"), ("runo", "performance"), ("selka", "code-quality"),
     ("Oddo", "code-quality"), ("custom", "code-quality")],
)
def test_missing_or_unknown_category_per_agent(run, name, category):
    result, _, out = run(json.dumps([{}, {"category": "style"}]), agent=definition(name))
    assert [r.category for r in result] == [category, category]
    assert {r.agent_name for r in result} == {name}
    assert out.endswith(count_line(name, 2))


@pytest.mark.parametrize(("default", "expected"), [("minor", "low"), ("CRITICAL", "high"), ("odd", "low")])
def test_missing_severity_uses_the_definition_default(run, default, expected):
    (result,), _, _ = run("[{}]", agent=definition(severity_default=default))
    assert result.severity == expected


@pytest.mark.parametrize(
    ("values", "kind", "message"),
    [
        ({"line_number": "12.5"}, "ValueError", "invalid literal for int() with base 10: '12.5'"),
        ({"line_number": None}, "TypeError",
         "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"),
        ({"line_number": [1]}, "TypeError",
         "int() argument must be a string, a bytes-like object or a real number, not 'list'"),
        ({"line_number": math.nan}, "ValueError", "cannot convert float NaN to integer"),
        ({"confidence": None}, "TypeError", "float() argument must be a string or a real number, not 'NoneType'"),
        ({"confidence": [0.5]}, "TypeError", "float() argument must be a string or a real number, not 'list'"),
        ({"confidence": "high"}, "ValueError", "could not convert string to float: 'high'"),
        # Values the model may send that the host cannot convert: handled the same way.
        ({"severity": None}, "AttributeError", "'NoneType' object has no attribute 'lower'"),
        ({"severity": 2}, "AttributeError", "'int' object has no attribute 'lower'"),
        ({"severity": ["high"]}, "AttributeError", "'list' object has no attribute 'lower'"),
        ({"category": None}, "AttributeError", "'NoneType' object has no attribute 'lower'"),
        ({"category": 1.5}, "AttributeError", "'float' object has no attribute 'lower'"),
        ({"category": {"a": 1}}, "AttributeError", "'dict' object has no attribute 'lower'"),
        ({"line_number": math.inf}, "OverflowError", "cannot convert float infinity to integer"),
        ({"line_number": -math.inf}, "OverflowError", "cannot convert float infinity to integer"),
        ({"confidence": 10**400}, "OverflowError", "int too large to convert to float"),
    ],
)
def test_one_bad_finding_empties_the_result(run, values, kind, message):
    reply = json.dumps([GOOD, dict(GOOD, **values), GOOD])
    result, _, out = run(reply)
    assert result == []
    assert out == raw_line("oddo", reply) + error_line("oddo", kind, message)


def test_nan_and_infinity_in_other_fields_pass(run):
    (result,), _, _ = run('[{"confidence": NaN, "issue": Infinity, "line_number": -0.5}]')
    assert math.isnan(result.confidence) and result.issue == math.inf and result.line_number == 0


def test_severity_conversion_error_is_reported_before_the_others(run):
    _, _, out = run(finding(severity=None, line_number="x", confidence=None, category=None))
    assert "(AttributeError): 'NoneType' object has no attribute 'lower'" in out
    _, _, out = run(finding(line_number=math.inf, confidence=None))
    assert "(OverflowError)" in out


# --- errors that pass to the caller -------------------------------------------------------------


class Boom(Exception):
    pass


@pytest.mark.parametrize(
    ("changes", "shared", "error"),
    [
        (42, None, TypeError),
        ([SimpleNamespace(file_path="a")], None, AttributeError),
        ([SimpleNamespace(diff="a")], None, AttributeError),
        ([SimpleNamespace(file_path="a", diff="\ud800")], None, UnicodeEncodeError),
        (CHANGES, SimpleNamespace(languages=[], summary=""), AttributeError),
        (CHANGES, models.SharedAnalysisResult(["py", None]), TypeError),
        (CHANGES, models.SharedAnalysisResult(5), TypeError),
    ],
    ids=["not-iterable", "no-diff", "no-file-path", "unencodable", "no-risk-areas", "non-text-language",
         "languages-not-iterable"],
)
def test_errors_before_the_request_pass_unchanged(capsys, changes, shared, error):
    client = ai_client.ScriptedClient(["[]"])
    with pytest.raises(error):
        crewmint.LoadedAgent(definition(), client).analyse(changes, shared)
    assert client.calls == [] and capsys.readouterr().out == ""


class UndecodablePage(ValueError):
    """What an HTTP library raises for an error page that is not JSON."""


@pytest.mark.parametrize(
    "error",
    [ValueError("bad request"), KeyError("k"), TypeError("t"), json.JSONDecodeError("m", "doc", 0),
     UndecodablePage("Expecting value"), RuntimeError("down"), TimeoutError("slow"), AttributeError("client"),
     OverflowError("o"), RecursionError("r"), Boom("x"), KeyboardInterrupt(), SystemExit(3)],
    ids=lambda error: type(error).__name__,
)
def test_errors_of_the_clients_call_pass_unchanged(capsys, error):
    client = ai_client.ScriptedClient([error])
    with pytest.raises(type(error)) as caught:
        crewmint.LoadedAgent(definition(), client).analyse(CHANGES)
    assert caught.value is error
    assert "complete" in [frame.f_code.co_name for frame, _ in traceback.walk_tb(error.__traceback__)]
    assert len(client.calls) == 1 and capsys.readouterr().out == ""


def test_client_rejecting_a_keyword_passes(capsys):
    class NoCacheKey:
        def complete(self, messages, system, agent_name):
            return ai_client.Completion("[]")

    with pytest.raises(TypeError, match="unexpected keyword argument 'cache_key'"):
        crewmint.LoadedAgent(definition(), NoCacheKey()).analyse(CHANGES)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("error", [ValueError("v"), json.JSONDecodeError("m", "doc", 0), TypeError("t")],
                         ids=lambda error: type(error).__name__)
def test_errors_reading_the_returned_text_are_reported(capsys, error):
    class Reply:
        @property
        def text(self):
            raise error

    client = SimpleNamespace(complete=lambda messages, **keywords: Reply())
    assert crewmint.LoadedAgent(definition(), client).analyse(CHANGES) == []
    assert capsys.readouterr().out == error_line("oddo", type(error).__name__, str(error))


class Result:
    pass


def test_result_without_text_passes(capsys):
    client = SimpleNamespace(complete=lambda messages, **keywords: Result())
    with pytest.raises(AttributeError, match="'Result' object has no attribute 'text'"):
        crewmint.LoadedAgent(definition(), client).analyse(CHANGES)
    assert capsys.readouterr().out == ""


def test_non_text_severity_default_passes_when_severity_is_missing(run):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'lower'"):
        run("[{}]", agent=definition(severity_default=None))
    result, _, _ = run('[{"severity": "high"}]', agent=definition(severity_default=None))
    assert result[0].severity == "high"


def test_finding_constructor_errors(run, monkeypatch):
    def rejecting(**keywords):
        raise ValueError("no negative lines")

    monkeypatch.setattr(crewmint, "AIReview", rejecting)
    result, _, out = run("[{}]")
    assert result == [] and out.endswith(error_line("oddo", "ValueError", "no negative lines"))

    def broken(**keywords):
        raise Boom("constructor")

    monkeypatch.setattr(crewmint, "AIReview", broken)
    with pytest.raises(Boom):
        run("[{}]")

    def missing_field(**keywords):
        raise AttributeError("no such field")

    monkeypatch.setattr(crewmint, "AIReview", missing_field)
    with pytest.raises(AttributeError, match="no such field"):
        run("[{}]")


def test_interrupt_while_converting_passes(run, monkeypatch):
    def interrupted(raw, agent_name):
        raise KeyboardInterrupt

    monkeypatch.setattr(crewmint, "_normalise_category", interrupted)
    with pytest.raises(KeyboardInterrupt):
        run("[{}]")


def test_error_in_the_handler_keeps_the_caught_error_as_context(run, monkeypatch):
    lines = []

    def failing_print(line, flush):
        lines.append(line)
        if "parse error" in line:
            raise Boom("stdout closed")

    monkeypatch.setattr(crewmint, "print", failing_print, raising=False)
    with pytest.raises(Boom) as caught:
        run("nope")
    assert type(caught.value.__context__) is json.JSONDecodeError


# --- names read at call time ------------------------------------------------------------------


def test_progress_lines_use_the_hosts_print_with_flush(run, monkeypatch):
    printed = []
    monkeypatch.setattr(crewmint, "print", lambda *a, **kw: printed.append((a, kw)), raising=False)
    _, _, out = run("[]")
    assert out == ""
    assert printed == [
        (("[quorle]     [oddo] raw response (2 chars, starts: '[]')",), {"flush": True}),
        (("[quorle]     [oddo] parsed 0 finding(s)",), {"flush": True}),
    ]


def test_module_names_are_read_at_each_call(run, monkeypatch):
    monkeypatch.setattr(crewmint, "_SEV_MAP", {"major": "info"})
    monkeypatch.setattr(crewmint, "_REVIEW_INSTRUCTIONS", "<instructions>")
    monkeypatch.setattr(crewmint, "_CACHE_CONTROL_1H", "cc")
    monkeypatch.setattr(crewmint, "_build_diff_text", lambda changes: "DIFF")
    monkeypatch.setattr(crewmint, "_build_shared_context", lambda shared: "CTX|")
    monkeypatch.setattr(crewmint, "_KNOWN_CATEGORIES", frozenset({"style"}))
    monkeypatch.setattr(crewmint, "_AGENT_CANONICAL_CATEGORY", {"oddo": "design"})
    (result,), client, _ = run(finding(severity="MAJOR", category="security"), shared=True)
    call = client.calls[0]
    assert call.messages[0]["content"] == "CTX|" + REQUEST + "<instructions>"
    assert call.keywords["system"][0] == {"type": "text", "text": "DIFF", "cache_control": "cc"}
    assert call.keywords["cache_key"] == hashlib.sha256(b"DIFF").hexdigest()[:16]
    assert (result.severity, result.category) == ("info", "design")


def test_hashlib_and_json_imported_per_run(run, monkeypatch):
    fake_json = SimpleNamespace(loads=lambda text: [{"issue": text}], JSONDecodeError=json.JSONDecodeError)
    monkeypatch.setitem(sys.modules, "json", fake_json)
    (result,), _, _ = run("anything")
    assert result.issue == "anything"
    # A failed import happens before the request and passes to the caller.
    monkeypatch.setitem(sys.modules, "hashlib", None)
    with pytest.raises(ImportError, match="hashlib"):
        run("[]")


def test_runs_are_independent(run):
    agent = definition()
    client = ai_client.ScriptedClient([finding(issue="one"), "oops", finding(issue="two")])
    loaded = crewmint.LoadedAgent(agent, client)
    first = loaded.analyse(CHANGES)
    assert loaded.analyse(CHANGES) == []
    third = loaded.analyse(CHANGES)
    assert [r.issue for r in first + third] == ["one", "two"]
    assert first is not third and vars(loaded) == {"_def": agent, "_client": client}
