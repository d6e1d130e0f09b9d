"""The four reviewers shipped in the default agents folder."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from quorle.review import crewmint, models

EXPECTED = [("oddo", "architecture"), ("pimsa", "security"), ("runo", "performance"), ("selka", "code-quality")]
SEVERITIES = {"critical", "major", "minor", "suggestion", "high", "medium", "low", "info"}


@pytest.fixture(scope="module")
def builtin_folder() -> Path:
    return Path(crewmint.__file__).resolve().parent.parent / "agents"


@pytest.fixture
def builtins():
    return crewmint.load_all_agents(models.AIConfig(), None)


def test_default_folder_holds_the_four_reviewers_in_both_formats(builtin_folder, builtins):
    files = sorted(builtin_folder.iterdir())
    assert {f.suffix for f in files} == {".yaml", ".md"}
    assert [a.name for a in builtins] == [name for name, _ in EXPECTED]
    assert [a.definition for a in builtins] == [crewmint.load_agent_definition(f) for f in files]


@pytest.mark.parametrize(("index", "name", "category"), [(i, *e) for i, e in enumerate(EXPECTED)])
def test_each_reviewer_is_complete_and_scoped_to_its_category(builtins, index, name, category):
    d = builtins[index].definition
    assert d.name == name and d.enabled is True
    assert crewmint._AGENT_CANONICAL_CATEGORY[name] == category
    assert d.display_name == name.title() and d.role.strip()
    for values in (d.focus_areas, d.trigger_patterns):
        assert values and all(isinstance(v, str) and v.strip() for v in values)
    assert d.severity_default in SEVERITIES
    prompt = d.system_prompt
    assert prompt == prompt.strip() and len(prompt) > 1500
    # Each prompt says what to report, what to leave out, and how to grade.
    for heading in ("Look for:", "Do not report:", "Severity:", "Confidence:"):
        assert heading in prompt
    for word in ("high", "medium", "low", "info"):
        assert f"- {word}:" in prompt
    assert f'category "{category}"' in prompt
    # The run appends the response format itself.
    assert "JSON" not in prompt and "file_path" not in prompt


def test_a_run_of_each_builtin_sends_its_prompt_and_lands_in_its_category(scripted_client, capsys):
    finding = [{"file_path": "a.py", "line_number": 3, "issue": "i", "suggestion": "s", "confidence": 0.8}]
    client = scripted_client(default=json.dumps(finding))
    agents = crewmint.load_all_agents(models.AIConfig(), client)
    change = [models.FileChange("a.py", "@@ -1 +1 @@\n-x\n+y\n")]
    for agent, (_, category) in zip(agents, EXPECTED):
        [review] = agent.analyse(change)
        assert (review.category, review.agent_name) == (category, agent.name)
        assert review.severity in {"high", "medium", "low"}
    systems = [call.keywords["system"][1]["text"] for call in client.calls]
    assert systems == [
        "The code diff above is what you must review. " + a.definition.system_prompt for a in agents
    ]
    capsys.readouterr()


def test_a_custom_reviewer_replaces_a_builtin_in_its_place(tmp_path, capture_logs):
    (tmp_path / "pimsa.yaml").write_text("name: pimsa\nsystem_prompt: house rules\n")
    (tmp_path / "zeta.md").write_text("---\nname: zeta\n---\nExtra reviewer.\n")
    agents = crewmint.load_all_agents(models.AIConfig(str(tmp_path)), None)
    assert [a.name for a in agents] == ["oddo", "pimsa", "runo", "selka", "zeta"]
    assert agents[1].definition.system_prompt == "house rules"
    assert [r.getMessage() for r in capture_logs.records] == ["Custom agent 'pimsa' overrides built-in agent"]
