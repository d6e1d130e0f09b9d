"""Generated model replies through the three reply paths: the agent run, the
contradiction synthesis and the reply threads."""

from __future__ import annotations

import contextlib
import io
import json
import logging

import pytest
from hypothesis import given
from hypothesis import strategies as st

from hostile import (
    FENCE,
    expected_synthesis_entries,
    expected_thread_decisions,
    json_objects,
    json_scalars,
    json_values,
    reply_texts,
    spoiled,
    same_json,
    texts,
)
from quorle.review import ai_client, crewmint, models, plyfold

SEVERITIES = {"high", "medium", "low", "info"}
CATEGORIES = {"architecture", "security", "performance", "code-quality"}
PREFIX = "[quorle]     ["


class _Records(logging.Handler):
    """Keeps (level, message template) of the records of one logger."""

    def __init__(self, logger: logging.Logger):
        super().__init__(logging.DEBUG)
        self.logger = logger
        self.records: list[tuple[int, str]] = []

    def emit(self, record):
        try:
            self.format(record)
        except Exception:  # as logging's own handlers do: a record that cannot be formatted is still written
            pass
        self.records.append((record.levelno, record.msg))

    def __enter__(self):
        self.saved = (self.logger.propagate, self.logger.level)
        self.logger.propagate = False
        self.logger.setLevel(logging.DEBUG)
        self.logger.addHandler(self)
        return self

    def __exit__(self, *_):
        self.logger.removeHandler(self)
        self.logger.propagate, level = self.saved
        self.logger.setLevel(level)


# --- the agent run ------------------------------------------------------------------------

_FINDING_KEYS = ["file_path", "line_number", "severity", "issue", "suggestion", "confidence", "category"]
# Well-formed finding objects, spoiled here and there.
_findings = st.builds(
    dict,
    file_path=st.sampled_from(["a.py", "src/x.c"]),
    line_number=st.sampled_from([3, "12", " 7 ", 12.9, True, -1]),
    severity=st.sampled_from(["CRITICAL", "Major", " high", "blocker", "info"]),
    issue=st.sampled_from(["x is null", ""]),
    suggestion=st.just("check x"),
    confidence=st.sampled_from([0.9, "0.9", 3, 2**70]),
    category=st.sampled_from([" Security ", "style", "PERFORMANCE", ""]),
).flatmap(lambda good: spoiled(good, st.one_of(json_values, st.sampled_from(["12.5", float("inf"), "x"]))))
finding_replies = st.one_of(
    st.lists(st.one_of(_findings, _findings, json_objects(_FINDING_KEYS), json_scalars), max_size=5),
    st.dictionaries(st.sampled_from(["findings", "other"]), st.lists(_findings, max_size=4)),
    json_values,
)


def _crewmint_clean(raw: str) -> str:
    clean = raw.strip()
    if clean.startswith(FENCE):
        clean = "\n".join(clean.split("\n")[1:])
    if clean.endswith(FENCE):
        clean = "\n".join(clean.split("\n")[:-1])
    return clean.strip()


@given(
    st.one_of(reply_texts(finding_replies), st.none(), st.integers(), st.binary(max_size=10)),
    st.sampled_from(["oddo", "pimsa", "reviewer", "Oddo"]),
    st.sampled_from(["minor", "CRITICAL", "unknown"]),
)
def test_analyse_turns_any_reply_into_findings_or_the_parse_error_line(reply, name, severity_default):
    definition = crewmint.AgentDefinition(name, name, "role", "prompt", severity_default=severity_default)
    agent = crewmint.LoadedAgent(definition, ai_client.ScriptedClient([lambda call: reply]))
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        findings = agent.analyse([models.FileChange("a.py", "+x")])

    assert type(findings) is list
    lines = out.getvalue().splitlines()
    assert lines and all(line.startswith(PREFIX + name + "] ") for line in lines)
    last = lines[-1][len(PREFIX + name + "] "):]
    if last.startswith("parsed "):
        assert last == f"parsed {len(findings)} finding(s)"
    else:
        assert last.startswith("response parse error (") and findings == []
    if isinstance(reply, str):
        assert lines[0].startswith(f"{PREFIX}{name}] raw response ({len(reply)} chars, starts: ")
        try:
            json.loads(_crewmint_clean(reply))
        except json.JSONDecodeError:
            assert last.startswith("response parse error (JSONDecodeError): ")
    for finding in findings:
        assert type(finding) is models.AIReview
        assert finding.severity in SEVERITIES and finding.category in CATEGORIES
        assert finding.agent_name == name
        assert type(finding.line_number) is int and type(finding.confidence) is float


# --- the synthesis reply --------------------------------------------------------------

_ENTRY_KEYS = ["file", "line", "issue", "suggestion"]
_entries = st.builds(
    lambda location, form, suggestion: {
        "file": location[0], "line": form(location[1]), "issue": "merged", "suggestion": suggestion},
    st.sampled_from([("a.py", 12), ("b.py", 7)] * 2 + [("c.py", 1), ("d.py", 3)]),
    st.sampled_from([int, str, lambda n: f" {n} ", lambda n: n + 0.9]),
    json_values,
).flatmap(lambda good: spoiled(good, st.one_of(json_values, st.sampled_from(["12.0", "", float("inf"), [1]]))))
_entry_lists = st.lists(st.one_of(_entries, _entries, json_objects(_ENTRY_KEYS), json_scalars), min_size=1, max_size=5)
synthesis_replies = st.one_of(_entry_lists, _entry_lists, json_values)


@given(st.one_of(reply_texts(synthesis_replies), texts))
def test_parse_synthesis_response_decodes_what_cleaning_leaves(raw):
    logger = logging.getLogger(plyfold.__name__)
    with _Records(logger) as records:
        entries = plyfold._parse_synthesis_response(raw)
    expected = expected_synthesis_entries(raw)
    assert type(entries) is list and same_json(entries, expected)
    if entries:
        assert records.records == []
    else:
        assert [level for level, _ in records.records] in ([], [logging.ERROR])


def _finding(path, line, agent, severity="high", confidence=0.5):
    return models.AIReview(path, line, severity, f"issue of {agent}", "fix", confidence, agent, category="security")


# Contradicting findings at two locations, one lone finding, one finding of a single agent twice.
_FINDINGS = [
    _finding("a.py", 12, "oddo", "low", 0.4),
    _finding("a.py", 12, "pimsa", "high", 0.9),
    _finding("b.py", 7, "runo", "info", 0.7),
    _finding("b.py", 7, "", "medium", 0.2),
    _finding("a.py", 12, "oddo", "critical", 0.3),
    _finding("c.py", 1, "selka"),
    _finding("d.py", 3, "oddo"),
    _finding("d.py", 3, "oddo"),
]
_GROUPS = {("a.py", 12), ("b.py", 7)}


def _accepted_location(entry):
    """The location an entry is accepted for, or None when it is skipped."""
    if not isinstance(entry, dict):
        return None
    try:
        line = int(entry.get("line", 0))
    except (TypeError, ValueError, OverflowError):
        return None
    file = entry.get("file", "")
    if not file or not entry.get("issue", ""):
        return None
    try:
        return (file, line) if (file, line) in _GROUPS else None
    except TypeError:
        return None


@given(reply_texts(synthesis_replies))
def test_consolidate_with_any_synthesis_reply(reply):
    logger = logging.getLogger(plyfold.__name__)
    with _Records(logger) as records:
        result = plyfold.consolidate(list(_FINDINGS), strategies=[], ai_client=ai_client.ScriptedClient([reply]))

    entries = expected_synthesis_entries(reply)
    accepted = [_accepted_location(entry) for entry in entries]
    replaced = {location for location in accepted if location is not None}
    assert result.original_count == len(_FINDINGS) and result.duplicates_removed == 0
    events = [(event["file"], event["line"]) for event in result.synthesis_events]
    assert events == [location for location in accepted if location]
    inputs = {id(f) for f in _FINDINGS}
    synthesised = [f for f in result.findings if id(f) not in inputs]
    assert sorted((f.file_path, f.line_number) for f in synthesised) == sorted(replaced)
    assert all(f.agent_name == plyfold.TAVI for f in synthesised)
    kept = [f for f in _FINDINGS if (f.file_path, f.line_number) not in replaced]
    assert sorted(map(id, kept)) == sorted(id(f) for f in result.findings if id(f) in inputs)
    warnings = [msg for level, msg in records.records if level == logging.WARNING]
    if entries:
        assert len(warnings) == accepted.count(None)


# --- reply threads ---------------------------------------------------------------------


def _self_referencing():
    thread = {"fingerprint": "loop"}
    thread["self"] = thread
    return thread


threads = st.lists(
    st.one_of(
        json_objects(["fingerprint", "file_path", "line", "replies", "severity"]),
        st.builds(lambda fp: {"fingerprint": fp, "tags": {1, 2}}, texts),
        st.builds(_self_referencing),
        json_scalars,
        st.builds(lambda: {("tuple", "key"): 1}),
    ),
    max_size=40,
)
decision_replies = st.one_of(
    st.lists(json_objects(["fingerprint", "decision", "reply_draft", "pattern", "rationale"]), max_size=4),
    json_values,
)
batch_replies = st.one_of(
    reply_texts(decision_replies),
    st.sampled_from([None, 42, ValueError("down"), RuntimeError("timeout"), ConnectionError("reset")]),
)


@given(threads, st.lists(batch_replies, min_size=3, max_size=3))
def test_reply_threads_keep_every_good_batch(items, replies):
    client = ai_client.ScriptedClient(replies, default="[]")
    logger = logging.getLogger(plyfold.__name__)
    with _Records(logger) as records:
        decisions = plyfold.TaviConsolidator(client).analyse_reply_threads(items)

    expected, failed, calls = [], 0, 0
    pending = list(replies)
    for start in range(0, len(items), 15):
        batch = items[start : start + 15]
        try:
            json.dumps(batch, indent=2, ensure_ascii=False)
        except (TypeError, ValueError):
            failed += 1
            continue
        calls += 1
        reply = pending.pop(0) if pending else "[]"
        if isinstance(reply, BaseException):
            failed += 2  # the call's own record, then the batch record
            continue
        parsed = expected_thread_decisions(reply) if isinstance(reply, str) else ValueError()
        if isinstance(parsed, ValueError):
            failed += 1
        else:
            expected.extend(parsed)
    assert type(decisions) is list and same_json(decisions, expected)
    assert len(client.calls) == calls
    assert [level for level, _ in records.records] == [logging.ERROR] * failed


@given(st.one_of(reply_texts(decision_replies), texts))
def test_parse_thread_decisions_returns_a_list_or_the_documented_error(raw):
    expected = expected_thread_decisions(raw)
    if isinstance(expected, ValueError):
        with pytest.raises(ValueError) as caught:
            plyfold._parse_thread_decisions(raw)
        assert str(caught.value) == str(expected)
        if "malformed" in str(expected):
            assert isinstance(caught.value.__cause__, json.JSONDecodeError)
    else:
        assert same_json(plyfold._parse_thread_decisions(raw), expected)


# --- nesting beyond the decoder's recursion limit, and very large replies ----------------

_DEEP = "[" * 100_000 + "]" * 100_000


def test_deep_reply_to_an_agent_is_a_parse_error(capsys):
    definition = crewmint.AgentDefinition("oddo", "Oddo", "role", "prompt")
    assert crewmint.LoadedAgent(definition, ai_client.ScriptedClient([_DEEP])).analyse([]) == []
    assert capsys.readouterr().out.splitlines()[-1].startswith(PREFIX + "oddo] response parse error (RecursionError): ")


def test_deep_reply_threads_reply_skips_the_batch(capture_logs):
    client = ai_client.ScriptedClient([_DEEP, '[{"fingerprint": "b"}]'])
    items = [{"fingerprint": str(i)} for i in range(16)]
    assert plyfold.TaviConsolidator(client).analyse_reply_threads(items) == [{"fingerprint": "b"}]
    assert len(capture_logs.records) == 1


def test_deep_synthesis_reply_leaves_the_findings_unchanged():
    assert plyfold._parse_synthesis_response(_DEEP) == []
    result = plyfold.consolidate(_FINDINGS[:2], ai_client=ai_client.ScriptedClient([_DEEP]))
    assert result.synthesis_events == []
    assert sorted(map(id, result.findings)) == sorted(map(id, _FINDINGS[:2]))


@pytest.mark.parametrize("size", [1, 5_000])
def test_large_replies_are_decoded_whole(size, capsys):
    finding = {"file_path": "a.py", "line_number": 3, "severity": "high", "issue": "x" * 1000, "category": "security"}
    reply = FENCE + "json\n" + json.dumps([finding] * size) + "\n" + FENCE
    definition = crewmint.AgentDefinition("pimsa", "Pimsa", "role", "prompt")
    assert len(crewmint.LoadedAgent(definition, ai_client.ScriptedClient([reply])).analyse([])) == size
    assert len(plyfold._parse_synthesis_response(reply.replace("file_path", "file"))) == size
    assert len(plyfold._parse_thread_decisions(reply)) == size
