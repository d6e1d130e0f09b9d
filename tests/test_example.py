"""The example host program: a whole offline review of the sample change.

These tests pin what the example shows, so that a change to the modules or to
the sample's recordings that alters the review shows up here.
"""

from __future__ import annotations

import importlib
import io
import json
import logging
import os
import shutil
import subprocess
import sys
from contextlib import redirect_stdout
from pathlib import Path

import pytest

import quorle
from quorle.review import agent_names

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
SAMPLE = EXAMPLES / "sample"
PREFIX = "[quorle]     ["

AGENT_RUNS = [("oddo", 2), ("pimsa", 3), ("runo", 2), ("selka", 2), ("dbguard", 1)]

# Location, severity, agent of every reported finding, in report order.
EXPECTED_FINDINGS = [
    ("app/orders/repository.py:23", "high", "pimsa"),
    ("app/orders/service.py:24", "high", "tavi(oddo+runo)"),
    ("app/api/orders.py:10", "high", "pimsa"),
    ("app/orders/service.py:30", "medium", "selka"),
    ("migrations/0042_order_items_order_id.sql:2", "medium", "dbguard"),
    ("app/orders/repository.py:19", "medium", "runo"),
    ("app/api/orders.py:11", "low", "selka"),
    ("app/api/orders.py:6", "low", "oddo"),
]

EXPECTED_DECISIONS = [
    ("4c1d9e07a2b35f68", "acknowledged_fixed"),
    ("9a07e3b1c4d2f580", "allowed_pattern"),
    ("e5f4a3b2c1d07968", "acknowledged_deferred"),
    ("70b8c6d5e4f3a291", "already_handled"),
    ("1f2e3d4c5b6a7988", "reason_missing"),
]


@pytest.fixture(scope="module")
def example():
    sys.path.insert(0, str(EXAMPLES))
    try:
        yield importlib.import_module("review_example")
    finally:
        sys.path.remove(str(EXAMPLES))


@pytest.fixture(scope="module")
def review(example, tmp_path_factory):
    """One whole run of the example: (stdout, log records, the --json result)."""
    out = tmp_path_factory.mktemp("example") / "review.json"
    capture = _Records()
    logger = logging.getLogger("quorle")
    level = logger.level
    logger.addHandler(capture)
    logger.setLevel(logging.DEBUG)
    try:
        stdout = _capture_stdout(lambda: example.main(["--json", str(out)]))
    finally:
        logger.removeHandler(capture)
        logger.setLevel(level)
    return stdout, capture.records, json.loads(out.read_text(encoding="utf-8"))


class _Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelname, record.name, record.getMessage()))


def _capture_stdout(run):
    buffer = io.StringIO()
    with redirect_stdout(buffer):
        assert run() == 0
    return buffer.getvalue()


def test_every_agent_runs_once_with_its_progress_lines(review):
    stdout, _, result = review
    assert [a["name"] for a in result["agents"]] == [name for name, _ in AGENT_RUNS]
    progress = [line for line in stdout.splitlines() if line.startswith(PREFIX)]
    assert progress[1::2] == [f"{PREFIX}{name}] parsed {count} finding(s)" for name, count in AGENT_RUNS]
    assert [line.startswith(f"{PREFIX}{name}] raw response (") for line, (name, _) in zip(progress[::2], AGENT_RUNS)] == [
        True
    ] * len(AGENT_RUNS)
    assert [(c["kind"], c["agent_name"]) for c in result["model_calls"]] == [
        *(("review", name) for name, _ in AGENT_RUNS),
        ("synthesis", agent_names.TAVI),
        ("reply-threads", agent_names.TAVI),
    ]


def test_custom_agents_override_add_and_switch_off(review):
    stdout, records, result = review
    agents = {a["name"]: a for a in result["agents"]}
    assert agents["selka"] == {"name": "selka", "display_name": "Selka (shop)", "custom": True}
    assert agents["dbguard"]["custom"] and not agents["pimsa"]["custom"]
    assert result["switched_off_agents"] == ["stylist"]
    assert "Agents: oddo, pimsa, runo, selka (custom), dbguard (custom); switched off: stylist" in stdout
    # The override is the only record: a broken recording would add warnings or errors.
    assert records == [("INFO", "quorle.review.crewmint", "Custom agent 'selka' overrides built-in agent")]


def test_report_lists_expected_findings_one_per_line(review):
    stdout, _, result = review
    findings = result["findings"]
    labels = [
        (f"{f['file_path']}:{f['line_number']}", f["severity"],
         f"{f['agent_name']}({'+'.join(n for n, _ in f['synthesised_from'])})" if f["synthesised_from"] else f["agent_name"])
        for f in findings
    ]
    assert labels == EXPECTED_FINDINGS
    lines = stdout.split("Findings (8, most severe first):\n", 1)[1].split("\n\n", 1)[0].splitlines()
    assert [line.split()[:3] for line in lines] == [list(row) for row in EXPECTED_FINDINGS]
    assert [line.endswith(f["issue"]) for line, f in zip(lines, findings)] == [True] * 8
    # Severity words and categories the custom agent's model gave are normalised.
    selka = [f for f in findings if f["agent_name"] == "selka"]
    assert [(f["severity"], f["category"]) for f in selka] == [("medium", "code-quality"), ("low", "code-quality")]


def test_duplicate_removed_and_contradiction_synthesised(review):
    stdout, _, result = review
    assert (result["original_count"], result["duplicates_removed"], len(result["findings"])) == (10, 1, 8)
    # Of pimsa's two findings on the concatenated query, the more confident one stays.
    pimsa_repository = [f for f in result["findings"] if f["agent_name"] == "pimsa" and "repository" in f["file_path"]]
    assert [(f["line_number"], f["confidence"]) for f in pimsa_repository] == [(23, 0.95)]
    assert result["synthesis_events"] == [
        {"from_agents": ["oddo", "runo"], "file": "app/orders/service.py", "line": 24,
         "severity_in": ["medium", "high"], "severity_out": "high"}
    ]
    merged = next(f for f in result["findings"] if f["synthesised_from"])
    assert (merged["agent_name"], merged["confidence"]) == (agent_names.TAVI, 0.92)
    assert merged["synthesised_from"] == [["oddo", "architecture"], ["runo", "performance"]]
    assert (
        "Consolidation: 10 findings from 5 agents; 1 removed as duplicate or below confidence 0.6; "
        "2 contradicting findings merged into 1 synthesised finding; 8 reported." in stdout
    )


def test_reply_threads_get_decisions_and_drafted_replies(review):
    stdout, _, result = review
    decisions = result["reply_decisions"]
    assert [(d["fingerprint"], d["decision"]) for d in decisions] == EXPECTED_DECISIONS
    assert "Reply threads: 5 analysed, 4 replies drafted:" in stdout
    for decision in decisions:
        expected = f"    reply: {decision['reply_draft']}" if decision["reply_draft"] else "    no reply needed"
        assert expected in stdout.splitlines()
    allowed = decisions[1]
    assert "[LESSONS_PR_URL]" in allowed["reply_draft"] and allowed["pattern"] and allowed["rationale"]


def test_findings_point_at_lines_the_change_adds(example, review):
    # Keeps the recorded replies honest when the sample diff is edited.
    added = {}
    for change in example.split_git_diff((SAMPLE / "change.diff").read_text(encoding="utf-8")):
        lines = added.setdefault(change.file_path, set())
        for line in change.diff.splitlines():
            if line.startswith("@@"):
                number = int(line.split("+")[1].split(",")[0].split()[0])
            elif line.startswith("+"):
                lines.add(number)
                number += 1
            elif not line.startswith("-"):
                number += 1
    for finding in review[2]["findings"]:
        assert finding["line_number"] in added[finding["file_path"]], finding


# A real git diff: an added file ending in a form feed, a deleted file, a renamed
# file with a blank in its name, a binary file and a non-ASCII name, which git quotes.
GIT_DIFF = r'''diff --git a/new.py b/new.py
new file mode 100644
index 0000000..b680253
--- /dev/null
+++ b/new.py
@@ -0,0 +1,2 @@
+import os
+print(os.sep)<FF>
diff --git a/old.py b/old.py
deleted file mode 100644
index 2065d3f..0000000
--- a/old.py
+++ /dev/null
@@ -1 +0,0 @@
-pass
diff --git a/x y/f.txt b/x y/g.txt
similarity index 50%
rename from x y/f.txt
rename to x y/g.txt
index 7898192..422c2b7 100644
--- a/x y/f.txt<TAB>
+++ b/x y/g.txt<TAB>
@@ -1 +1,2 @@
 a
+b
diff --git a/bin.dat b/bin.dat
index bdc955b..8835708 100644
Binary files a/bin.dat and b/bin.dat differ
diff --git "a/\303\274/\303\244.py" "b/\303\274/\303\244.py"
new file mode 100644
index 0000000..b680253
--- /dev/null
+++ "b/\303\274/\303\244.py"
@@ -0,0 +1 @@
+z
'''.replace("<TAB>", "\t").replace("<FF>", "\f")


def test_git_diff_splits_into_one_change_per_file(example):
    changes = example.split_git_diff(GIT_DIFF)
    assert [(c.file_path, c.status, c.diff) for c in changes] == [
        ("new.py", "added", "@@ -0,0 +1,2 @@\n+import os\n+print(os.sep)\f"),
        ("old.py", "removed", "@@ -1 +0,0 @@\n-pass"),
        ("x y/g.txt", "renamed", "@@ -1 +1,2 @@\n a\n+b"),
        ("bin.dat", "modified", ""),
        ("ü/ä.py", "added", "@@ -0,0 +1 @@\n+z"),
    ]


def test_missing_recording_stops_the_review(example, tmp_path):
    sample = tmp_path / "sample"
    shutil.copytree(SAMPLE, sample)
    (sample / "replies" / "review-dbguard.txt").unlink()
    with pytest.raises(example.MissingRecording, match="review-dbguard.txt is missing"):
        _capture_stdout(lambda: example.main(["--sample", str(sample)]))


def _env_importing_this_host():
    # The program must import the same build as these tests, from any folder.
    return dict(os.environ, PYTHONPATH=str(Path(quorle.__file__).parents[1]))


def test_command_line_run_writes_report_and_json(tmp_path):
    out = tmp_path / "review.json"
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "review_example.py"), "--json", str(out)],
        capture_output=True, text=True, env=_env_importing_this_host(), cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert "Findings (8, most severe first):" in done.stdout
    assert "INFO quorle.review.crewmint: Custom agent 'selka' overrides built-in agent" in done.stderr
    result = json.loads(out.read_text(encoding="utf-8"))
    assert (result["original_count"], result["duplicates_removed"], len(result["synthesis_events"])) == (10, 1, 1)


def test_command_line_run_refuses_a_json_file_it_cannot_write_before_the_review(tmp_path):
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "review_example.py"), "--json", "nodir/out.json"],
        capture_output=True, text=True, env=_env_importing_this_host(), cwd=tmp_path,
    )
    assert (done.returncode, done.stderr) == (2, "review_example: cannot write --json nodir/out.json: there is no folder nodir\n")
    assert done.stdout == ""  # no agent ran
    assert list(tmp_path.iterdir()) == []


# --- the README's "Calling them" program ----------------------------------------


def test_calling_the_modules_program_runs_the_readme_calls(tmp_path):
    program = EXAMPLES / "calling_the_modules.py"
    readme = (EXAMPLES.parent / "README.md").read_text(encoding="utf-8")
    section = readme.split("### Calling them", 1)[1].split("\n### ", 1)[0]
    snippet = section.split("```python\n", 1)[1].split("```", 1)[0]
    # The README shows the program's own lines, not a variant of them.
    program_lines = {line.strip() for line in program.read_text(encoding="utf-8").splitlines()}
    assert [line for line in snippet.splitlines() if line.strip() not in program_lines] == []

    done = subprocess.run([sys.executable, str(program)], capture_output=True, text=True,
                          env=_env_importing_this_host(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    report = [line for line in done.stdout.splitlines() if not line.startswith(PREFIX)]
    assert report == [
        "agents: oddo, pimsa, runo, selka",
        "findings: 2 in, 0 removed, 1 out",
        "  app/users.py:2 high tavi: The query concatenates user input: SQL injection",
        "  merged pimsa + selka: high / low -> high",
        "decision a1b2c3d4e5f60718: allowed_pattern",
    ]
