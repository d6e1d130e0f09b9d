"""scripts/setup.sh choosing the interpreter of .venv.

Each case runs a copy of the script in a folder without .venv, whose
requirements list nothing, so only the choice of interpreter is at stake.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
LOOKED = "setup: no CPython 3.12 with headers and venv found. Looked at:"


@pytest.fixture
def project(tmp_path) -> Path:
    (tmp_path / "scripts").mkdir()
    shutil.copy(REPO / "scripts" / "setup.sh", tmp_path / "scripts")
    (tmp_path / "requirements-build.txt").write_text("# nothing to install\n")
    return tmp_path


def _setup(project: Path, **env: str) -> subprocess.CompletedProcess:
    base = {k: v for k, v in os.environ.items()
            if not k.startswith(("LD_PRELOAD", "ASAN_", "LSAN_", "UBSAN_", "PYTHON312", "PYENV_"))}
    return subprocess.run(["bash", "scripts/setup.sh"], cwd=project, capture_output=True, text=True,
                          env={**base, **env})


@pytest.mark.parametrize("given", ["missing", "not executable", "fails to run", "other version"])
def test_a_refused_python312_is_named_with_the_reason(given, project, request):
    if given == "missing":
        python, reason = project / "nowhere" / "python3.12", "no such file"
    elif given == "not executable":
        python, reason = project / "python3.12", "not executable"
        python.write_text("")
    elif given == "fails to run":
        python, reason = project / "python3.12", "does not run: cannot load libpython3.12.so"
        python.write_text("#!/bin/sh\necho 'cannot load libpython3.12.so' >&2\nexit 127\n")
        python.chmod(0o755)
    else:
        python = request.getfixturevalue("other_python")
        reason = "not CPython 3.12"
    done = _setup(project, PYTHON312=str(python))
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert lines[0] == LOOKED
    # Named by the variable, looked at alone.
    assert lines[1].startswith(f"  PYTHON312={python}: ") and reason in lines[1]
    assert lines[2].startswith("Install one")
    assert not (project / ".venv").exists()


def test_python312_on_path_is_used(project):
    bin_dir = project / "bin"
    bin_dir.mkdir()
    base = Path(getattr(sys, "_base_executable", sys.executable))
    (bin_dir / "python3.12").symlink_to(base)
    # No pyenv: HOME has none; PATH holds the system folders after this one.
    done = _setup(project, PATH=f"{bin_dir}{os.pathsep}/usr/bin{os.pathsep}/bin", HOME=str(project))
    assert done.returncode == 0, done.stderr
    assert f"setup: creating .venv with {bin_dir / 'python3.12'}" in done.stdout
    venv_python = project / ".venv" / "bin" / "python"
    version = subprocess.run([venv_python, "-c", "import sys; print(sys.version_info[:2])"],
                             capture_output=True, text=True).stdout
    assert version.strip() == "(3, 12)"
