# Type stubs of the extension module plyfold: consolidation of all agents'
# findings and reply-thread analysis. Each signature is the module's own, with
# the annotation the module stores for it; the model client, which the module
# annotates as Any, is written as the protocol below, holding just what the
# module uses of it.
# scripts and CI check this file against the built module with mypy's stubtest.

from __future__ import annotations as annotations

import logging
from dataclasses import dataclass
from typing import Any, ClassVar, Protocol, type_check_only

from .agent_names import TAVI as TAVI
from .models import AIReview

@type_check_only
class _Completion(Protocol):
    # The model's reply, cleaned and decoded as JSON. None, as the host's own
    # client allows, is no reply: consolidate raises AttributeError when it has
    # contradictions to merge; a reply-thread batch is logged and left out.
    @property
    def text(self) -> str | None: ...

@type_check_only
class _AIClient(Protocol):
    # One call per synthesis and per batch of reply threads: the message list,
    # then these keywords.
    def complete(
        self,
        messages: list[dict[str, str]],
        /,
        *,
        system: str,
        max_tokens: int,
        temperature: float,
        agent_name: str,
    ) -> _Completion: ...

_log: logging.Logger

_REPLY_THREAD_SYSTEM_PROMPT: str
_THREAD_BATCH_SIZE: int

class TaviConsolidator:
    def __init__(self, ai_client: _AIClient) -> None: ...
    # The decisions are the model's, passed on unchecked: see the README's
    # decision records.
    def analyse_reply_threads(self, threads: list[dict[str, Any]]) -> list[dict[str, Any]]: ...
    def _analyse_batch(self, batch: list[dict[str, Any]]) -> list[dict[str, Any]]: ...

def _parse_thread_decisions(raw: str) -> list[dict[str, Any]]: ...

class DeduplicationStrategy(Protocol):
    def are_duplicates(self, a: AIReview, b: AIReview) -> bool: ...

class SameFileLineStrategy:
    def are_duplicates(self, a: AIReview, b: AIReview) -> bool: ...

class SimilarIssueStrategy:
    _LINE_PROXIMITY: ClassVar[int]
    _OVERLAP_THRESHOLD: ClassVar[float]
    _STOPWORDS: ClassVar[set[str]]
    def are_duplicates(self, a: AIReview, b: AIReview) -> bool: ...

_SEVERITY_ORDER: dict[str, int]
_DEFAULT_STRATEGIES: list[DeduplicationStrategy]

def _detect_contradiction_groups(findings: list[AIReview]) -> list[list[AIReview]]: ...
def _build_synthesis_prompt(groups: list[list[AIReview]]) -> str: ...
def _parse_synthesis_response(raw: str) -> list[dict[str, Any]]: ...
def _synthesise_contradictions(
    findings: list[AIReview], ai_client: _AIClient
) -> tuple[list[AIReview], list[dict[str, Any]]]: ...
@dataclass
class ConsolidationResult:
    findings: list[AIReview]
    duplicates_removed: int
    original_count: int
    synthesis_events: list[dict[str, Any]] = ...
    @property
    def deduplication_ratio(self) -> float: ...

def consolidate(
    findings: list[AIReview],
    strategies: list[DeduplicationStrategy] | None = None,
    min_confidence: float = 0.0,
    ai_client: _AIClient | None = None,
) -> ConsolidationResult: ...
