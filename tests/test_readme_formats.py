"""The README's examples of the model's replies and of the consolidation rules.

Each example is read from its section of README.md (its code blocks and
tables, in order) and run through the built modules; the outcome must be the
one the README states, so that the README cannot drift from the modules.
"""

from __future__ import annotations

import json
import logging
import re
from pathlib import Path
from types import SimpleNamespace

import pytest

from quorle.review import agent_names, ai_client, crewmint, models, plyfold

README = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
PLYFOLD_LOG = "quorle.review.plyfold"


def _section(heading: str) -> str:
    assert README.count(f"\n### {heading}\n") == 1, heading
    return re.split(r"\n#{2,3} ", README.split(f"\n### {heading}\n", 1)[1], maxsplit=1)[0]


def _blocks(section: str) -> list[str]:
    """The section's code blocks, in order; a block fenced with four backticks may hold a fenced reply."""
    return [m.group(2) for m in re.finditer(r"^(`{3,})\w*\n(.*?)^\1$", section, re.M | re.S)]


def _table(section: str, first_column: str) -> list[dict[str, str]]:
    """The rows of the section's table whose first column is named first_column, by plain header."""
    lines = section.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("|") and line.split("|")[1].strip() == first_column)
    header = [cell.strip().strip("`") for cell in lines[start].strip("|").split("|")]
    rows = []
    for line in lines[start + 2:]:
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if not line.startswith("|") or len(cells) != len(header):
            break
        rows.append(dict(zip(header, cells)))
    return rows


def _finding(row: dict[str, str]) -> models.AIReview:
    return models.AIReview(
        file_path=row["file_path"], line_number=int(row["line_number"]), severity=row["severity"],
        issue=row["issue"], suggestion="", confidence=float(row["confidence"]), agent_name=row["agent_name"],
        category=row.get("category", ""),
    )


def _as_data(finding: models.AIReview, keys) -> dict:
    # Tuples as JSON has them.
    return json.loads(json.dumps({key: getattr(finding, key) for key in keys}))


def test_review_replies(capsys):
    section = _section("Review replies")
    reply, findings, unusable, line = _blocks(section)
    assert "For the built-in agent `runo`, whose `severity_default` is `medium`" in section
    client = ai_client.ScriptedClient([reply, unusable])
    (runo,) = [a for a in crewmint.load_all_agents(SimpleNamespace(custom_agents_dir=None), client) if a.name == "runo"]
    assert runo.definition.severity_default == "medium"
    change = [models.FileChange("app/orders/service.py", "@@ -20,0 +24,12 @@\n+...")]

    expected = json.loads(findings)
    got = runo.analyse(change)
    assert [_as_data(f, expected[0]) for f in got] == expected
    assert capsys.readouterr().out.splitlines()[1] == f"[quorle]     [runo] parsed {len(expected)} finding(s)"

    assert runo.analyse(change) == []
    assert capsys.readouterr().out.splitlines()[1:] == line.splitlines()


def test_consolidation_rules():
    section = _section("Consolidation rules")
    rows = _table(section, "#")
    findings = [_finding(row) for row in rows]
    # "1st", "2nd", ... in the column "result": the findings that stay, in that order.
    places = {int(row["result"][:-2]): i for i, row in enumerate(rows) if re.fullmatch(r"\d(st|nd|rd|th)", row["result"])}
    counts = re.search(r"`duplicates_removed` is\s+(\d+) and `original_count` (\d+)", section)
    threshold = re.search(r"With `min_confidence=([0-9.]+)` and no client", section)

    result = plyfold.consolidate(findings, min_confidence=float(threshold.group(1)))
    assert [findings.index(f) for f in result.findings] == [places[n] for n in sorted(places)]
    assert (result.duplicates_removed, result.original_count) == (int(counts.group(1)), int(counts.group(2)))

    # "given a client the two contradict each other and go to the model as one group": 3 and 5.
    client = ai_client.ScriptedClient(["[]"])
    plyfold.consolidate(findings, min_confidence=float(threshold.group(1)), ai_client=client)
    (call,) = client.calls
    prompt = call.messages[0]["content"]
    assert [row["#"] for row in rows if row["issue"] in prompt] == ["3", "5"]
    assert prompt.count("findings = [") == 1


def test_nan_confidence_is_dropped_at_any_threshold():
    section = _section("Consolidation rules")
    assert re.search(r"dropped at any\s+`min_confidence`, 0\.0 \(the default\) included", section)
    carried = re.search(r"a review reply\s+can\s+carry\s+\(`(\"confidence\": NaN)`\)", section).group(1)
    reply = '[{"file_path": "app/users.py", "line_number": 2, "issue": "x", %s}]' % carried
    agent = crewmint.LoadedAgent(crewmint.AgentDefinition("runo", "Runo", "", ""), ai_client.ScriptedClient([reply]))
    (finding,) = agent.analyse([])
    assert finding.confidence != finding.confidence  # NaN

    for threshold in ({}, {"min_confidence": 0.0}, {"min_confidence": float("-inf")}):
        result = plyfold.consolidate([finding], **threshold)
        assert (result.findings, result.duplicates_removed) == ([], 1)


def test_synthesis_replies(capture_logs):
    section = _section("Synthesis replies")
    findings = [_finding(row) for row in _table(section, "#")]
    reply, warnings, outcome = _blocks(section)
    assert "(where `TAVI` is `tavi`, as in the stand-in host)" in section and agent_names.TAVI == "tavi"
    client = ai_client.ScriptedClient([reply])

    result = plyfold.consolidate(findings, ai_client=client)
    expected = json.loads(outcome)
    assert [_as_data(f, e) for f, e in zip(result.findings, expected["findings"])] == expected["findings"]
    assert len(result.findings) == len(expected["findings"])
    assert result.synthesis_events == expected["synthesis_events"]
    assert result.duplicates_removed == expected["duplicates_removed"]
    assert [(r.levelname, r.getMessage()) for r in capture_logs.records if r.name == PLYFOLD_LOG] == [
        ("WARNING", line) for line in warnings.splitlines()
    ]
    # The call the section describes.
    (call,) = client.calls
    assert "the\nuser message, which begins with `[[`," in section
    assert call.messages[0]["content"].startswith("[[")
    system = call.keywords.pop("system")
    assert "a JSON array with fields: file, line, issue, suggestion" in system
    assert call.keywords == {"max_tokens": 4096, "temperature": 0.2, "agent_name": agent_names.TAVI}


def test_trailing_commas_inside_strings_stay():
    section = _section("Synthesis replies")
    kept = re.search(r'so `"([^`"]*)"` keeps its comma', section).group(1)
    assert re.search(r",\s*[]}]", kept)
    findings = [_finding(row) for row in _table(section, "#")]
    reply = '[{"file": "app/users.py", "line": 2, "issue": "%s", "suggestion": "%s",},]' % (kept, kept)
    (merged, _) = plyfold.consolidate(findings, ai_client=ai_client.ScriptedClient([reply])).findings
    assert (merged.issue, merged.suggestion) == (kept, kept)

    assert re.search(r"trailing\s+commas\s+outside\s+strings,\s+the\s+text\s+of\s+strings\s+kept", _section("Reply-thread replies"))
    reply = '```json\n[{"fingerprint": "f", "reply_draft": "%s",},]\n```' % kept
    decisions = plyfold.TaviConsolidator(ai_client.ScriptedClient([reply])).analyse_reply_threads([{"fingerprint": "f"}])
    assert decisions == [{"fingerprint": "f", "reply_draft": kept}]


class _Returns:
    """A client whose complete returns the given object itself, not a result with text."""

    def __init__(self, result: object) -> None:
        self.result = result

    def complete(self, messages, **keywords):
        return self.result


# The calls of the table in "Synthesis replies", by their first column.
CALLS_OF_NO_USE = {
    "`complete` raises": lambda: ai_client.ScriptedClient([RuntimeError("model unavailable")]),
    "`text` is not JSON once cleaned": lambda: ai_client.ScriptedClient(["```json\nThe findings agree.\n```"]),
    "`text` is JSON but not an array (`{}`)": lambda: ai_client.ScriptedClient(["{}"]),
    "`text` is an empty array": lambda: ai_client.ScriptedClient(["[]"]),
    "`text` is None": lambda: ai_client.ScriptedClient([None]),
    "`complete` returns None": lambda: _Returns(None),
    "`complete` returns a plain string": lambda: _Returns("[]"),
}


@pytest.mark.parametrize("row", _table(_section("Synthesis replies"), "the call"), ids=lambda row: row["the call"])
def test_synthesis_calls_of_no_use(row, capture_logs):
    section = _section("Synthesis replies")
    findings = [_finding(row) for row in _table(section, "#")]
    client = CALLS_OF_NO_USE[row["the call"]]
    outcome = row["consolidate"]
    quoted = re.findall(r"`([^`]+)`", outcome)

    if outcome.startswith("raises "):
        with pytest.raises(Exception) as raised:
            plyfold.consolidate(findings, ai_client=client())
        assert f"{raised.type.__name__}: {raised.value}" == quoted[0]
    else:
        result = plyfold.consolidate(findings, ai_client=client())
        unmerged = plyfold.consolidate(findings)
        assert (result.findings, result.synthesis_events) == (unmerged.findings, [])
        logged = [(r.levelno, r.getMessage()) for r in capture_logs.records if r.name == PLYFOLD_LOG]
        # One contradiction group: pimsa and selka on line 2.
        expected = [(logging.ERROR, quoted[0].replace("=N", "=1"))] if outcome.startswith("returns, error record") else []
        assert logged == expected, outcome
    capture_logs.clear()

    # The same results in a reply-thread batch: left out, never raised.
    thread = {"fingerprint": "9a07e3b1c4d2f580"}
    assert plyfold.TaviConsolidator(client()).analyse_reply_threads([thread]) == []
    batch = [r for r in capture_logs.records if r.getMessage().startswith("TaviConsolidator.analyse_reply_threads")]
    assert len(batch) == (row["the call"] != "`text` is an empty array")


def test_reply_thread_replies(capture_logs):
    record = json.loads(_blocks(_section("Reply-thread records"))[0])
    section = _section("Reply-thread replies")
    reply, logged = _blocks(section)
    message, error = logged.splitlines()

    client = ai_client.ScriptedClient([reply])
    decisions = plyfold.TaviConsolidator(client).analyse_reply_threads([record])
    assert decisions == []
    begins = re.search(r'user message begins with "([^"]+)"', section).group(1)
    assert client.calls[0].messages[0]["content"].startswith(" ".join(begins.split()))
    (logged_record,) = [r for r in capture_logs.records if r.name == PLYFOLD_LOG]
    assert (logged_record.levelno, logged_record.getMessage()) == (logging.ERROR, message)
    raised = logged_record.exc_info[1]
    assert f"{type(raised).__name__}: {raised}" == error
