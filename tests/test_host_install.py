"""Installing the two modules and the built-in agents into another host package.

A fresh host package ``acme`` with its own minimal ``review`` subpackage (only
what the modules import from it) receives the install, and a host program
imports and calls the modules from there with the host's own interpreter.

The install is the README's command, read from the README, with this test's
host folder and interpreter in place of the README's example paths. The host's
interpreter is a new virtual environment of the base CPython 3.12 that holds
PyYAML at the lowest version the package declares, and no pybind11. The build
takes a minute or two.

The sanitizer run (BUILD_DIR set, or QUORLE_BUILD_DIR) installs its own build
folder's modules into the host through the install component instead, and runs
the host program with its own interpreter.
"""

from __future__ import annotations

import json
import os
import re
import shlex
import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]

# The tests share one host interpreter and build folder (module fixtures): in a
# parallel run (pytest-xdist) they go to one worker, which builds once.
pytestmark = pytest.mark.xdist_group("host-install")
BUILT_IN_AGENTS = sorted(p.name for p in (REPO / "host" / "quorle" / "agents").iterdir())

# The example folder and interpreter of the README's command, which this test's
# own stand in for.
README_PACKAGE = "/srv/app/acme"
README_PYTHON = "/srv/app/venv/bin/python"

# Everything the modules take from the host package, and nothing more: the host's
# configuration, shared analysis and client types appear only in annotations.
HOST_PACKAGE_FILES = {
    "__init__.py": '"""The acme review service."""\n',
}
HOST_MODULE_FILES = {
    "models.py": """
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
    "ai_client.py": """
        _CACHE_CONTROL_1H = {"type": "ephemeral", "ttl": "3600s"}
        """,
    "agent_names.py": """
        TAVI = "acme-merger"
        """,
}

# The host program: loads the built-in agents from their default folder, runs
# two of them, consolidates with a client and analyses one reply thread.
HOST_PROGRAM = """
    import json
    from types import SimpleNamespace

    from {package} import crewmint, models, plyfold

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


# Where the modules go in the host package, and the import name of that folder.
LAYOUTS = {
    "review": ("review", "acme.review"),  # the default subpackage
    "package": (".", "acme"),  # the host package folder itself
}


def _run(cmd: list, **kwargs) -> subprocess.CompletedProcess:
    done = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{' '.join(map(str, cmd))} failed:\n{done.stdout}\n{done.stderr}"
    return done


def _tool_env(**extra: str) -> dict[str, str]:
    # The sanitizer run preloads its runtime; compilers and CMake run without it.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN_", "LSAN_", "UBSAN_"))}
    return {**env, **extra}


def _reusable_build() -> Path | None:
    for variable in ("QUORLE_BUILD_DIR", "BUILD_DIR"):
        if folder := os.environ.get(variable):
            path = REPO / folder
            if (path / "CMakeCache.txt").is_file():
                return path
    return None


def readme_host_command(package: Path, python: Path) -> list[str]:
    """The README's install command, with this host's folder and interpreter in place of its examples."""
    lines = [line.strip() for line in (REPO / "README.md").read_text(encoding="utf-8").splitlines()
             if line.strip().startswith("bash scripts/install-into-host.sh ")]
    assert len(lines) == 1, lines
    words = shlex.split(lines[0])
    assert words[2:] == [README_PACKAGE, README_PYTHON], "the README's example paths changed: update this test"
    return [*words[:2], str(package), str(python)]


def _lowest_pyyaml() -> str:
    dependencies = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["dependencies"]
    (spec,) = [d for d in dependencies if d.lower().startswith("pyyaml")]
    match = re.fullmatch(r"(?i)pyyaml\s*>=\s*([0-9.]+)(,.*)?", spec)
    assert match, f"expected a lower bound for PyYAML, found {spec!r}"
    return match.group(1)


@pytest.fixture(scope="module")
def host_python(tmp_path_factory) -> Path:
    """The host's own interpreter: CPython 3.12 with PyYAML at its lowest declared version, no pybind11."""
    if _reusable_build() is not None:
        return Path(sys.executable)
    folder = tmp_path_factory.mktemp("host-venv")
    base = getattr(sys, "_base_executable", sys.executable)
    env = _tool_env()
    _run([base, "-m", "venv", folder], env=env)
    python = folder / "bin" / "python"
    _run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", f"PyYAML=={_lowest_pyyaml()}"], env=env)
    assert subprocess.run([python, "-c", "import pybind11"], capture_output=True, env=env).returncode != 0
    return python


@pytest.fixture(scope="module")
def host_build(tmp_path_factory) -> Path:
    """One build folder for both layouts: the second install only copies."""
    return tmp_path_factory.mktemp("host-build")


@pytest.fixture(scope="module", params=sorted(LAYOUTS))
def host_site(request, tmp_path_factory, host_python, host_build) -> tuple[Path, str]:
    """The folder on the host's import path holding the package acme with the install, and the import name."""
    subpackage, import_name = LAYOUTS[request.param]
    site = tmp_path_factory.mktemp("site")
    package = site / "acme"
    files = dict(HOST_PACKAGE_FILES)
    if subpackage != ".":
        files[f"{subpackage}/__init__.py"] = ""
    files.update({f"{subpackage}/{name}": text for name, text in HOST_MODULE_FILES.items()})
    for name, text in files.items():
        path = package / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text).lstrip())

    if (build := _reusable_build()) is not None:
        if subpackage != "review":
            pytest.skip("a reused build folder installs the subpackage it was configured with")
        cmake = REPO / ".venv" / "bin" / "cmake"
        _run([cmake, "--install", build, "--component", "quorle_host", "--prefix", package], env=_tool_env())
        return site, import_name

    command = readme_host_command(package, host_python)
    if subpackage != "review":
        command.append(subpackage)
    done = _run(command, cwd=REPO, env=_tool_env(QUORLE_HOST_BUILD_DIR=str(host_build)))
    assert f"the host imports them as {import_name}.crewmint and {import_name}.plyfold" in done.stdout
    return site, import_name


def _listing(folder: Path) -> list[str]:
    # Extension modules by their plain names: the ABI tag depends on the platform.
    return sorted(re.sub(r"\.cpython-.*\.so$", ".so", p.name) for p in folder.iterdir())


def test_install_places_modules_and_stubs_beside_host_modules_and_agents_beside_them(host_site):
    site, import_name = host_site
    package = site / "acme"
    modules = site.joinpath(*import_name.split("."))
    assert _listing(modules) == sorted([
        "__init__.py", "agent_names.py", "ai_client.py", "models.py",
        "crewmint.so", "crewmint.pyi", "plyfold.so", "plyfold.pyi", "py.typed",
    ])
    assert _listing(modules.parent / "agents") == BUILT_IN_AGENTS
    for name in ("crewmint.pyi", "plyfold.pyi", "py.typed"):
        assert (modules / name).read_bytes() == (REPO / "host" / "quorle" / "review" / name).read_bytes()
    # Nothing else is touched: the host's own files are as they were.
    expected_top = ["acme", "agents"] if modules == package else ["acme"]
    assert _listing(site) == expected_top
    if modules != package:
        assert _listing(package) == ["__init__.py", "agents", "review"]
    for name, text in HOST_MODULE_FILES.items():
        assert (modules / name).read_text() == textwrap.dedent(text).lstrip()


def test_host_imports_and_calls_the_installed_modules(host_site, host_python):
    site, import_name = host_site
    env = dict(os.environ, PYTHONPATH=str(site))
    program = textwrap.dedent(HOST_PROGRAM).replace("{package}", import_name)
    done = _run([host_python, "-c", program], cwd=site, env=env)
    out = json.loads(done.stdout.splitlines()[-1])

    assert out["modules"] == [f"{import_name}.crewmint", f"{import_name}.plyfold"]
    assert all(Path(f).parent == site.joinpath(*import_name.split(".")) for f in out["files"])
    # The default built-in folder is found beside the modules' folder.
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


@pytest.mark.parametrize("problem", ["not 3.12", "no PyYAML", "no package folder", "no subpackage"])
def test_install_refuses_with_the_reason(problem, tmp_path, tmp_path_factory, request):
    package, python, extra = tmp_path / "acme", sys.executable, []
    (package / "review").mkdir(parents=True)
    if problem == "not 3.12":
        python = request.getfixturevalue("other_python")
        reason = "not CPython 3.12"
    elif problem == "no PyYAML":
        # CPython 3.12 with its headers, and nothing installed.
        venv = tmp_path_factory.mktemp("bare-venv")
        _run([getattr(sys, "_base_executable", sys.executable), "-m", "venv", "--without-pip", venv], env=_tool_env())
        python = venv / "bin" / "python"
        reason = (f"{python} cannot import yaml, and the modules need PyYAML {_lowest_pyyaml()} or later: "
                  f"install it with: {python} -m pip install 'PyYAML>={_lowest_pyyaml()}'")
    elif problem == "no package folder":
        package = tmp_path / "missing"
        reason = "is not a folder"
    else:
        extra = ["services"]
        reason = "has no subpackage folder services"
    done = subprocess.run(["bash", "scripts/install-into-host.sh", package, python, *extra],
                          cwd=REPO, capture_output=True, text=True, env=_tool_env())
    assert done.returncode == 1
    assert reason in done.stderr
    # Refused before anything was built or installed.
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == ["acme", "acme/review"]
