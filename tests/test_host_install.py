"""Installing the two modules and the built-in agents into another host package.

A fresh host package ``acme`` with its own minimal ``review`` subpackage (only
what the modules import from it) receives the install, and a host program
imports and calls the modules from there in a clean interpreter.

The install reuses the build folder named by QUORLE_BUILD_DIR or BUILD_DIR (the
sanitizer run sets the latter) through the install component; without one it
configures, builds and installs a fresh build folder with
QUORLE_HOST_PACKAGE_DIR, which takes a few minutes.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
BUILT_IN_AGENTS = sorted(p.name for p in (REPO / "host" / "quorle" / "agents").iterdir())

# Everything the modules take from the host package, and nothing more: the host's
# configuration, shared analysis and client types appear only in annotations.
HOST_FILES = {
    "__init__.py": '"""The acme review service."""\n',
    "review/__init__.py": "",
    "review/models.py": """
        from dataclasses import dataclass, field


        @dataclass
        class FileChange:
            file_path: str
            diff: str


        @dataclass
        class AIReview:
            file_path: str
            line_number: int
            severity: str
            issue: str
            suggestion: str
            confidence: float
            agent_name: str
            category: str = "general"
            synthesised_from: list = field(default_factory=list)
        """,
    "review/ai_client.py": """
        _CACHE_CONTROL_1H = {"type": "ephemeral", "ttl": "3600s"}
        """,
    "review/agent_names.py": """
        TAVI = "acme-merger"
        """,
}

# The host program: loads the built-in agents from their default folder, runs
# two of them, consolidates with a client and analyses one reply thread.
HOST_PROGRAM = """
    import json
    from types import SimpleNamespace

    from acme.review import crewmint, models, plyfold

    FINDING = '{{"file_path": "shop.py", "line_number": 7, "severity": "{sev}", "issue": "{issue}", "confidence": {conf}}}'
    REPLIES = {
        "oddo": "[" + FINDING.format(sev="medium", issue="Loop belongs in the repository", conf=0.7) + "]",
        "runo": "[" + FINDING.format(sev="high", issue="One query per order", conf=0.9) + "]",
        "synthesis": '[{"file": "shop.py", "line": 7, "issue": "Batch the item queries"}]',
        "threads": '[{"fingerprint": "f1", "decision": "acknowledged_fixed", "reply_draft": "Confirmed."}]',
    }


    class Reply:
        def __init__(self, text):
            self.text = text


    class Client:
        def __init__(self):
            self.calls = []

        def complete(self, messages, **keywords):
            name = keywords["agent_name"]
            self.calls.append(name)
            if name != "acme-merger":
                return Reply(REPLIES[name])
            content = messages[0]["content"]
            return Reply(REPLIES["synthesis" if content.startswith("[[") else "threads"])


    client = Client()
    agents = crewmint.load_all_agents(SimpleNamespace(custom_agents_dir=None), client)
    change = [models.FileChange("shop.py", "@@ -1,0 +7 @@\\n+for order in orders: load(order)")]
    findings = [f for a in agents if a.name in ("oddo", "runo") for f in a.analyse(change)]
    result = plyfold.consolidate(findings, ai_client=client)
    decisions = plyfold.TaviConsolidator(client).analyse_reply_threads([{"fingerprint": "f1"}])
    print(json.dumps({
        "modules": [crewmint.__name__, plyfold.__name__],
        "files": [crewmint.__file__, plyfold.__file__],
        "agents": [a.name for a in agents],
        "findings": [[f.agent_name, f.severity, f.issue, f.confidence, f.synthesised_from] for f in result.findings],
        "events": result.synthesis_events,
        "decisions": decisions,
        "calls": client.calls,
    }))
"""


def _tool(name: str) -> str | None:
    local = REPO / ".venv" / "bin" / name
    return str(local) if local.exists() else shutil.which(name)


def _run(cmd: list[str], **kwargs) -> subprocess.CompletedProcess:
    done = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{' '.join(cmd)} failed:\n{done.stdout}\n{done.stderr}"
    return done


def _tool_env() -> dict[str, str]:
    # The sanitizer run preloads its runtime; compilers and CMake run without it.
    return {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN_", "LSAN_", "UBSAN_"))}


def _reusable_build() -> Path | None:
    for variable in ("QUORLE_BUILD_DIR", "BUILD_DIR"):
        if folder := os.environ.get(variable):
            path = REPO / folder
            if (path / "CMakeCache.txt").is_file():
                return path
    return None


def _install(cmake: str, package: Path, scratch: Path) -> None:
    env = _tool_env()
    build = _reusable_build()
    if build is not None:
        _run([cmake, "--install", str(build), "--component", "quorle_host", "--prefix", str(package)], env=env)
        return
    build = scratch / "build"
    python = sys.executable
    pybind11_dir = _run([python, "-m", "pybind11", "--cmakedir"]).stdout.strip()
    configure = [cmake, "-S", str(REPO), "-B", str(build), f"-DPython_EXECUTABLE={python}",
                 f"-Dpybind11_DIR={pybind11_dir}", f"-DQUORLE_HOST_PACKAGE_DIR={package}"]
    if ninja := _tool("ninja"):
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    _run(configure, env=env)
    _run([cmake, "--build", str(build), "--parallel"], env=env)
    _run([cmake, "--install", str(build)], env=env)


@pytest.fixture(scope="module")
def host_site(tmp_path_factory) -> Path:
    """The folder on the host's import path, holding the package acme with the install."""
    cmake = _tool("cmake")
    if cmake is None:
        pytest.skip("cmake is not available (neither in .venv nor on PATH): scripts/setup.sh installs it")
    site = tmp_path_factory.mktemp("site")
    for name, text in HOST_FILES.items():
        path = site / "acme" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text).lstrip())
    _install(cmake, site / "acme", tmp_path_factory.mktemp("build"))
    return site


def test_install_places_modules_beside_host_modules_and_agents_beside_the_subpackage(host_site):
    acme = host_site / "acme"
    review_files = sorted(p.name.split(".")[0] for p in (acme / "review").iterdir() if p.is_file())
    assert review_files == ["__init__", "agent_names", "ai_client", "crewmint", "models", "plyfold"]
    assert sorted(p.name for p in (acme / "agents").iterdir()) == BUILT_IN_AGENTS
    assert sorted(p.name for p in acme.iterdir()) == ["__init__.py", "agents", "review"]
    assert sorted(p.name for p in host_site.iterdir()) == ["acme"]
    for name, text in HOST_FILES.items():
        assert (acme / name).read_text() == textwrap.dedent(text).lstrip()


def test_host_imports_and_calls_the_installed_modules(host_site):
    env = dict(os.environ, PYTHONPATH=str(host_site))
    done = _run([sys.executable, "-c", textwrap.dedent(HOST_PROGRAM)], cwd=host_site, env=env)
    out = json.loads(done.stdout.splitlines()[-1])

    assert out["modules"] == ["acme.review.crewmint", "acme.review.plyfold"]
    assert all(Path(f).parent == host_site / "acme" / "review" for f in out["files"])
    # The default built-in folder is found beside the subpackage.
    assert sorted(out["agents"]) == sorted(Path(name).stem for name in BUILT_IN_AGENTS)
    assert out["findings"] == [
        ["acme-merger", "high", "Batch the item queries", 0.9, [["oddo", "architecture"], ["runo", "performance"]]]
    ]
    assert out["events"] == [
        {"from_agents": ["oddo", "runo"], "file": "shop.py", "line": 7,
         "severity_in": ["medium", "high"], "severity_out": "high"}
    ]
    assert out["decisions"] == [{"fingerprint": "f1", "decision": "acknowledged_fixed", "reply_draft": "Confirmed."}]
    assert out["calls"] == ["oddo", "runo", "acme-merger", "acme-merger"]
