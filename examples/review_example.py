#!/usr/bin/env python3
"""A host program that runs one whole review through crewmint and plyfold.

It plays the review service around the two modules, on the sample change in
``sample/``:

1. splits the change (a multi-file ``git diff``) into one ``FileChange`` per file;
2. loads the built-in agents plus the project's custom agents folder
   (``sample/custom_agents``: one overrides a built-in, one is new, one is
   switched off) with ``crewmint.load_all_agents``;
3. runs every agent over the change with the model client;
4. consolidates all findings with ``plyfold.consolidate``, giving it the client
   so that contradicting findings of two agents on one line are merged;
5. analyses the developers' reply threads under an earlier review of the same
   change with ``plyfold.TaviConsolidator``.

The model client replays the replies recorded for this sample
(``sample/replies``), so the run needs no network. ``--client MODULE:FACTORY``
plugs in a real one instead: see ``make_client``.

    python examples/review_example.py [--json FILE] [--min-confidence X]
"""

from __future__ import annotations

import argparse
import ast
import dataclasses
import importlib
import json
import logging
import os
import sys
from collections import Counter
from pathlib import Path
from typing import Any, TextIO

from quorle.review import crewmint, models, plyfold

from recorded_client import MissingRecording, RecordedClient  # noqa: F401 (MissingRecording is for callers)

SAMPLE = Path(__file__).resolve().parent / "sample"

_LANGUAGES = {".py": "Python", ".sql": "SQL", ".js": "JavaScript", ".ts": "TypeScript", ".go": "Go"}


# --- the change --------------------------------------------------------------


def split_git_diff(text: str) -> list[models.FileChange]:
    """One FileChange per file of a ``git diff``; ``diff`` holds the file's hunks."""
    changes = []
    block: list[str] = []
    # Lines end in line feeds only: other line breaks, and carriage returns, are file content.
    for line in text.removesuffix("\n").split("\n"):
        if line.startswith("diff --git ") and block:
            changes.append(_file_change(block))
            block = []
        if block or line.startswith("diff --git "):
            block.append(line)
    if block:
        changes.append(_file_change(block))
    return changes


def _file_change(block: list[str]) -> models.FileChange:
    status = "modified"
    old_path = new_path = None
    hunks_at = len(block)
    for i, line in enumerate(block[1:], start=1):
        if line.startswith("@@"):
            hunks_at = i
            break
        if line.startswith("new file mode"):
            status = "added"
        elif line.startswith("deleted file mode"):
            status = "removed"
        elif line.startswith("rename to "):
            status, new_path = "renamed", _git_path(line[len("rename to "):])
        elif line.startswith("--- ") and line[4:] != "/dev/null":
            old_path = _git_path(line[4:], prefix="a/")
        elif line.startswith("+++ ") and line[4:] != "/dev/null":
            new_path = _git_path(line[4:], prefix="b/")
    path = new_path or old_path or _path_from_header(block[0])
    return models.FileChange(file_path=path, diff="\n".join(block[hunks_at:]), status=status)


def _git_path(text: str, prefix: str = "") -> str:
    # git ends a name holding blanks with a tab, and quotes unusual names C-style
    # (non-ASCII as octal UTF-8 bytes).
    text = text.rstrip("\t")
    if text.startswith('"'):
        text = ast.literal_eval("b" + text).decode("utf-8")
    return text[len(prefix):] if prefix and text.startswith(prefix) else text


def _path_from_header(header: str) -> str:
    # Only a header names a file without hunks (a binary file); both of its
    # names are the same unless the file was renamed, which "rename to" covers.
    names = header[len("diff --git "):]
    if names.startswith('"'):
        return _git_path(names[: names.index('"', 1) + 1], prefix="a/")
    return names[2 : 2 + (len(names) - 5) // 2] if names.startswith("a/") else names


def shared_analysis(changes: list[models.FileChange]) -> models.SharedAnalysisResult:
    """The host's shared analysis, reduced to what the file list tells."""
    languages = sorted({_LANGUAGES[s] for c in changes if (s := Path(c.file_path).suffix) in _LANGUAGES})
    areas = sorted({str(Path(c.file_path).parent) for c in changes})
    added, removed = _line_counts(changes)
    statuses = Counter(c.status for c in changes)
    summary = (
        f"{len(changes)} files changed ("
        + ", ".join(f"{n} {status}" for status, n in sorted(statuses.items()))
        + f"), +{added} -{removed} lines."
    )
    return models.SharedAnalysisResult(languages=languages, risk_areas=areas, summary=summary)


def _line_counts(changes: list[models.FileChange]) -> tuple[int, int]:
    lines = [line for c in changes for line in c.diff.split("\n")]
    return sum(line.startswith("+") for line in lines), sum(line.startswith("-") for line in lines)


# --- the review ----------------------------------------------------------------


def make_client(factory_path: str | None, sample: Path) -> Any:
    """The model client: the recorded replies of the sample, or a real client.

    A real client is any object with one method, ``complete``, whose result's
    ``text`` is the model's reply::

        class MyClient:
            def complete(self, messages, **keywords):
                reply = my_model_api(messages=messages, **keywords)
                return SimpleNamespace(text=reply)

    ``messages`` is ``[{"role": "user", "content": ...}]``; the keywords are
    ``system`` (crewmint: two text blocks, the first cacheable; plyfold: one
    text), ``cache_key`` (crewmint) or ``max_tokens`` and ``temperature``
    (plyfold), and ``agent_name``. ``--client mypkg.llm:MyClient`` calls
    ``mypkg.llm.MyClient()`` to get one.
    """
    if factory_path is None:
        return RecordedClient(sample / "replies")
    module, _, factory = factory_path.partition(":")
    return getattr(importlib.import_module(module), factory or "make_client")()


def run_review(client: Any, sample: Path = SAMPLE, min_confidence: float = 0.6) -> dict[str, Any]:
    """The whole review of the sample change; returns everything as plain data."""
    changes = split_git_diff((sample / "change.diff").read_text(encoding="utf-8"))
    shared = shared_analysis(changes)
    config = models.AIConfig(custom_agents_dir=str(sample / "custom_agents"))

    agents = crewmint.load_all_agents(config, client)
    custom = crewmint.load_custom_agents(config.custom_agents_dir)
    switched_off = [d.name for d in custom if not d.enabled]
    print(f"Change: {shared.summary}", flush=True)
    print(
        "Agents: "
        + ", ".join(a.name + (" (custom)" if a.definition in custom else "") for a in agents)
        + (f"; switched off: {', '.join(switched_off)}" if switched_off else ""),
        flush=True,
    )

    findings = []
    for agent in agents:
        findings.extend(agent.analyse(changes, shared))

    consolidated = plyfold.consolidate(findings, min_confidence=min_confidence, ai_client=client)

    threads = json.loads((sample / "reply_threads.json").read_text(encoding="utf-8"))
    decisions = plyfold.TaviConsolidator(client).analyse_reply_threads(threads)

    return {
        "changes": [
            {"file_path": c.file_path, "status": c.status, "lines": dict(zip(("added", "removed"), _line_counts([c])))}
            for c in changes
        ],
        "agents": [
            {
                "name": a.name,
                "display_name": a.definition.display_name,
                "custom": a.definition in custom,
            }
            for a in agents
        ],
        "switched_off_agents": switched_off,
        "findings": [dataclasses.asdict(f) for f in consolidated.findings],
        "original_count": consolidated.original_count,
        "duplicates_removed": consolidated.duplicates_removed,
        "deduplication_ratio": consolidated.deduplication_ratio,
        "min_confidence": min_confidence,
        "synthesis_events": consolidated.synthesis_events,
        "reply_threads": threads,
        "reply_decisions": decisions,
        "model_calls": [dataclasses.asdict(c) for c in client.calls] if isinstance(client, RecordedClient) else [],
    }


# --- the report ----------------------------------------------------------------


def print_report(result: dict[str, Any], out: TextIO | None = None) -> None:
    def say(text: str = "") -> None:
        print(text, file=out or sys.stdout)

    findings = result["findings"]
    say()
    say(f"Findings ({len(findings)}, most severe first):")
    rows = [(f"{f['file_path']}:{f['line_number']}", f["severity"], _agent_label(f), f["issue"]) for f in findings]
    widths = [max((len(row[i]) for row in rows), default=0) for i in range(3)]
    for row in rows:
        say("  " + "  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[3])

    merged = sum(len(e["severity_in"]) for e in result["synthesis_events"])
    say()
    say(
        f"Consolidation: {_count(result['original_count'], 'finding')} from {_count(len(result['agents']), 'agent')}; "
        f"{result['duplicates_removed']} removed as duplicate or below confidence {result['min_confidence']}; "
        f"{_count(merged, 'contradicting finding')} merged into "
        f"{_count(len(result['synthesis_events']), 'synthesised finding')}; {len(findings)} reported."
    )
    for event in result["synthesis_events"]:
        say(
            f"  {event['file']}:{event['line']}  {' vs '.join(event['from_agents'])}: "
            f"severity {' / '.join(event['severity_in'])} -> {event['severity_out']}"
        )

    decisions = result["reply_decisions"]
    threads = {t.get("fingerprint"): t for t in result["reply_threads"]}
    drafted = [d for d in decisions if isinstance(d, dict) and d.get("reply_draft")]
    say()
    say(f"Reply threads: {len(result['reply_threads'])} analysed, {len(drafted)} replies drafted:")
    for decision in decisions:
        if not isinstance(decision, dict):
            # The model's decisions arrive unchecked.
            say(f"  unusable decision from the model: {decision!r}")
            continue
        thread = threads.get(decision.get("fingerprint"), {})
        where = f"{thread.get('file_path', '?')}:{thread.get('line', '?')}"
        say(f"  {where}  {decision.get('decision')}  ({decision.get('fingerprint')})")
        if decision.get("reply_draft"):
            say(f"    reply: {decision['reply_draft']}")
        else:
            say("    no reply needed")
        if decision.get("pattern"):
            say(f"    pattern: {decision['pattern']}")

    calls = Counter(call["kind"] for call in result["model_calls"])
    if calls:
        say()
        say(
            f"Model calls: {sum(calls.values())} ("
            + ", ".join(f"{n} {kind}" for kind, n in calls.items())
            + "), answered from recorded replies."
        )


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" + ("" if n == 1 else "s")


def _agent_label(finding: dict[str, Any]) -> str:
    sources = finding.get("synthesised_from") or []
    if not sources:
        return finding["agent_name"]
    return f"{finding['agent_name']}({'+'.join(name for name, _ in sources)})"


def json_file_problem(name: str) -> str | None:
    """Why the --json file cannot be written, or None: checked before the review runs."""
    path = Path(name)
    if not path.parent.is_dir():
        return f"there is no folder {path.parent}"
    existed = path.exists()
    try:
        with open(path, "a", encoding="utf-8"):
            pass
    except OSError as error:
        return error.strerror or str(error)
    if not existed:
        os.remove(path)
    return None


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", metavar="FILE", help="also write the whole result as JSON to FILE")
    parser.add_argument(
        "--min-confidence", type=float, default=0.6, help="drop findings below this confidence (default 0.6)"
    )
    parser.add_argument("--client", metavar="MODULE:FACTORY", help="use a real model client (see make_client)")
    parser.add_argument("--sample", type=Path, default=SAMPLE, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.json and (problem := json_file_problem(args.json)):
        print(f"review_example: cannot write --json {args.json}: {problem}", file=sys.stderr)
        return 2

    client = make_client(args.client, args.sample)
    result = run_review(client, args.sample, args.min_confidence)
    print_report(result)
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    # The modules log through the host's logging, like any other host module.
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
    sys.exit(main())
