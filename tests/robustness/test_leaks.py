"""Every entry point, called many times on good and bad input, keeps the
interpreter's allocations flat: no reference leaks on any path."""

from __future__ import annotations

import contextlib
import gc
import logging
import os
import sys
import tempfile
import tracemalloc
from pathlib import Path

import pytest

from hostile import FENCE, Unruly, quiet
from quorle.review import ai_client, crewmint, models, plyfold

# The sanitizer run is slow: there a few rounds suffice, as blocks and
# tracked objects are counted exactly.
_SANITIZED = os.environ.get("QUORLE_LEAK_CHECK") == "1"
WARM_UP, ROUNDS, WINDOWS = (20, 30, 3) if _SANITIZED else (100, 300, 3)

# Only the interpreter's own allocator counts its blocks: under
# PYTHONMALLOC=malloc (the sanitizer run) it counts none, and tracemalloc,
# which traces whatever allocator is installed, counts them instead.
_OWN_ALLOCATOR = sys.getallocatedblocks() > 0


@contextlib.contextmanager
def _counting_blocks():
    if _OWN_ALLOCATOR or tracemalloc.is_tracing():
        yield
        return
    tracemalloc.start()
    try:
        yield
    finally:
        tracemalloc.stop()


def _allocations() -> tuple[int, int]:
    # The method cache keeps a reference to the name of each lookup it holds,
    # some thousands of them: under the sanitizer, which does not reuse an
    # address soon, each name object made afresh for a lookup would look like
    # a leak until the cache is full.
    sys._clear_type_cache()
    gc.collect()
    blocks = sys.getallocatedblocks() if _OWN_ALLOCATOR else len(tracemalloc.take_snapshot().traces)
    return blocks, len(gc.get_objects())


def _quietly(call):
    def run():
        try:
            call()
        except Exception:
            pass

    return run


def _lay_out(root: Path) -> Path:
    builtin, custom = root / "builtin", root / "custom"
    builtin.mkdir()
    custom.mkdir()
    (builtin / "oddo.yaml").write_text("name: oddo\nfocus_areas: [a, b]\n")
    (builtin / "pimsa.md").write_text("---\nname: pimsa\n---\nLook for injections.\n")
    (builtin / "bad.yaml").write_text("name: [unclosed\n")
    (builtin / "off.yml").write_text("name: off\nenabled: false\n")
    (custom / "oddo.md").write_text("---\nname: oddo\n---\nCustom body.\n")
    (custom / "nameless.yaml").write_text("role: x\n")
    (custom / "binary.md").write_bytes(b"\xff\xfe\x00")
    (custom / "sub.yaml").mkdir()
    (root / "outside.yaml").write_text("name: outside\n")
    os.symlink(root / "outside.yaml", custom / "escape.yaml")
    os.symlink(custom / "loop.yaml", custom / "loop.yaml")
    return root


@pytest.fixture(scope="module")
def agents_folder():
    with tempfile.TemporaryDirectory() as name:
        yield _lay_out(Path(name))


def _agent(reply, name="pimsa"):
    definition = crewmint.AgentDefinition(name, name.title(), "role", "prompt")
    return crewmint.LoadedAgent(definition, ai_client.ScriptedClient([], default=reply))


_GOOD_FINDINGS = '[{"file_path": "a.py", "line_number": 3, "severity": "Major", "category": "Security"}]'
_F = models.AIReview
_FINDINGS = [
    _F("a.py", 3, "high", "null pointer here", "fix", 0.5, "oddo"),
    _F("a.py", 4, "low", "null pointer deref here", "fix", 0.9, "oddo"),
    _F("a.py", 3, "medium", "slow", "fix", 0.7, "pimsa"),
    _F("b.py", 1, "info", "style", "fix", 0.2, "runo"),
]
_SYNTHESIS = FENCE + 'json\n[{"file": "a.py", "line": 3, "issue": "merged", "suggestion": "s",},]\n' + FENCE


class _Raising:
    def are_duplicates(self, a, b):
        raise ValueError("no")


def _threads(count, odd=False):
    return [{"fingerprint": f"fp{i}", "replies": ["done"]} if not odd or i % 2 else f"text {i}" for i in range(count)]


def _cases(folder: Path):
    builtin, custom = str(folder / "builtin"), str(folder / "custom")
    config = models.AIConfig(custom_agents_dir=custom)
    yaml_parser, md_parser = crewmint.YAMLAgentParser(), crewmint.MarkdownAgentParser()
    similar = plyfold.SimilarIssueStrategy()
    return {
        # crewmint
        "definition-yaml": lambda: crewmint.load_agent_definition(folder / "builtin" / "oddo.yaml"),
        "definition-md": lambda: md_parser.parse(folder / "builtin" / "pimsa.md"),
        "definition-bad-yaml": lambda: yaml_parser.parse(folder / "builtin" / "bad.yaml"),
        "definition-no-name": lambda: crewmint.load_agent_definition(folder / "custom" / "nameless.yaml"),
        "definition-undecodable": lambda: crewmint.load_agent_definition(folder / "custom" / "binary.md"),
        "definition-no-parser": lambda: crewmint.load_agent_definition("agent.txt"),
        "definition-missing": lambda: crewmint.load_agent_definition(folder / "missing.yaml"),
        "dict-to-definition-odd": lambda: crewmint._dict_to_definition({"name": 5}),
        "agents-from-dir": lambda: crewmint.load_agents_from_dir(builtin, None),
        "agents-missing-dir": lambda: crewmint.load_agents_from_dir(folder / "missing", None),
        "custom-agents": lambda: crewmint.load_custom_agents(custom),
        "custom-agents-missing": lambda: crewmint.load_custom_agents(str(folder / "missing")),
        "all-agents": lambda: crewmint.load_all_agents(config, None, builtin),
        "safe-path": lambda: crewmint._is_safe_path(folder / "custom" / "loop.yaml", folder / "custom"),
        "analyse": lambda: _agent(_GOOD_FINDINGS).analyse([models.FileChange("a.py", "+x")],
                                                          models.SharedAnalysisResult(["py"], ["io"], "s")),
        "analyse-undecodable": lambda: _agent("prose [").analyse([]),
        "analyse-bad-value": lambda: _agent('[{"severity": 5}]').analyse([]),
        "analyse-none-text": lambda: _agent(None).analyse([]),
        "analyse-client-raises": lambda: _agent(RuntimeError("down")).analyse([]),
        "analyse-bad-changes": lambda: _agent("[]").analyse([object()]),
        "normalise-category": lambda: crewmint._normalise_category(None, "oddo"),
        # plyfold
        "consolidate-fast": lambda: plyfold.consolidate(_FINDINGS, min_confidence=0.3),
        "consolidate-plain": lambda: plyfold.consolidate(_FINDINGS, [plyfold.SameFileLineStrategy(), similar]),
        "consolidate-raising-strategy": lambda: plyfold.consolidate(_FINDINGS, [_Raising(), object()]),
        "consolidate-bad-confidence": lambda: plyfold.consolidate([_F("a", 1, "high", "x", "", None, "o")]),
        "consolidate-unruly": lambda: plyfold.consolidate(
            [_F("a", 1, Unruly(1), "x", "", Unruly(2), "o"), _F("a", 1, "high", "x", "", 0.5, "o")]),
        "consolidate-synthesis": lambda: plyfold.consolidate(_FINDINGS, ai_client=ai_client.ScriptedClient(
            [], default=_SYNTHESIS)),
        "consolidate-synthesis-odd-entries": lambda: plyfold.consolidate(_FINDINGS, ai_client=ai_client.ScriptedClient(
            [], default='[1, {"file": [1], "line": 3, "issue": "x"}, {"file": "a.py", "line": Infinity}]')),
        "consolidate-synthesis-undecodable": lambda: plyfold.consolidate(_FINDINGS, ai_client=ai_client.ScriptedClient(
            [], default="no json")),
        "consolidate-client-raises": lambda: plyfold.consolidate(_FINDINGS, ai_client=ai_client.ScriptedClient(
            [], default=RuntimeError("down"))),
        "synthesis-prompt": lambda: plyfold._build_synthesis_prompt([_FINDINGS[:3]]),
        "synthesis-prompt-bad": lambda: plyfold._build_synthesis_prompt([[_F("a", 1, "h", None, "", 1, "o")]]),
        "parse-synthesis": lambda: plyfold._parse_synthesis_response(_SYNTHESIS),
        "parse-synthesis-non-list": lambda: plyfold._parse_synthesis_response('{"a": 1}'),
        "parse-thread-decisions-malformed": lambda: plyfold._parse_thread_decisions("[1, 2"),
        "parse-thread-decisions-non-list": lambda: plyfold._parse_thread_decisions('"text"'),
        "reply-threads": lambda: plyfold.TaviConsolidator(ai_client.ScriptedClient(
            [], default='[{"fingerprint": "fp0", "decision": "acknowledged_fixed"}]')).analyse_reply_threads(
            _threads(16)),
        "reply-threads-failing": lambda: plyfold.TaviConsolidator(ai_client.ScriptedClient(
            [], default=RuntimeError("down"))).analyse_reply_threads(_threads(16, odd=True)),
        "reply-threads-unserialisable": lambda: plyfold.TaviConsolidator(None).analyse_reply_threads(
            [{"fingerprint": "x", "set": {1}}]),
        "ratio": lambda: plyfold.ConsolidationResult([], 1, 4).deduplication_ratio,
    }


_CASE_NAMES = list(_cases(Path("/nonexistent")))


@pytest.mark.parametrize("case", _CASE_NAMES)
def test_no_allocation_growth(agents_folder, case):
    call = _quietly(_cases(agents_folder)[case])
    loggers = [logging.getLogger(crewmint.__name__), logging.getLogger(plyfold.__name__)]
    growth = []
    with quiet(*loggers), _counting_blocks():
        # Warm-up fills the interpreter's caches (paths, patterns, free lists).
        for _ in range(WARM_UP):
            call()
        # A leak grows every window by at least one block or object per call;
        # caches filled on the way grow the first windows only.
        for _ in range(WINDOWS):
            blocks_before, objects_before = _allocations()
            for _ in range(ROUNDS):
                call()
            blocks_after, objects_after = _allocations()
            growth.append((blocks_after - blocks_before, objects_after - objects_before))
    assert min(blocks for blocks, _ in growth) < ROUNDS // 2, growth
    assert min(objects for _, objects in growth) < ROUNDS // 2, growth
