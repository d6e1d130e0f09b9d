"""Shared fixtures, and the leak check of the sanitizer run."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest

from quorle.review import ai_client, models


@pytest.fixture
def scripted_client():
    """Factory: ScriptedClient(replies, default=...) recording every call."""
    return ai_client.ScriptedClient


@pytest.fixture
def review_models():
    return models


@pytest.fixture
def capture_logs(caplog):
    """caplog with everything from DEBUG up captured."""
    caplog.set_level(logging.DEBUG)
    return caplog


def _tool_env(**extra: str) -> dict[str, str]:
    """The environment for programs the tests start: without the sanitizer run's preloads."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN_", "LSAN_", "UBSAN_"))}
    return {**env, **extra}


@pytest.fixture(scope="session")
def other_python() -> str:
    """An interpreter on PATH that is not CPython 3.12 (such as pyenv's default)."""
    for name in ("python3.11", "python3.13", "python3.10", "python3"):
        for folder in os.environ.get("PATH", "").split(os.pathsep):
            candidate = Path(folder) / name
            if not os.access(candidate, os.X_OK):
                continue
            done = subprocess.run([candidate, "-c", "import sys; print(sys.version_info[:2] != (3, 12))"],
                                  capture_output=True, text=True, env=_tool_env())
            if done.returncode == 0 and done.stdout.strip() == "True":
                return str(candidate)
    pytest.skip("no interpreter other than CPython 3.12 on PATH")


# --- sanitizer run: leak check before the interpreter's own shutdown --------

_exit_status = 0


def pytest_sessionfinish(session, exitstatus):
    global _exit_status
    _exit_status = int(exitstatus)


def pytest_unconfigure(config):
    if os.environ.get("QUORLE_LEAK_CHECK") != "1":
        return
    import ctypes
    import gc

    gc.collect()
    leaked = ctypes.CDLL(None).__lsan_do_recoverable_leak_check()
    sys.stdout.flush()
    sys.stderr.flush()
    # The interpreter's shutdown leaks by itself: leave before it runs.
    os._exit(_exit_status or (1 if leaked else 0))
