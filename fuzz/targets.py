"""Fuzz targets: one check per entry path, each taking the raw input bytes.

A check returns when the outcome is a documented one and raises
AssertionError (or crashes the process) otherwise. The fuzz scripts drive the
checks with atheris; tests/robustness replays the corpus and every kept crash
input through them without atheris.
"""

from __future__ import annotations

import atexit
import contextlib
import io
import itertools
import os
import shutil
import sys
import tempfile
import traceback
from pathlib import Path

import yaml

from quorle.review import ai_client, crewmint, models, plyfold

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "robustness"))
from hostile import expected_definition  # noqa: E402 - found through the tests folder
from mischief import check_hostile  # noqa: E402 - the hostile-host target, beside this file

PREFIX = "[quorle]     ["
_FOLDER = Path(tempfile.mkdtemp(prefix="quorle-fuzz-"))
atexit.register(shutil.rmtree, _FOLDER, True)
_counter = itertools.count()

def _text(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _raised_inside_yaml(error: BaseException) -> bool:
    frames = traceback.extract_tb(error.__traceback__)
    return bool(frames) and f"{os.sep}yaml{os.sep}" in frames[-1].filename


# --- definition files -------------------------------------------------------------


def _documented_outcome(path: Path):
    # The replay runs a few frames deeper than the module's own parse: room for
    # them, so that input just short of the recursion limit fails in neither.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(limit + 50)
    try:
        return expected_definition(crewmint, path)
    finally:
        sys.setrecursionlimit(limit)


def check_definition(data: bytes) -> None:
    """First byte picks the file kind; the rest is the file's content."""
    suffix = [".yaml", ".yml", ".md"][data[0] % 3] if data else ".md"
    path = _FOLDER / f"agent{next(_counter)}{suffix}"
    path.write_bytes(data[1:])
    try:
        record = crewmint.load_agent_definition(path)
    except UnicodeDecodeError:
        pass
    except ValueError as error:
        message = str(error)
        assert (
            message == f"No YAML front-matter found in {path}"
            or message == f"Agent definition missing required 'name' field in {path}"
            or message == f"Agent definition aliases expand beyond the allowed size in {path}"
            or message == f"Agent definition integer in base 60 exceeds the allowed length in {path}"
            or message == f"Agent definition mapping exceeds the allowed number of keys that are not text in {path}"
            or _raised_inside_yaml(error)
            # A documented step's own ValueError (str() of an integer past the
            # interpreter's digit limit as the version, say).
            or _documented_outcome(path) == ("raised", ValueError, message)
        ), message
    except (AttributeError, TypeError) as error:
        # Documented only for a decoded value of the wrong kind, raised by the
        # step of the documented parse that fails on it (or by the YAML reader
        # itself): the replay of those steps must fail the same way.
        expected = _documented_outcome(path)
        assert expected[:2] == ("raised", type(error)) and expected[2] in (None, str(error)), (expected, repr(error))
    except (yaml.YAMLError, RecursionError):
        pass
    else:
        assert type(record) is crewmint.AgentDefinition and record.name
        assert type(record.focus_areas) is list and type(record.version) is str
    finally:
        path.unlink()


# --- the agent run --------------------------------------------------------------------

_DEFINITION = crewmint.AgentDefinition("pimsa", "Pimsa", "security reviewer", "Look for injections.")
_SEVERITIES = {"high", "medium", "low", "info"}
_CATEGORIES = {"architecture", "security", "performance", "code-quality"}


def check_analyse(data: bytes) -> None:
    agent = crewmint.LoadedAgent(_DEFINITION, ai_client.ScriptedClient([_text(data)]))
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        findings = agent.analyse([models.FileChange("a.py", "+x = 1")])
    assert type(findings) is list
    last = out.getvalue().splitlines()[-1]
    if findings:
        assert last == f"{PREFIX}pimsa] parsed {len(findings)} finding(s)", last
    for finding in findings:
        assert finding.severity in _SEVERITIES and finding.category in _CATEGORIES
        assert type(finding.line_number) is int and type(finding.confidence) is float


# --- the synthesis reply ---------------------------------------------------------------

_F = models.AIReview
_FINDINGS = [
    _F("a.py", 12, "low", "unchecked input", "validate", 0.4, "oddo", category="security"),
    _F("a.py", 12, "high", "slow loop", "cache", 0.9, "pimsa", category="performance"),
    _F("b.py", 7, "info", "naming", "rename", 0.7, "runo"),
    _F("b.py", 7, "critical", "injection", "escape", 0.2, "selka"),
    _F("c.py", 1, "medium", "dead code", "remove", 0.5, "oddo"),
]


def check_synthesis(data: bytes) -> None:
    text = _text(data)
    try:
        entries = plyfold._parse_synthesis_response(text)
    except RecursionError:
        entries = None  # the decoder's own error passes to the caller
    else:
        assert type(entries) is list
    try:
        result = plyfold.consolidate(_FINDINGS, [], 0.0, ai_client.ScriptedClient([text]))
    except RecursionError:
        assert entries is None
        return
    assert result.original_count == len(_FINDINGS) and result.duplicates_removed == 0
    synthesised = [f for f in result.findings if all(f is not g for g in _FINDINGS)]
    assert all(f.agent_name == plyfold.TAVI for f in synthesised)
    locations = {(f.file_path, f.line_number) for f in synthesised}
    assert locations <= {("a.py", 12), ("b.py", 7)}
    assert len(result.findings) == len(_FINDINGS) - 2 * len(locations) + len(locations)
    assert len(result.synthesis_events) >= len(locations)


# --- reply threads ----------------------------------------------------------------------

_THREADS = [{"fingerprint": f"fp{i}", "replies": ["fixed"]} for i in range(16)] + ["not a mapping"]


def check_reply_threads(data: bytes) -> None:
    text = _text(data)
    try:
        decisions = plyfold._parse_thread_decisions(text)
    except ValueError as error:
        message = str(error)
        assert message.startswith("TaviConsolidator: AI returned malformed JSON (first 500 chars): ") or (
            message.startswith("TaviConsolidator: AI returned non-list JSON (type=")
        ), message
        decisions = None
    except RecursionError:
        decisions = None
    else:
        assert type(decisions) is list
    client = ai_client.ScriptedClient([text, RuntimeError("down")])
    result = plyfold.TaviConsolidator(client).analyse_reply_threads(_THREADS)
    assert type(result) is list
    # The first batch's decisions, when its reply decoded to a list; repr also matches NaN.
    assert repr(result) == repr(decisions or [])


CHECKS = {
    "definitions": check_definition,
    "analyse": check_analyse,
    "synthesis": check_synthesis,
    "reply_threads": check_reply_threads,
    "hostile": check_hostile,
}
