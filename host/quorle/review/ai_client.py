"""The host's model client protocol and an offline replay client.

A real client sends ``complete`` to a language model; the agent layer only
calls ``complete(messages, **keywords)`` and reads ``.text`` of the result.
``ScriptedClient`` stands in for it: it replays canned replies and records
every call, for tests and for the offline example.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from typing import Any, Protocol

# Prompt-cache hint for the shared first system block (kept for one hour).
_CACHE_CONTROL_1H = {"type": "ephemeral", "ttl": "1h"}


@dataclass
class Completion:
    """A model reply: only ``text`` is read by the agent layer.

    None stands for a reply without text: crewmint's ``analyse`` then yields
    no findings; plyfold's ``consolidate`` raises AttributeError when it has
    contradictions to merge, and ``analyse_reply_threads`` logs the batch and
    leaves it out.
    """

    text: str | None


class AIClient(Protocol):
    def complete(self, messages: list[dict[str, str]], **keywords: Any) -> Completion: ...


@dataclass
class Call:
    """One recorded ``complete`` call: the messages and the keywords in order."""

    messages: Any
    keywords: dict[str, Any]


Reply = str | None | BaseException | Callable[[Call], Any]


@dataclass
class ScriptedClient:
    """Replays ``replies`` in order, one per call.

    A reply that is an exception is raised; a callable is called with the
    recorded call and its result returned as the reply text (or raised, if it
    raises). When the script runs out, ``default`` is replayed.
    """

    replies: Iterable[Reply] = ()
    default: Reply = "[]"
    calls: list[Call] = field(default_factory=list)

    def __post_init__(self) -> None:
        self._pending = list(self.replies)

    def complete(self, messages: Any, **keywords: Any) -> Completion:
        call = Call(messages, dict(keywords))
        self.calls.append(call)
        reply = self._pending.pop(0) if self._pending else self.default
        if isinstance(reply, BaseException):
            raise reply
        if callable(reply):
            reply = reply(call)
        return Completion(reply)
