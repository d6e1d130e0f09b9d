"""The package as a user installs it: the source distribution, then the README's
`pip install .` and `pip install -e .`, each run as written in a new virtual
environment, in a folder unpacked from that source distribution (so the
distribution must hold everything a build needs), with pip's default build
isolation fetching the build requirements and PyYAML resolved from the declared
range. Each install builds the modules from scratch: a minute or two.

The sanitizer run leaves these out: the installs are the same there, and its
own build is what it checks.
"""

from __future__ import annotations

import email.parser
import os
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]

pytestmark = pytest.mark.skipif(
    os.environ.get("QUORLE_LEAK_CHECK") == "1", reason="installs are checked in the plain run, not the sanitizer run"
)

# What the installed package must do from any folder: find its built-in agents
# beside the modules and run the README's host program.
CHECK = """
import sys
from pathlib import Path
import yaml
from quorle.review import crewmint, models
agents = crewmint.load_all_agents(models.AIConfig(), None)
review = Path(crewmint.__file__).parent
print(yaml.__version__)
print(" ".join(a.name for a in agents))
print(" ".join(sorted(p.name for p in review.iterdir() if p.suffix in (".pyi", ".typed"))))
print(Path(sys.prefix) in review.parents)
"""


def _env() -> dict[str, str]:
    return {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN_", "LSAN_", "UBSAN_"))}


def _run(cmd, **kwargs) -> subprocess.CompletedProcess:
    done = subprocess.run(cmd, capture_output=True, text=True, env=kwargs.pop("env", _env()), **kwargs)
    assert done.returncode == 0, f"{cmd} failed:\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}"
    return done


@pytest.fixture(scope="module")
def sdist(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("sdist")
    _run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", str(out), str(REPO)])
    (archive,) = out.glob("*.tar.gz")
    return archive


def _members(archive: Path) -> dict[str, tarfile.TarInfo]:
    with tarfile.open(archive) as tar:
        return {m.name.split("/", 1)[1]: m for m in tar.getmembers() if m.isfile()}


def test_sdist_holds_the_build_inputs_and_nothing_else(sdist):
    tracked = subprocess.run(
        ["git", "ls-files", "--", "CMakeLists.txt", "pyproject.toml", "README.md", "src", "host"],
        cwd=REPO, capture_output=True, text=True,
    )
    if tracked.returncode != 0:
        pytest.skip("not a git work tree")
    assert sorted(_members(sdist)) == sorted(["PKG-INFO", *tracked.stdout.split()])


def test_package_metadata_has_the_readme_and_the_yaml_range(sdist):
    with tarfile.open(sdist) as tar:
        member = next(m for m in tar.getmembers() if m.name.endswith("/PKG-INFO"))
        info = email.parser.Parser().parsestr(tar.extractfile(member).read().decode("utf-8"))
    assert info["Description-Content-Type"] == "text/markdown"
    assert info.get_payload().strip() == (REPO / "README.md").read_text(encoding="utf-8").strip()
    assert info.get_all("Requires-Dist") == ["PyYAML>=6.0.1"]


@pytest.mark.parametrize("command", ["pip install .", "pip install -e ."])
def test_readme_install_finds_the_built_in_agents(command, sdist, tmp_path):
    with tarfile.open(sdist) as tar:
        tar.extractall(tmp_path / "src", filter="data")
    (project,) = (tmp_path / "src").iterdir()
    venv = tmp_path / "venv"
    _run([getattr(sys, "_base_executable", sys.executable), "-m", "venv", str(venv)])
    env = dict(_env(), PATH=f"{venv / 'bin'}{os.pathsep}{os.environ['PATH']}", VIRTUAL_ENV=str(venv))
    env.pop("PYTHONPATH", None)
    _run(["bash", "-c", command], cwd=project, env=env)

    python = str(venv / "bin" / "python")
    out = _run([python, "-c", CHECK], cwd=tmp_path, env=env).stdout.splitlines()
    version, agents, typing_files, in_venv = out[-4:]
    assert tuple(int(n) for n in version.split(".")[:3]) >= (6, 0, 1)
    assert agents == "oddo pimsa runo selka"
    assert in_venv == "True"  # the modules, and the agents beside them, are in the environment
    if "-e" not in command:
        # An editable install keeps the stubs in the source tree.
        assert typing_files == "crewmint.pyi plyfold.pyi py.typed"
    example = _run([python, str(REPO / "examples" / "calling_the_modules.py")], cwd=tmp_path, env=env)
    assert "agents: oddo, pimsa, runo, selka" in example.stdout
