"""Shared fixtures, and the leak check of the sanitizer run."""

from __future__ import annotations

import logging
import os
import sys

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
