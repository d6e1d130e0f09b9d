"""Runs a reproducer in a fresh interpreter, so that a crash or a hang fails
the one test instead of the run."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

from hostile import SANITIZED

# Starting the sanitizer build's interpreter alone takes seconds.
_STARTUP = 120 if SANITIZED else 0


def run_child(script: str, timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs `script` with the test run's environment (module path and
    sanitizer settings included); asserts it exits normally in time."""
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                              env=dict(os.environ), timeout=timeout + _STARTUP)
    except subprocess.TimeoutExpired as expired:
        raise AssertionError(f"no result within {timeout + _STARTUP} s") from expired
    assert done.returncode == 0, (done.returncode, done.stdout[-2000:], done.stderr[-4000:])
    return done
