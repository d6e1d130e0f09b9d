"""The crewmint module as the host sees it after import: names, shapes, help texts, import failures."""

from __future__ import annotations

import __future__
import dataclasses
import inspect
import json
import logging
import os
import pathlib
import re
import shutil
import subprocess
import sys
import typing
from pathlib import Path

import pytest
import yaml

from quorle.review import ai_client, crewmint, models

NAMES = [
    "annotations", "logging", "re", "dataclass", "field", "Path", "Protocol", "TYPE_CHECKING", "yaml",
    "_CACHE_CONTROL_1H", "FileChange", "AIReview", "logger", "_KNOWN_CATEGORIES", "_AGENT_CANONICAL_CATEGORY",
    "_REVIEW_INSTRUCTIONS", "_SEV_MAP", "AgentDefinition", "_normalise_category", "LoadedAgent",
    "AgentDefinitionParser", "YAMLAgentParser", "_FRONTMATTER_RE", "MarkdownAgentParser", "_DEFAULT_PARSERS",
    "load_agent_definition", "load_agents_from_dir", "_is_safe_path", "load_custom_agents", "load_all_agents",
    "_dict_to_definition", "_build_diff_text", "_build_shared_context",
]

_ = inspect.Parameter.empty
# qualified name -> [(parameter, annotation text or _, default or _)], return annotation text or _
SIGNATURES = {
    "_normalise_category": ([("raw", "str", _), ("agent_name", "str", _)], "str"),
    "LoadedAgent.__init__": ([("self", _, _), ("definition", "AgentDefinition", _), ("client", "'AIClient'", _)],
                             "None"),
    "LoadedAgent.name": ([("self", _, _)], "str"),
    "LoadedAgent.definition": ([("self", _, _)], "AgentDefinition"),
    "LoadedAgent.analyse": ([("self", _, _), ("changes", "list[FileChange]", _),
                             ("shared", "'SharedAnalysisResult | None'", None)], "list[AIReview]"),
    **{f"{cls}.can_parse": ([("self", _, _), ("path", "Path", _)], "bool")
       for cls in ("AgentDefinitionParser", "YAMLAgentParser", "MarkdownAgentParser")},
    **{f"{cls}.parse": ([("self", _, _), ("path", "Path", _)], "AgentDefinition")
       for cls in ("AgentDefinitionParser", "YAMLAgentParser", "MarkdownAgentParser")},
    "load_agent_definition": ([("path", "str | Path", _)], "AgentDefinition"),
    "load_agents_from_dir": ([("directory", "str | Path", _), ("client", "'AIClient'", _),
                              ("parsers", "list[AgentDefinitionParser] | None", None)], "list[LoadedAgent]"),
    "_is_safe_path": ([("file_path", "Path", _), ("base_dir", "Path", _)], "bool"),
    "load_custom_agents": ([("custom_agents_dir", "str", _),
                            ("parsers", "list[AgentDefinitionParser] | None", None)], "list[AgentDefinition]"),
    "load_all_agents": ([("config", "'AIConfig'", _), ("client", "'AIClient'", _),
                         ("builtin_agents_dir", "str | None", None)], "list[LoadedAgent]"),
    "_dict_to_definition": ([("data", "dict", _), ("source", "str", "")], "AgentDefinition"),
    "_build_diff_text": ([("changes", "list[FileChange]", _)], "str"),
    "_build_shared_context": ([("shared", "'SharedAnalysisResult'", _)], "str"),
}

QUOTED_DOCS = {
    "AgentDefinition": "Parsed agent definition from YAML or Markdown front-matter.",
    "AgentDefinitionParser": "Protocol for agent definition file parsers.",
    "YAMLAgentParser": "Parse agent definitions from .yaml / .yml files.",
    "MarkdownAgentParser": "Parse agent definitions from .md files with YAML front-matter.",
    "load_agent_definition": (
        "\n    Load a single agent definition from a YAML or Markdown file.\n"
        "    Raises ValueError if no parser can handle the file.\n    "
    ),
    "_is_safe_path": "Return True if *file_path* resolves inside *base_dir* (no symlink escape).",
    "load_agents_from_dir": (
        "\n    Load all agent definitions from a directory.\n\n"
        "    - Scans for .yaml, .yml, .md files\n"
        "    - Skips disabled agents\n"
        "    - Returns list of LoadedAgent instances ready to run\n    "
    ),
    "load_custom_agents": (
        "\n    Load project-specific agent definitions from *custom_agents_dir*.\n\n"
        "    - If *custom_agents_dir* is empty or None \u2192 return []\n"
        "    - If directory does not exist \u2192 log warning, return []\n"
        "    - Scan for *.yaml, *.yml, *.md files\n"
        "    - Parse each using the standard parsers\n"
        "    - Skip files that fail validation (log warning, continue)\n"
        "    - Reject paths that resolve outside *custom_agents_dir* (symlink escape)\n"
        "    - Return list of AgentDefinition objects\n    "
    ),
    "load_all_agents": (
        "\n    Load built-in agents + custom agents, with custom overriding built-ins by name.\n\n"
        "    1. Load built-in agents from *builtin_agents_dir* (or default ``agents/`` dir).\n"
        "    2. Load custom agents from ``config.custom_agents_dir``.\n"
        "    3. Custom agents with the same name as a built-in replace the built-in (logged at INFO).\n"
        "    4. Disabled agents (``enabled: false``) are excluded.\n    "
    ),
}
FREE_DOCS = ["LoadedAgent", "_normalise_category", "LoadedAgent.analyse"]
NO_DOCS = [
    "LoadedAgent.__init__", "LoadedAgent.name", "LoadedAgent.definition", "_dict_to_definition",
    "_build_diff_text", "_build_shared_context",
    *(f"{cls}.{m}" for cls in ("AgentDefinitionParser", "YAMLAgentParser", "MarkdownAgentParser")
      for m in ("can_parse", "parse")),
]


def lookup(qualname: str):
    """The function object behind a qualified name (a property gives its getter)."""
    owner, _, member = qualname.rpartition(".")
    if not owner:
        return getattr(crewmint, member)
    value = vars(getattr(crewmint, owner))[member]
    return value.fget if isinstance(value, property) else value


# --- names, order and kinds -------------------------------------------------------


def test_names_are_bound_in_module_order():
    own = [k for k in vars(crewmint) if not (k.startswith("__") and k.endswith("__"))]
    assert own == NAMES
    dunders = {k for k in vars(crewmint) if k.startswith("__") and k.endswith("__")}
    assert dunders <= {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                       "__annotations__", "__builtins__", "__cached__"}
    assert crewmint.__name__ == "quorle.review.crewmint" and crewmint.__package__ == "quorle.review"


def test_imported_names_are_the_hosts_own_objects():
    assert crewmint.annotations is __future__.annotations
    assert crewmint.logging is logging and crewmint.re is re and crewmint.yaml is yaml
    assert crewmint.dataclass is dataclasses.dataclass and crewmint.field is dataclasses.field
    assert crewmint.Path is pathlib.Path and crewmint.Protocol is typing.Protocol
    assert crewmint.TYPE_CHECKING is False
    assert crewmint._CACHE_CONTROL_1H is ai_client._CACHE_CONTROL_1H
    assert crewmint.FileChange is models.FileChange and crewmint.AIReview is models.AIReview
    assert crewmint.logger is logging.getLogger("quorle.review.crewmint")
    assert crewmint.logger.handlers == [] and crewmint.logger.level == logging.NOTSET


def test_constants_and_module_annotations():
    assert type(crewmint._KNOWN_CATEGORIES) is frozenset
    assert type(crewmint._AGENT_CANONICAL_CATEGORY) is dict and type(crewmint._SEV_MAP) is dict
    assert type(crewmint._REVIEW_INSTRUCTIONS) is str
    assert isinstance(crewmint._FRONTMATTER_RE, re.Pattern) and crewmint._FRONTMATTER_RE.flags & re.DOTALL
    assert list(crewmint.__annotations__.items()) == [
        ("_KNOWN_CATEGORIES", "frozenset[str]"),
        ("_AGENT_CANONICAL_CATEGORY", "dict[str, str]"),
        ("_SEV_MAP", "dict[str, str]"),
        ("_DEFAULT_PARSERS", "list[AgentDefinitionParser]"),
    ]


@pytest.fixture
def default_parsers():
    """The module's own default list; its contents and its parsers restored afterwards."""
    parsers = crewmint._DEFAULT_PARSERS
    saved = list(parsers)
    yield parsers
    parsers[:] = saved
    for parser in saved:
        vars(parser).clear()


# Every way of falling back to the default parsers: none given, or an empty list.
DEFAULT_PARSER_LOADS = {
    "single file": lambda folder: [crewmint.load_agent_definition(folder / "a.yaml")],
    "built-in folder, omitted": lambda folder: crewmint.load_agents_from_dir(folder, None),
    "built-in folder, none": lambda folder: crewmint.load_agents_from_dir(folder, None, None),
    "built-in folder, empty list": lambda folder: crewmint.load_agents_from_dir(folder, None, []),
    "custom folder, omitted": lambda folder: crewmint.load_custom_agents(str(folder)),
    "custom folder, none": lambda folder: crewmint.load_custom_agents(str(folder), None),
    "custom folder, empty list": lambda folder: crewmint.load_custom_agents(str(folder), []),
    "all agents": lambda folder: crewmint.load_all_agents(models.AIConfig(), None, str(folder)),
}


@pytest.mark.parametrize("load", list(DEFAULT_PARSER_LOADS))
def test_default_parser_list_is_one_shared_list_of_two_parsers(tmp_path, default_parsers, load):
    assert type(default_parsers) is list
    assert [type(p) for p in default_parsers] == [crewmint.YAMLAgentParser, crewmint.MarkdownAgentParser]
    (tmp_path / "a.yaml").write_text("name: a\n")
    (tmp_path / "b.md").write_text("---\nname: b\n---\nBody\n")
    asked = []

    def watch(parser, tag):
        # Shadows can_parse on this one object, answering as its class does.
        def can_parse(path):
            asked.append((tag, path.name))
            return type(parser).can_parse(parser, path)

        vars(parser)["can_parse"] = can_parse

    yaml_parser, md_parser = default_parsers
    watch(yaml_parser, "yaml")
    watch(md_parser, "markdown")

    class Front:
        def can_parse(self, path):
            asked.append(("front", path.name))
            return False

    # Changed in place: a loader that kept a copy of the list, or its own
    # parsers, would not ask the new first entry or the watched objects.
    default_parsers.insert(0, Front())
    loaded = [item.name for item in DEFAULT_PARSER_LOADS[load](tmp_path)]
    if load == "single file":
        assert loaded == ["a"]
        assert asked == [("front", "a.yaml"), ("yaml", "a.yaml")]
    else:
        assert loaded == ["a", "b"]
        assert asked == [("front", "a.yaml"), ("yaml", "a.yaml"),
                         ("front", "b.md"), ("yaml", "b.md"), ("markdown", "b.md")]

    # A parser list of the caller's own leaves the default list alone.
    asked.clear()
    assert [a.name for a in crewmint.load_agents_from_dir(tmp_path, None, [crewmint.MarkdownAgentParser()])] == ["b"]
    assert asked == []


def test_classes_and_their_members_in_body_order():
    assert dataclasses.is_dataclass(crewmint.AgentDefinition)
    for name in ("AgentDefinition", "LoadedAgent", "YAMLAgentParser", "MarkdownAgentParser"):
        cls = getattr(crewmint, name)
        assert type(cls) is type and cls.__bases__ == (object,)
        assert cls.__module__ == "quorle.review.crewmint" and cls.__qualname__ == name
    protocol = crewmint.AgentDefinitionParser
    assert type(protocol) is type(typing.Protocol) and protocol.__bases__ == (typing.Protocol,)
    assert protocol._is_protocol and not getattr(protocol, "_is_runtime_protocol", False)
    members = {
        "LoadedAgent": ["__init__", "name", "definition", "analyse"],
        "AgentDefinitionParser": ["can_parse", "parse"],
        "YAMLAgentParser": ["can_parse", "parse"],
        "MarkdownAgentParser": ["can_parse", "parse"],
    }
    for cls, expected in members.items():
        assert [k for k in vars(getattr(crewmint, cls)) if k in expected] == expected
    assert "__init__" not in vars(crewmint.YAMLAgentParser) and "__init__" not in vars(crewmint.MarkdownAgentParser)
    for prop in ("name", "definition"):
        value = vars(crewmint.LoadedAgent)[prop]
        assert type(value) is property and value.fset is None and value.fdel is None


# --- signatures, annotations and help texts ---------------------------------------


@pytest.mark.parametrize("qualname", list(SIGNATURES))
def test_signature_and_stored_annotations(qualname):
    params, returns = SIGNATURES[qualname]
    function = lookup(qualname)
    assert function.__name__ == qualname.rpartition(".")[2] and function.__qualname__ == qualname
    assert function.__module__ == "quorle.review.crewmint"
    signature = inspect.signature(function)
    assert [(p.name, p.kind, p.annotation, p.default) for p in signature.parameters.values()] == [
        (name, inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation, default) for name, annotation, default in params
    ]
    assert signature.return_annotation == returns
    expected = {name: annotation for name, annotation, _d in params if annotation is not _}
    expected["return"] = returns
    assert list(function.__annotations__.items()) == list(expected.items())


def test_help_texts():
    for name, text in QUOTED_DOCS.items():
        assert lookup(name).__doc__ == text, name
    for name in FREE_DOCS:
        doc = lookup(name).__doc__
        assert isinstance(doc, str) and doc.strip()
    for name in NO_DOCS:
        assert lookup(name).__doc__ is None, name
    for name in ("name", "definition"):
        assert vars(crewmint.LoadedAgent)[name].__doc__ is None
    doc = crewmint.__doc__
    for word in ("YAML", "Markdown", "AgentDefinitionParser", "AgentRunner", "AgentProtocol"):
        assert word in doc


# --- calls by keyword, in any order --------------------------------------------------


def test_every_function_takes_its_parameters_by_keyword_in_any_order(tmp_path, scripted_client, capsys):
    (tmp_path / "a.yaml").write_text("name: a\n")
    path = tmp_path / "a.yaml"
    record = crewmint.AgentDefinition(version="2", enabled=True, system_prompt="p", role="r", display_name="A",
                                      name="a")
    assert (record.name, record.focus_areas, record.version) == ("a", [], "2")
    assert crewmint._normalise_category(agent_name="oddo", raw=" Security ") == "security"
    assert crewmint._dict_to_definition(source="s", data={"name": "a"}).name == "a"
    assert crewmint._dict_to_definition(data={"name": "b"}).display_name == "B"
    with pytest.raises(ValueError, match=r"missing required 'name' field in $"):
        crewmint._dict_to_definition(data={})
    assert crewmint._build_diff_text(changes=[]) == ""
    assert crewmint._build_shared_context(shared=models.SharedAnalysisResult(["py"])).startswith(
        "Context from shared analysis:\nLanguages: py"
    )
    for cls in (crewmint.YAMLAgentParser, crewmint.MarkdownAgentParser):
        assert cls.can_parse(path=path, self=cls()) is (cls is crewmint.YAMLAgentParser)
    assert crewmint.YAMLAgentParser().parse(path=path).name == "a"
    assert crewmint.load_agent_definition(path=str(path)).name == "a"
    assert crewmint._is_safe_path(base_dir=tmp_path, file_path=path) is True
    assert [d.name for d in crewmint.load_custom_agents(parsers=None, custom_agents_dir=str(tmp_path))] == ["a"]
    assert [a.name for a in crewmint.load_agents_from_dir(parsers=None, client=None, directory=tmp_path)] == ["a"]
    agents = crewmint.load_all_agents(builtin_agents_dir=str(tmp_path), client=None, config=models.AIConfig())
    assert [a.name for a in agents] == ["a"]
    client = scripted_client(default="[]")
    agent = crewmint.LoadedAgent(client=client, definition=record)
    assert agent.analyse(shared=None, changes=[]) == [] and len(client.calls) == 1
    assert crewmint.LoadedAgent.analyse(changes=[], self=agent) == []
    capsys.readouterr()


def test_argument_errors_come_before_any_module_code():
    with pytest.raises(TypeError, match=r"^load_all_agents\(\) missing 1 required positional argument: 'client'$"):
        crewmint.load_all_agents(config=None)
    with pytest.raises(TypeError, match=r"^load_custom_agents\(\) got an unexpected keyword argument 'dir'$"):
        crewmint.load_custom_agents(dir="x")
    with pytest.raises(TypeError, match=r"takes from 1 to 2 positional arguments but 3 were given"):
        crewmint.load_custom_agents("a", None, None)


def test_load_all_agents_defaults_to_the_builtin_folder():
    assert [a.name for a in crewmint.load_all_agents(config=models.AIConfig(), client=None)] == [
        "oddo", "pimsa", "runo", "selka",
    ]


# --- protocol and read-only properties ---------------------------------------------------


def test_protocol_is_structural_only():
    with pytest.raises(TypeError):
        isinstance(crewmint.YAMLAgentParser(), crewmint.AgentDefinitionParser)
    with pytest.raises(TypeError):
        issubclass(crewmint.YAMLAgentParser, crewmint.AgentDefinitionParser)

    class Bare(crewmint.AgentDefinitionParser):
        pass

    assert Bare().can_parse(Path("a.yaml")) is None and Bare().parse(Path("a.yaml")) is None


def test_loaded_agent_properties_are_read_only():
    record = crewmint.AgentDefinition("a", "A", "", "")
    agent = crewmint.LoadedAgent(record, None)
    assert agent.definition is record and agent.name == "a"
    record.name = "renamed"
    assert agent.name == "renamed"
    for attribute in ("name", "definition"):
        with pytest.raises(AttributeError):
            setattr(agent, attribute, "x")


# --- import failures, with a copy of the built module --------------------------------------


def run_import(folder: Path, statement: str) -> dict:
    """Imports in a fresh interpreter whose path holds only `folder` besides the standard library."""
    script = f"""
import json, sys
sys.path.insert(0, {str(folder)!r})
before = set(sys.modules)
result = {{}}
try:
    {statement}
    result["ok"] = True
except BaseException as error:
    result.update(type=type(error).__name__, message=str(error), name=getattr(error, "name", None))
result["new"] = sorted(set(sys.modules) - before)
print(json.dumps(result))
"""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    return json.loads(out.stdout.splitlines()[-1])


@pytest.fixture
def module_copy(tmp_path):
    """A package folder `stubpkg` holding a copy of the built module, plus the folder itself."""
    built = Path(crewmint.__file__)
    package = tmp_path / "stubpkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(built, package / built.name)
    shutil.copy(built, tmp_path / built.name)
    return tmp_path


def test_top_level_import_fails_at_the_first_relative_import(module_copy):
    result = run_import(module_copy, "import crewmint")
    assert (result["type"], result["message"]) == (
        "ImportError", "attempted relative import with no known parent package",
    )
    # PyYAML is the last host import, so every host module was in by then.
    assert "yaml" in result["new"] and "crewmint" not in result["new"]


STUB_AI_CLIENT = "_CACHE_CONTROL_1H = {'stub': True}\n"
STUB_MODELS = "class FileChange: pass\nclass AIReview: pass\n"


@pytest.mark.parametrize(
    ("ai_client_text", "models_text", "error", "message"),
    [
        ("OTHER = 1\n", STUB_MODELS, "ImportError",
         "cannot import name '_CACHE_CONTROL_1H' from 'stubpkg.ai_client' ({ai_client})"),
        (STUB_AI_CLIENT, "class AIReview: pass\n", "ImportError",
         "cannot import name 'FileChange' from 'stubpkg.models' ({models})"),
        (STUB_AI_CLIENT, "class FileChange: pass\n", "ImportError",
         "cannot import name 'AIReview' from 'stubpkg.models' ({models})"),
        (STUB_AI_CLIENT, None, "ModuleNotFoundError", "No module named 'stubpkg.models'"),
        (None, STUB_MODELS, "ModuleNotFoundError", "No module named 'stubpkg.ai_client'"),
    ],
)
def test_sibling_modules_must_supply_their_names(module_copy, ai_client_text, models_text, error, message):
    package = module_copy / "stubpkg"
    for name, text in (("ai_client", ai_client_text), ("models", models_text)):
        if text is not None:
            (package / f"{name}.py").write_text(text)
    result = run_import(module_copy, "import stubpkg.crewmint")
    expected = message.format(ai_client=package / "ai_client.py", models=package / "models.py")
    assert (result["type"], result["message"]) == (error, expected)
    assert "stubpkg.crewmint" not in result["new"]


def test_import_under_another_package_takes_that_package_and_its_siblings(module_copy):
    package = module_copy / "stubpkg"
    (package / "ai_client.py").write_text(STUB_AI_CLIENT)
    (package / "models.py").write_text(STUB_MODELS)
    statement = (
        "import stubpkg.crewmint as m, stubpkg.models as s; "
        "result.update(package=m.__package__, logger=m.logger.name, stubbed=m.FileChange is s.FileChange, "
        "cache=m._CACHE_CONTROL_1H, hashlib='hashlib' in sys.modules)"
    )
    result = run_import(module_copy, statement)
    assert result.get("ok") is True, result
    assert result["package"] == "stubpkg" and result["logger"] == "stubpkg.crewmint"
    assert result["stubbed"] is True and result["cache"] == {"stub": True}
    assert result["hashlib"] is False
