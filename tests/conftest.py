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

_LEAK_CHECK = os.environ.get("QUORLE_LEAK_CHECK") == "1"
_exit_status = 0
# The pytest-xdist workers whose own leak check found leaks (their reports are
# on standard error).
_leaking_workers: list[str] = []


# The frame objects of the frames running at the leak check, held from a
# module so that LeakSanitizer sees them (below).
_running_frames: list = []


def _leaks_found() -> bool:
    import ctypes
    import gc

    gc.collect()
    # A running frame's frame object is owned by the frame, which lives on the
    # interpreter's data stack: memory mapped outside malloc, which
    # LeakSanitizer does not scan. Held from here, they are not taken for leaks,
    # however short the allocation stacks recorded for them.
    _running_frames.clear()
    for frame in sys._current_frames().values():
        while frame is not None:
            _running_frames.append(frame)
            frame = frame.f_back
    found = ctypes.CDLL(None).__lsan_do_recoverable_leak_check()
    sys.stdout.flush()
    sys.stderr.flush()
    return bool(found)


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    global _exit_status
    _exit_status = int(exitstatus)
    # A pytest-xdist worker checks its own heap once its tests and fixtures are
    # done, and tells the controller with the results it sends when finishing.
    workeroutput = getattr(session.config, "workeroutput", None)
    if _LEAK_CHECK and workeroutput is not None:
        workeroutput["leaked"] = _leaks_found()


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    if getattr(node, "workeroutput", {}).get("leaked"):
        _leaking_workers.append(node.gateway.id)


def pytest_terminal_summary(terminalreporter):
    if _leaking_workers:
        terminalreporter.write_line(
            f"LeakSanitizer found leaks in worker {', '.join(sorted(_leaking_workers))} (reports above)", red=True)


def pytest_unconfigure(config):
    if not _LEAK_CHECK:
        return
    if hasattr(config, "workeroutput"):
        leaked = False  # checked at the end of its session
    else:
        leaked = _leaks_found() or bool(_leaking_workers)
    # The interpreter's shutdown leaks by itself: leave before it runs.
    os._exit(_exit_status or (1 if leaked else 0))
