#!/usr/bin/env python3
"""The README's "Calling them" as a whole host program.

It defines every name the calls use, as a host would: ``config`` (the host's
configuration), ``client`` (its model client), ``changes`` (the changed files),
``shared`` (its shared analysis of the change) and ``threads`` (developers'
replies to an earlier review). The client answers from canned replies, so the
program runs offline; a real host passes its own client, which asks a model.

    .venv/bin/python examples/calling_the_modules.py
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any

from quorle.review import crewmint, models, plyfold

# The configuration: only custom_agents_dir is read (none: the built-in agents alone).
config = models.AIConfig(custom_agents_dir=None)

# One FileChange per changed file: its path and its diff hunks.
changes = [
    models.FileChange(
        file_path="app/users.py",
        diff=(
            "@@ -0,0 +1,3 @@\n"
            "+def find_user(db, name):\n"
            "+    sql = \"SELECT * FROM users WHERE name = '\" + name + \"'\"\n"
            "+    return db.execute(sql).fetchall()"
        ),
    )
]

# Optional: what the host's own analysis found out about the change.
shared = models.SharedAnalysisResult(languages=["Python"], risk_areas=["app"], summary="Adds a user lookup.")

# Reply threads under an earlier review's findings (see the README's reference).
threads = [
    {
        "fingerprint": "a1b2c3d4e5f60718",
        "file_path": "app/users.py",
        "line": 3,
        "issue_type": "performance",
        "severity": "low",
        "original_finding_summary": "fetchall() loads every matching row at once.",
        "replies": ["Names are unique, so this returns one row at most."],
    }
]


@dataclass
class Completion:
    text: str


# Canned model replies: two agents report one line with different severities,
# which plyfold merges into one finding; then the reply-thread decisions.
REVIEWS = {
    "pimsa": [
        {"file_path": "app/users.py", "line_number": 2, "severity": "critical", "confidence": 0.95,
         "issue": "SQL injection: name is concatenated into the query",
         "suggestion": "Pass name as a query parameter", "category": "security"}
    ],
    "selka": [
        {"file_path": "app/users.py", "line_number": 2, "severity": "minor", "confidence": 0.7,
         "issue": "Query text built by string concatenation", "suggestion": "Use a parameterised query"}
    ],
}
SYNTHESIS = [
    {"file": "app/users.py", "line": 2, "issue": "The query concatenates user input: SQL injection",
     "suggestion": "db.execute('SELECT * FROM users WHERE name = ?', (name,))"}
]
DECISIONS = [
    {"fingerprint": "a1b2c3d4e5f60718", "decision": "allowed_pattern",
     "reply_draft": "Thanks, that holds. A lessons PR records it: [LESSONS_PR_URL]",
     "pattern": "Fetching all rows is fine for a lookup by a unique key, which yields one row at most.",
     "rationale": "The unique constraint bounds the result, so no paging is needed."}
]


class Client:
    """A model client: complete(messages, **keywords) returns an object with text."""

    def complete(self, messages: list[dict[str, str]], **keywords: Any) -> Completion:
        if "cache_key" in keywords:  # crewmint: one agent's review of the change
            return Completion(json.dumps(REVIEWS.get(keywords["agent_name"], [])))
        # plyfold: the merge of contradicting findings, or the reply threads.
        if messages[0]["content"].startswith("Analyse the following developer reply threads"):
            return Completion(json.dumps(DECISIONS))
        return Completion(json.dumps(SYNTHESIS))


client = Client()


def main() -> None:
    agents = crewmint.load_all_agents(config, client)  # built-in + custom
    findings = [f for agent in agents for f in agent.analyse(changes, shared)]
    result = plyfold.consolidate(findings, min_confidence=0.6, ai_client=client)
    decisions = plyfold.TaviConsolidator(client).analyse_reply_threads(threads)

    print("agents:", ", ".join(agent.name for agent in agents))
    print(f"findings: {result.original_count} in, {result.duplicates_removed} removed, {len(result.findings)} out")
    for finding in result.findings:  # ordered: severity, then confidence
        print(f"  {finding.file_path}:{finding.line_number} {finding.severity} {finding.agent_name}: {finding.issue}")
    for event in result.synthesis_events:
        print(f"  merged {' + '.join(event['from_agents'])}: {' / '.join(event['severity_in'])} -> {event['severity_out']}")
    for decision in decisions:  # the model's records, unchecked
        print(f"decision {decision.get('fingerprint')}: {decision.get('decision')}")


if __name__ == "__main__":
    main()
