"""An offline model client that replays the replies recorded for one sample change.

The agent layer uses one operation of a model client: ``complete(messages,
**keywords)``, whose result's ``text`` is the model's reply. This client answers
from text files in a folder instead of asking a model:

- the review run of agent NAME (crewmint passes it ``cache_key``) gets ``review-NAME.txt``;
- a batch of reply threads (plyfold's user text opens with the request to
  analyse reply threads) gets ``reply-threads.txt``;
- the contradiction synthesis, plyfold's other call, gets ``synthesis.txt``.

Every call is kept in ``calls`` as (kind, agent name).
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Any

from quorle.review.ai_client import Completion

_THREADS_REQUEST = "Analyse the following developer reply threads"


class MissingRecording(RuntimeError):
    """No reply was recorded for a call: the sample and its recordings disagree."""


@dataclass
class RecordedCall:
    kind: str
    agent_name: str | None


class RecordedClient:
    def __init__(self, folder: str | Path) -> None:
        self.folder = Path(folder)
        self.calls: list[RecordedCall] = []

    def complete(self, messages: list[dict], **keywords: Any) -> Completion:
        kind, name = self._recording_for(messages, keywords)
        self.calls.append(RecordedCall(kind, keywords.get("agent_name")))
        path = self.folder / f"{name}.txt"
        if not path.is_file():
            raise MissingRecording(f"no recorded reply for this {kind} call: {path} is missing")
        return Completion(path.read_text(encoding="utf-8"))

    @staticmethod
    def _recording_for(messages: list[dict], keywords: dict[str, Any]) -> tuple[str, str]:
        if "cache_key" in keywords:
            return "review", f"review-{keywords['agent_name']}"
        if messages[0]["content"].startswith(_THREADS_REQUEST):
            return "reply-threads", "reply-threads"
        return "synthesis", "synthesis"
