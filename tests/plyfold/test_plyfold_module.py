"""The plyfold module as the host sees it after the import: names, shapes, help texts, import failures."""

from __future__ import annotations

import __future__
import dataclasses
import importlib
import importlib.util
import inspect
import json
import logging
import re
import shutil
import sys
import typing
import uuid
from pathlib import Path

import pytest

from quorle.review import agent_names, ai_client, models, plyfold

NAMES = [
    "annotations",
    "json",
    "logging",
    "re",
    "dataclass",
    "field",
    "Any",
    "Protocol",
    "TAVI",
    "AIReview",
    "_log",
    "_REPLY_THREAD_SYSTEM_PROMPT",
    "_THREAD_BATCH_SIZE",
    "TaviConsolidator",
    "_parse_thread_decisions",
    "DeduplicationStrategy",
    "SameFileLineStrategy",
    "SimilarIssueStrategy",
    "_SEVERITY_ORDER",
    "_DEFAULT_STRATEGIES",
    "_detect_contradiction_groups",
    "_build_synthesis_prompt",
    "_parse_synthesis_response",
    "_synthesise_contradictions",
    "ConsolidationResult",
    "consolidate",
]

PAIR = {"a": "AIReview", "b": "AIReview", "return": "bool"}
HAS_DOC = object()

# dotted path: (parameters, annotations, help text: None, HAS_DOC or the exact text)
FUNCTIONS = {
    "TaviConsolidator.__init__": (["self", "ai_client"], {"ai_client": "Any", "return": "None"}, None),
    "TaviConsolidator.analyse_reply_threads": (
        ["self", "threads"],
        {"threads": "list[dict]", "return": "list[dict]"},
        HAS_DOC,
    ),
    "TaviConsolidator._analyse_batch": (["self", "batch"], {"batch": "list[dict]", "return": "list[dict]"}, None),
    "_parse_thread_decisions": (["raw"], {"raw": "str", "return": "list[dict]"}, HAS_DOC),
    "DeduplicationStrategy.are_duplicates": (["self", "a", "b"], PAIR, None),
    "SameFileLineStrategy.are_duplicates": (["self", "a", "b"], PAIR, None),
    "SimilarIssueStrategy.are_duplicates": (["self", "a", "b"], PAIR, None),
    "_detect_contradiction_groups": (
        ["findings"],
        {"findings": "list[AIReview]", "return": "list[list[AIReview]]"},
        HAS_DOC,
    ),
    "_build_synthesis_prompt": (
        ["groups"],
        {"groups": "list[list[AIReview]]", "return": "str"},
        "Build TOML-encoded batch prompt for LLM synthesis of contradiction groups.",
    ),
    "_parse_synthesis_response": (
        ["raw"],
        {"raw": "str", "return": "list[dict]"},
        "Parse LLM JSON response into list of synthesised findings.\n"
        "\n"
        "    Handles markdown code fences and trailing commas. Returns [] on parse failure.\n"
        "    ",
    ),
    "_synthesise_contradictions": (
        ["findings", "ai_client"],
        {"findings": "list[AIReview]", "ai_client": "Any", "return": "tuple[list[AIReview], list[dict]]"},
        HAS_DOC,
    ),
    "consolidate": (
        ["findings", "strategies", "min_confidence", "ai_client"],
        {
            "findings": "list[AIReview]",
            "strategies": "list[DeduplicationStrategy] | None",
            "min_confidence": "float",
            "ai_client": "Any | None",
            "return": "ConsolidationResult",
        },
        HAS_DOC,
    ),
    "ConsolidationResult.deduplication_ratio.fget": (["self"], {"return": "float"}, None),
}


def resolve(path):
    value = plyfold
    for part in path.split("."):
        value = inspect.getattr_static(value, part) if isinstance(value, type) else getattr(value, part)
    return value


def is_dunder(name):
    return name.startswith("__") and name.endswith("__")


def finding(agent="a", line=1, issue="SQL built from user input", confidence=0.9):
    return models.AIReview(
        file_path="app.py",
        line_number=line,
        severity="high",
        issue=issue,
        suggestion="Use parameters",
        confidence=confidence,
        agent_name=agent,
        category="security",
    )


# --- names and their order -------------------------------------------------------


def test_names_in_binding_order():
    keys = list(vars(plyfold))
    dunders = [k for k in keys if is_dunder(k)]
    assert keys[: len(dunders)] == dunders  # the module's own attributes come first
    assert keys[len(dunders) :] == NAMES


def test_imported_names_are_the_hosts_objects():
    assert plyfold.annotations is __future__.annotations
    assert plyfold.json is json and plyfold.logging is logging and plyfold.re is re
    assert plyfold.dataclass is dataclasses.dataclass and plyfold.field is dataclasses.field
    assert plyfold.Any is typing.Any and plyfold.Protocol is typing.Protocol
    assert plyfold.TAVI is agent_names.TAVI and plyfold.AIReview is models.AIReview


def test_module_attributes_and_logger():
    assert plyfold.__name__ == "quorle.review.plyfold" and plyfold.__package__ == "quorle.review"
    doc = plyfold.__doc__
    assert isinstance(doc, str) and "dedup" in doc.lower() and "Tavi" in doc and "pluggable" in doc
    assert plyfold.__annotations__ == {"_DEFAULT_STRATEGIES": "list[DeduplicationStrategy]"}
    log = plyfold._log
    assert log is logging.getLogger(plyfold.__name__)
    assert log.handlers == [] and log.level == logging.NOTSET


def test_constants():
    assert type(plyfold._REPLY_THREAD_SYSTEM_PROMPT) is str
    assert type(plyfold._THREAD_BATCH_SIZE) is int and plyfold._THREAD_BATCH_SIZE == 15
    assert type(plyfold._SEVERITY_ORDER) is dict
    assert plyfold._SEVERITY_ORDER == {"critical": 0, "high": 1, "medium": 2, "low": 3, "info": 4}
    defaults = plyfold._DEFAULT_STRATEGIES
    assert type(defaults) is list
    assert [type(s) for s in defaults] == [plyfold.SameFileLineStrategy, plyfold.SimilarIssueStrategy]


# --- functions and methods ------------------------------------------------------------


@pytest.mark.parametrize("path", list(FUNCTIONS))
def test_function_shape(path):
    params, annotations, doc = FUNCTIONS[path]
    function = resolve(path)
    name = path.split(".")[-2] if path.endswith(".fget") else path.split(".")[-1]
    qualname = path.removesuffix(".fget")
    assert function.__name__ == name and function.__qualname__ == qualname
    assert function.__module__ == plyfold.__name__
    assert function.__annotations__ == annotations
    if doc is HAS_DOC:
        assert isinstance(function.__doc__, str) and function.__doc__.strip()
    else:
        assert function.__doc__ == doc

    signature = inspect.signature(function)
    assert list(signature.parameters) == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())
    assert {n: p.annotation for n, p in signature.parameters.items() if n != "self"} == {
        n: t for n, t in annotations.items() if n != "return"
    }
    assert signature.return_annotation == annotations["return"]
    defaults = {n: p.default for n, p in signature.parameters.items() if p.default is not inspect.Parameter.empty}
    if path == "consolidate":
        assert defaults == {"strategies": None, "min_confidence": 0.0, "ai_client": None}
        assert type(defaults["min_confidence"]) is float
    else:
        assert defaults == {}


@pytest.mark.parametrize("path", [p for p in FUNCTIONS if not p.endswith(".fget")])
def test_argument_errors_before_any_code_runs(path):
    function = resolve(path)
    params = FUNCTIONS[path][0]
    with pytest.raises(TypeError, match=re.escape(f"{path}() got an unexpected keyword argument 'nope'")):
        function(*[None] * len(params), nope=1)
    with pytest.raises(TypeError, match=re.escape(f"{path}() takes")):
        function(*[None] * (len(params) + 1))
    with pytest.raises(TypeError, match=re.escape(f"{path}() missing 1 required positional argument: ")):
        function(*[None] * (len(params) - 1 if path != "consolidate" else 0))


def test_all_parameters_by_keyword_in_any_order(scripted_client):
    a, b = finding("a"), finding("b")
    client = scripted_client(default="[]")

    consolidator = plyfold.TaviConsolidator(ai_client=client)
    assert consolidator._client is client
    assert consolidator.analyse_reply_threads(threads=[{"fingerprint": "x"}]) == []
    assert plyfold.TaviConsolidator._analyse_batch(batch=[{"fingerprint": "x"}], self=consolidator) == []
    assert plyfold._parse_thread_decisions(raw="[]") == []

    for cls in (plyfold.SameFileLineStrategy, plyfold.SimilarIssueStrategy):
        assert cls.are_duplicates(b=b, a=a, self=cls()) is False
    assert plyfold.DeduplicationStrategy.are_duplicates(b=b, a=a, self=None) is None

    assert plyfold._detect_contradiction_groups(findings=[]) == []
    assert plyfold._build_synthesis_prompt(groups=[]) == "[[\n]"
    assert plyfold._parse_synthesis_response(raw="[]") == []
    single = [a]
    kept, events = plyfold._synthesise_contradictions(ai_client=client, findings=single)
    assert kept is single and events == []

    by_keyword = plyfold.consolidate(ai_client=None, min_confidence=0.0, strategies=None, findings=[a, b])
    alone = plyfold.consolidate([a, b])
    assert by_keyword == alone and by_keyword.original_count == 2 and by_keyword.duplicates_removed == 0


# --- classes -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, members",
    [
        ("TaviConsolidator", ["__init__", "analyse_reply_threads", "_analyse_batch"]),
        ("SameFileLineStrategy", ["are_duplicates"]),
        ("SimilarIssueStrategy", ["_LINE_PROXIMITY", "_OVERLAP_THRESHOLD", "_STOPWORDS", "are_duplicates"]),
    ],
)
def test_plain_classes(name, members):
    cls = getattr(plyfold, name)
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__module__ == plyfold.__name__ and cls.__qualname__ == name
    assert isinstance(cls.__doc__, str) and cls.__doc__.strip()
    assert [k for k in vars(cls) if not is_dunder(k) or k == "__init__"] == members


def test_similar_issue_strategy_class_attributes():
    cls = plyfold.SimilarIssueStrategy
    assert type(cls._LINE_PROXIMITY) is int and cls._LINE_PROXIMITY == 3
    assert type(cls._OVERLAP_THRESHOLD) is float and cls._OVERLAP_THRESHOLD == 0.6
    stopwords = {"a", "an", "at", "for", "in", "is", "of", "that", "the", "this", "to"}
    assert type(cls._STOPWORDS) is set and cls._STOPWORDS == stopwords
    assert cls()._STOPWORDS is cls()._STOPWORDS is vars(cls)["_STOPWORDS"]


def test_protocol_class():
    proto = plyfold.DeduplicationStrategy
    assert type(proto) is type(typing.Protocol) and typing.Protocol in proto.__bases__
    assert proto.__module__ == plyfold.__name__
    assert isinstance(proto.__doc__, str) and proto.__doc__.strip()
    assert "are_duplicates" in vars(proto)
    with pytest.raises(TypeError):
        isinstance(plyfold.SameFileLineStrategy(), proto)
    with pytest.raises(TypeError):
        issubclass(plyfold.SameFileLineStrategy, proto)
    assert proto not in plyfold.SimilarIssueStrategy.__mro__

    class Derived(proto):
        pass

    assert Derived().are_duplicates(finding(), finding()) is None


def test_record_class():
    cls = plyfold.ConsolidationResult
    assert dataclasses.is_dataclass(cls) and cls.__bases__ == (object,) and cls.__module__ == plyfold.__name__
    params = cls.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.unsafe_hash, params.frozen) == (
        True, True, True, False, False, False,
    )
    fields = dataclasses.fields(cls)
    assert [(f.name, f.type) for f in fields] == [
        ("findings", "list[AIReview]"),
        ("duplicates_removed", "int"),
        ("original_count", "int"),
        ("synthesis_events", "list[dict]"),
    ]
    assert fields[3].default_factory is list
    assert cls.__doc__.startswith("ConsolidationResult(findings: 'list[AIReview]', ")
    assert list(inspect.signature(cls).parameters) == [f.name for f in fields]

    ratio = vars(cls)["deduplication_ratio"]
    assert type(ratio) is property and ratio.fset is None and ratio.fdel is None and ratio.__doc__ is None
    assert list(vars(cls)).index("deduplication_ratio") > list(vars(cls)).index("__annotations__")


def test_record_behaviour():
    cls = plyfold.ConsolidationResult
    first = cls([], 1, 4)
    second = cls(findings=[], duplicates_removed=1, original_count=4, synthesis_events=[])
    assert first == second and first.synthesis_events is not cls([], 0, 0).synthesis_events
    assert first.deduplication_ratio == 0.25 and cls([], 0, 0).deduplication_ratio == 0.0
    assert repr(first) == "ConsolidationResult(findings=[], duplicates_removed=1, original_count=4, synthesis_events=[])"
    with pytest.raises(AttributeError):
        first.deduplication_ratio = 1.0
    with pytest.raises(TypeError):
        hash(first)
    first.original_count = 8
    assert first.deduplication_ratio == 0.125


# --- import failures -------------------------------------------------------------------------

BUILT = Path(plyfold.__file__)
STUB_AGENT_NAMES = "TAVI = 'stub-tavi'\n"
STUB_MODELS = "class AIReview:\n    pass\n"


@pytest.fixture
def host_package(tmp_path, monkeypatch):
    """Factory: a fresh host package folder with a copy of the built module and stub siblings."""
    made = []

    def make(agent_names=STUB_AGENT_NAMES, models=STUB_MODELS):
        name = f"standin_{uuid.uuid4().hex[:12]}"
        folder = tmp_path / name
        folder.mkdir()
        (folder / "__init__.py").write_text("")
        if agent_names is not None:
            (folder / "agent_names.py").write_text(agent_names)
        if models is not None:
            (folder / "models.py").write_text(models)
        shutil.copy(BUILT, folder / BUILT.name)
        made.append(name)
        return name, folder

    monkeypatch.syspath_prepend(str(tmp_path))
    yield make
    for key in list(sys.modules):
        if any(key == n or key.startswith(n + ".") for n in made):
            del sys.modules[key]


def test_import_under_another_package(host_package):
    name, _ = host_package()
    module = importlib.import_module(f"{name}.plyfold")
    assert module is not plyfold and module.__package__ == name
    assert [k for k in vars(module) if not is_dunder(k)] == NAMES
    assert module.TAVI == "stub-tavi" and module.AIReview is sys.modules[f"{name}.models"].AIReview
    assert module._log.name == f"{name}.plyfold"


@pytest.mark.parametrize(
    "agent_names_text, models_text, missing, source",
    [
        ("OTHER = 1\n", STUB_MODELS, "TAVI", "agent_names"),
        (STUB_AGENT_NAMES, "class Other:\n    pass\n", "AIReview", "models"),
    ],
)
def test_sibling_without_the_name(host_package, agent_names_text, models_text, missing, source):
    name, folder = host_package(agent_names_text, models_text)
    with pytest.raises(ImportError) as raised:
        importlib.import_module(f"{name}.plyfold")
    assert type(raised.value) is ImportError
    assert str(raised.value) == f"cannot import name '{missing}' from '{name}.{source}' ({folder / (source + '.py')})"
    assert raised.value.name == f"{name}.{source}"
    if source == "agent_names":
        assert f"{name}.models" not in sys.modules  # no later step ran


@pytest.mark.parametrize("absent", ["agent_names", "models"])
def test_sibling_module_missing(host_package, absent):
    texts = {"agent_names": STUB_AGENT_NAMES, "models": STUB_MODELS, absent: None}
    name, _ = host_package(texts["agent_names"], texts["models"])
    with pytest.raises(ModuleNotFoundError, match=re.escape(f"No module named '{name}.{absent}'")):
        importlib.import_module(f"{name}.plyfold")


def test_top_level_import_fails_at_the_first_relative_import(tmp_path):
    copy = tmp_path / BUILT.name
    shutil.copy(BUILT, copy)
    spec = importlib.util.spec_from_file_location("plyfold", copy)
    module = importlib.util.module_from_spec(spec)
    with pytest.raises(ImportError) as raised:
        spec.loader.exec_module(module)
    assert type(raised.value) is ImportError
    assert str(raised.value) == "attempted relative import with no known parent package"
    bound = [k for k in vars(module) if not is_dunder(k)]
    assert bound == NAMES[: NAMES.index("TAVI")]  # the host modules were imported first
    assert "plyfold" not in sys.modules
