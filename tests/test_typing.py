"""The type stubs beside the modules (host/quorle/review/*.pyi) against the built modules.

mypy's stubtest compares the names, signatures, defaults and classes of the
stubs with the modules the tests import; the annotation test compares every
annotation the modules store with the stubs' own; a strict mypy run over the
README's host program, and over a host that misuses the results, shows that a
host's type checker sees real types, not Any.
"""

from __future__ import annotations

import ast
import dataclasses
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quorle
from quorle.review import crewmint, plyfold

REPO = Path(__file__).resolve().parents[1]
STUBS = REPO / "host" / "quorle" / "review"
MODULES = {"crewmint": crewmint, "plyfold": plyfold}

# Where a stub's annotation differs from the text the module stores, and why.
# The host types that the modules name only in annotation texts are protocols
# of what the modules use of them; bare dict gets its key and value types.
STUB_SPELLING = {
    "'AIClient'": "_AIClient",
    "'AIConfig'": "_AIConfig",
    "'SharedAnalysisResult'": "_SharedAnalysisResult",
    "'SharedAnalysisResult | None'": "_SharedAnalysisResult | None",
    "dict": "dict[Any, Any]",
    "list[dict]": "list[dict[str, Any]]",
    "tuple[list[AIReview], list[dict]]": "tuple[list[AIReview], list[dict[str, Any]]]",
    # plyfold annotates its model client as Any
    "Any": "_AIClient",
    "Any | None": "_AIClient | None",
}
# Annotations the stubs widen to what the modules accept.
STUB_WIDENED = {
    # none or the empty text: no custom agents folder
    "crewmint.load_custom_agents(custom_agents_dir)": "str | None",
}


def _env() -> dict[str, str]:
    # The stubs from the source tree; the modules that these tests import.
    return dict(os.environ, MYPYPATH=str(REPO / "host"), PYTHONPATH=str(Path(quorle.__file__).parents[1]))


def _mypy(*args: str, cwd: Path) -> subprocess.CompletedProcess:
    # A static check: it imports no module, so it runs without the sanitizer run's preloads.
    env = {k: v for k, v in _env().items() if not k.startswith(("LD_PRELOAD", "ASAN_", "LSAN_", "UBSAN_"))}
    return subprocess.run([sys.executable, "-m", "mypy", *args], capture_output=True, text=True, env=env, cwd=cwd)


@pytest.mark.skipif(os.environ.get("QUORLE_LEAK_CHECK") == "1",
                    reason="the interface is checked in the plain run; mypy under the sanitizer takes a minute")
def test_stubtest_finds_the_stubs_consistent_with_the_built_modules(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--concise", "quorle.review.crewmint", "quorle.review.plyfold"],
        capture_output=True, text=True, env=_env(), cwd=tmp_path,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def _stub_annotations(module: str) -> dict[str, str]:
    found: dict[str, str] = {}

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, ast.FunctionDef):
                arguments = node.args
                for arg in [*arguments.posonlyargs, *arguments.args, *arguments.kwonlyargs]:
                    if arg.annotation is not None:
                        found[f"{prefix}{node.name}({arg.arg})"] = ast.unparse(arg.annotation)
                if node.returns is not None:
                    found[f"{prefix}{node.name}->"] = ast.unparse(node.returns)
            elif isinstance(node, ast.ClassDef):
                visit(node.body, f"{prefix}{node.name}.")
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                found[f"{prefix}{node.target.id}"] = ast.unparse(node.annotation)

    visit(ast.parse((STUBS / f"{module}.pyi").read_text()).body, f"{module}.")
    return found


def _runtime_annotations(name: str) -> dict[str, str]:
    module = MODULES[name]
    found = {f"{name}.{key}": text for key, text in module.__annotations__.items()}

    def function(qualname: str, fn: object) -> None:
        for key, text in getattr(fn, "__annotations__", {}).items():
            found[f"{qualname}->" if key == "return" else f"{qualname}({key})"] = text

    for attr, obj in vars(module).items():
        if getattr(obj, "__module__", None) != module.__name__:
            continue
        if not isinstance(obj, type):
            function(f"{name}.{attr}", obj)
            continue
        if dataclasses.is_dataclass(obj):
            found.update({f"{name}.{attr}.{key}": text for key, text in obj.__annotations__.items()})
        for member_name, member in vars(obj).items():
            if isinstance(member, property):
                function(f"{name}.{attr}.{member_name}", member.fget)
            elif callable(member) and (not member_name.startswith("__") or member_name == "__init__"):
                if member_name == "__init__" and dataclasses.is_dataclass(obj):
                    continue  # generated from the fields, compared above
                function(f"{name}.{attr}.{member_name}", member)
    return found


COLLECTED = {
    "crewmint": ["crewmint.LoadedAgent.analyse(shared)", "crewmint.LoadedAgent.name->",
                 "crewmint.AgentDefinition.version", "crewmint._DEFAULT_PARSERS"],
    "plyfold": ["plyfold.TaviConsolidator.analyse_reply_threads(threads)", "plyfold.ConsolidationResult.deduplication_ratio->",
                "plyfold.ConsolidationResult.synthesis_events", "plyfold._DEFAULT_STRATEGIES"],
}


@pytest.mark.parametrize("module", sorted(MODULES))
def test_stub_annotations_are_the_modules_own(module):
    runtime = _runtime_annotations(module)
    stubs = _stub_annotations(module)
    # Every kind of annotation is collected: a method's, a property's, a field's, the module's.
    assert set(COLLECTED[module]) <= runtime.keys()
    expected = {key: STUB_WIDENED.get(key, STUB_SPELLING.get(text, text)) for key, text in runtime.items()}
    assert {key: stubs.get(key) for key in runtime} == expected


HOST_MISUSE = """
    from dataclasses import dataclass
    from typing import Any

    from quorle.review import crewmint, models, plyfold


    class NotAClient:
        def ask(self, prompt: str) -> str:
            return prompt


    @dataclass
    class Reply:
        text: str


    class Client:
        def complete(self, messages: list[dict[str, str]], **keywords: Any) -> Reply:
            return Reply("[]")


    agents = crewmint.load_all_agents(models.AIConfig(), NotAClient())
    finding = agents[0].analyse([models.FileChange("a.py", "")])[0]
    finding.no_such_field
    result = plyfold.consolidate([finding], min_confidence="high")
    result.findings[0].line_number + "1"
    plyfold.consolidate([finding], ai_client=5)
    plyfold.TaviConsolidator(Client()).analyse_reply_threads(["not a record"])
"""


# The host's own client, whose replies may be None, where the README passes a client.
HOST_OWN_CLIENT = """
    from quorle.review import crewmint, models, plyfold
    from quorle.review.ai_client import AIClient, ScriptedClient


    def review(client: AIClient, threads: list[dict[str, object]]) -> None:
        agents = crewmint.load_all_agents(models.AIConfig(), client)
        findings = [f for agent in agents for f in agent.analyse([models.FileChange("a.py", "")])]
        plyfold.consolidate(findings, min_confidence=0.6, ai_client=client)
        plyfold.TaviConsolidator(client).analyse_reply_threads(threads)


    review(ScriptedClient(), [])
    scripted = ScriptedClient([None])
    agents = crewmint.load_all_agents(models.AIConfig(), scripted)
    plyfold.consolidate([], ai_client=scripted)
    plyfold.TaviConsolidator(scripted).analyse_reply_threads([])
"""


def test_strict_mypy_passes_the_readme_host_program_and_catches_misuse(tmp_path):
    program = REPO / "examples" / "calling_the_modules.py"
    done = _mypy("--strict", "--cache-dir", str(tmp_path / "cache"), str(program), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr

    own = tmp_path / "own_client.py"
    own.write_text(textwrap.dedent(HOST_OWN_CLIENT))
    done = _mypy("--strict", "--cache-dir", str(tmp_path / "cache"), str(own), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr

    misuse = tmp_path / "misuse.py"
    misuse.write_text(textwrap.dedent(HOST_MISUSE))
    done = _mypy("--strict", "--cache-dir", str(tmp_path / "cache"), str(misuse), cwd=tmp_path)
    errors = [line.split(": error: ", 1)[1] for line in done.stdout.splitlines() if ": error: " in line]
    assert errors == [
        'Argument 2 to "load_all_agents" has incompatible type "NotAClient"; expected "_AIClient"  [arg-type]',
        '"AIReview" has no attribute "no_such_field"  [attr-defined]',
        'Argument "min_confidence" to "consolidate" has incompatible type "str"; expected "float"  [arg-type]',
        'Unsupported operand types for + ("int" and "str")  [operator]',
        'Argument "ai_client" to "consolidate" has incompatible type "int"; expected "_AIClient | None"  [arg-type]',
        'List item 0 has incompatible type "str"; expected "dict[str, Any]"  [list-item]',
    ]
