"""Agent definition files: the record, both parsers and the single-file loader."""

from __future__ import annotations

import dataclasses
from pathlib import Path

import pytest
import yaml

from quorle.review import crewmint


def write(folder: Path, name: str, text: str | bytes) -> Path:
    path = folder / name
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text, newline="")
    return path


# --- the record ---------------------------------------------------------------


def test_record_construction_equality_and_defaults():
    a = crewmint.AgentDefinition("n", "N", "role", "prompt")
    b = crewmint.AgentDefinition(name="n", display_name="N", role="role", system_prompt="prompt")
    assert a == b
    assert (a.severity_default, a.enabled, a.version) == ("minor", True, "1.0")
    assert a.focus_areas == [] and a.focus_areas is not b.focus_areas
    assert repr(a) == (
        "AgentDefinition(name='n', display_name='N', role='role', system_prompt='prompt', "
        "focus_areas=[], trigger_patterns=[], severity_default='minor', enabled=True, version='1.0')"
    )
    assert a != ("n", "N", "role", "prompt")
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'system_prompt'"):
        crewmint.AgentDefinition("n", "N", "role")
    a.name = "changed"
    assert a.name == "changed"
    assert crewmint.AgentDefinition.__match_args__ == tuple(f.name for f in dataclasses.fields(a))


# --- suffixes and the loader's refusals ------------------------------------------


@pytest.mark.parametrize(
    ("name", "yaml_ok", "md_ok"),
    [
        ("a.yaml", True, False),
        ("a.yml", True, False),
        ("a.md", False, True),
        ("review.draft.md", False, True),
        ("agent.YAML", False, False),
        ("AGENT.MD", False, False),
        (".md", False, False),
        ("a.md.txt", False, False),
    ],
)
def test_can_parse_looks_at_the_exact_last_suffix(name, yaml_ok, md_ok):
    assert crewmint.YAMLAgentParser().can_parse(Path(name)) is yaml_ok
    assert crewmint.MarkdownAgentParser().can_parse(Path(name)) is md_ok


@pytest.mark.parametrize("name", ["agent.YAML", "AGENT.MD", ".md", "notes.txt", "dir//agent.json"])
def test_loader_refuses_unknown_names_before_touching_the_file(name):
    with pytest.raises(ValueError) as caught:
        crewmint.load_agent_definition(name)
    assert str(caught.value) == f"No parser for agent definition file: {name}"


def test_loader_passes_file_system_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        crewmint.load_agent_definition(str(tmp_path / "missing.md"))
    with pytest.raises(FileNotFoundError):
        crewmint.load_agent_definition(tmp_path / "missing.yaml")
    (tmp_path / "folder.yaml").mkdir()
    with pytest.raises(IsADirectoryError):
        crewmint.load_agent_definition(tmp_path / "folder.yaml")


def test_loader_uses_the_modules_current_parser_list(tmp_path, monkeypatch):
    path = write(tmp_path, "a.yaml", "name: a\n")
    seen = []

    class Recorder:
        def can_parse(self, p):
            seen.append(("can_parse", p))
            return True

        def parse(self, p):
            seen.append(("parse", p))
            return "parsed"

    monkeypatch.setattr(crewmint, "_DEFAULT_PARSERS", [Recorder(), crewmint.YAMLAgentParser()])
    assert crewmint.load_agent_definition(str(path)) == "parsed"
    assert seen == [("can_parse", path), ("parse", path)]


# --- YAML definitions ----------------------------------------------------------


def test_smallest_yaml_definition_and_title_form(tmp_path):
    record = crewmint.load_agent_definition(write(tmp_path, "a.yaml", "name: code-reviewer\n"))
    assert record == crewmint.AgentDefinition("code-reviewer", "Code-Reviewer", "", "")


@pytest.mark.parametrize("text", ["", "# only a comment\n", "null\n", "false\n", "[]\n", "0\n", "{}\n"])
def test_false_yaml_documents_give_the_missing_name_error(tmp_path, text):
    path = write(tmp_path, "a.yaml", text)
    with pytest.raises(ValueError) as caught:
        crewmint.load_agent_definition(path)
    assert str(caught.value) == f"Agent definition missing required 'name' field in {path}"


@pytest.mark.parametrize(
    ("text", "error"),
    [
        ("- name: a\n", AttributeError),  # a list has no get
        ("just text\n", AttributeError),
        ("42\n", AttributeError),
        ("name: 3\ndisplay_name: Three\n", AttributeError),  # no title form of a number
        ("name: [a]\n", AttributeError),
        ("name: a\nfocus_areas: null\n", TypeError),
        ("name: a\ntrigger_patterns: 7\n", TypeError),
        ("name: [unclosed\n", yaml.YAMLError),
        (b"name: caf\xe9\n", UnicodeDecodeError),
    ],
)
def test_yaml_failures_pass_the_hosts_errors(tmp_path, text, error):
    with pytest.raises(error):
        crewmint.load_agent_definition(write(tmp_path, "a.yaml", text))


@pytest.mark.parametrize(
    ("fragment", "field", "value"),
    [
        ("enabled: 'no'", "enabled", True),
        ("enabled: off-duty", "enabled", True),
        ("enabled: false", "enabled", False),
        ("enabled: 0", "enabled", False),
        ("enabled: ''", "enabled", False),
        ("enabled: null", "enabled", False),
        ("version: 2", "version", "2"),
        ("version: 1.10", "version", "1.1"),
        ("version: null", "version", "None"),
        ("focus_areas: abc", "focus_areas", ["a", "b", "c"]),
        ("focus_areas: {x: 1, y: 2}", "focus_areas", ["x", "y"]),
        ("trigger_patterns: ['*.py', '*.sql']", "trigger_patterns", ["*.py", "*.sql"]),
        ("display_name: null", "display_name", None),
        ("display_name: Shown", "display_name", "Shown"),
        ("severity_default: null", "severity_default", None),
        ("role: null", "role", None),
        ("system_prompt: 5", "system_prompt", 5),
    ],
)
def test_field_conversions(tmp_path, fragment, field, value):
    record = crewmint.load_agent_definition(write(tmp_path, "a.yaml", f"name: a\n{fragment}\n"))
    assert getattr(record, field) == value
    assert type(getattr(record, field)) is type(value)


def test_blank_name_is_kept_and_unknown_keys_are_ignored(tmp_path):
    blank = crewmint.load_agent_definition(write(tmp_path, "a.yaml", "name: '   '\n"))
    assert blank.name == "   " and blank.display_name == "   "
    plain = crewmint.load_agent_definition(write(tmp_path, "b.yaml", "name: x\n"))
    extra = crewmint.load_agent_definition(write(tmp_path, "c.yaml", "name: x\nmodel: big\nextra: [1]\n"))
    assert plain == extra


def test_yaml_file_is_closed_on_success_and_failure(tmp_path, monkeypatch):
    opened = []

    def tracking_open(*args, **kwargs):
        handle = open(*args, **kwargs)
        opened.append(handle)
        return handle

    # Module-level names are read at call time, builtins included.
    monkeypatch.setattr(crewmint, "open", tracking_open, raising=False)
    crewmint.load_agent_definition(write(tmp_path, "good.yaml", "name: a\n"))
    with pytest.raises(yaml.YAMLError):
        crewmint.load_agent_definition(write(tmp_path, "bad.yaml", "name: [\n"))
    with pytest.raises(ValueError):
        crewmint.load_agent_definition(write(tmp_path, "empty.yaml", ""))
    assert len(opened) == 3 and all(handle.closed for handle in opened)


# --- Markdown definitions --------------------------------------------------------

MISSING = "missing front matter"
NO_NAME = "missing name"


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("---\nname: a\n---\n", ("a", "")),
        ("---\nname: a\n---\nBody\n", ("a", "Body")),
        ("---  \nname: a\n---\t \n\n\n  Body  \n\n", ("a", "Body")),
        ("---\nname: a\n---\nBody\n---\nmore\n", ("a", "Body\n---\nmore")),
        ("---\r\nname: a\r\n---\r\n\r\nBody\r\nline 2\r\n", ("a", "Body\nline 2")),
        ("---\nname: a\n---\n   \n\t\n", ("a", "")),
        ("---\n---\nBody\n", MISSING),
        ("---\nname: a\n----\nBody\n", MISSING),  # neither closes the block
        ("---\nname: a\n--- x\nBody\n", MISSING),
        ("---\nname: a\n---", MISSING),
        ("--- x\nname: a\n---\n", MISSING),
        ("\n---\nname: a\n---\n", MISSING),
        ("\ufeff---\nname: a\n---\n", MISSING),
        ("no front matter at all\n", MISSING),
        ("", MISSING),
        ("---\n\n---\nBody\n", NO_NAME),
        ("---\nnull\n---\nBody\n", NO_NAME),
    ],
)
def test_markdown_front_matter(tmp_path, text, expected):
    path = write(tmp_path, "agent.md", text)
    if expected is MISSING:
        with pytest.raises(ValueError) as caught:
            crewmint.load_agent_definition(path)
        assert str(caught.value) == f"No YAML front-matter found in {path}"
    elif expected is NO_NAME:
        with pytest.raises(ValueError) as caught:
            crewmint.load_agent_definition(path)
        assert str(caught.value) == f"Agent definition missing required 'name' field in {path}"
    else:
        record = crewmint.load_agent_definition(path)
        assert (record.name, record.system_prompt) == expected


@pytest.mark.parametrize(
    ("key_line", "prompt"),
    [("system_prompt: ''", ""), ("system_prompt: null", None), ("system_prompt: From key", "From key")],
)
def test_explicit_system_prompt_wins_over_the_body(tmp_path, key_line, prompt):
    path = write(tmp_path, "a.md", f"---\nname: a\n{key_line}\n---\nBody text\n")
    assert crewmint.load_agent_definition(path).system_prompt == prompt


def test_markdown_crlf_and_lf_files_are_equal(tmp_path):
    text = "---\nname: a\nrole: r\nfocus_areas:\n  - x\n---\n\nLine one\nLine two\n"
    lf = crewmint.load_agent_definition(write(tmp_path, "lf.md", text))
    crlf = crewmint.load_agent_definition(write(tmp_path, "crlf.md", text.replace("\n", "\r\n")))
    assert lf == crlf and lf.system_prompt == "Line one\nLine two"


@pytest.mark.parametrize(
    ("front", "body", "error"),
    [
        ("42", "Body", TypeError),  # membership test on a number
        ("true", "", TypeError),
        ("[a, b]", "Body", TypeError),  # storing the body into a list
        ("[a, b]", "", AttributeError),  # no body to store: the first lookup fails
        ("plain text", "Body", TypeError),
        ("has system_prompt in it", "Body", AttributeError),
        ("name: [unclosed", "Body", yaml.YAMLError),
    ],
)
def test_markdown_front_matter_of_the_wrong_kind(tmp_path, front, body, error):
    with pytest.raises(error):
        crewmint.load_agent_definition(write(tmp_path, "a.md", f"---\n{front}\n---\n{body}\n"))


def test_parsers_take_path_objects_and_report_the_text_form(tmp_path):
    path = write(tmp_path, "a.md", "nothing\n")
    with pytest.raises(ValueError, match="^No YAML front-matter found in " + str(path) + "$"):
        crewmint.MarkdownAgentParser().parse(path)
    assert crewmint._dict_to_definition({"name": "a"}).name == "a"
    with pytest.raises(ValueError) as caught:
        crewmint._dict_to_definition(data={})
    assert str(caught.value) == "Agent definition missing required 'name' field in "


def test_dict_to_definition_accepts_any_mapping_like_object_and_copies_lists():
    class Source:
        def __init__(self, values):
            self.values = values

        def get(self, key, default):
            return self.values.get(key, default)

    areas = ["a", "b"]
    record = crewmint._dict_to_definition(Source({"name": "x", "focus_areas": areas}), source="src")
    assert record.focus_areas == areas and record.focus_areas is not areas
