# Type stubs of the extension module crewmint: review-agent definitions and one
# agent's review run. Each signature is the module's own, with the annotation
# the module stores for it; the host types that the module names only in those
# annotations (its model client, configuration and shared-analysis result) are
# written as the protocols below, holding just what the module uses of them.
# scripts and CI check this file against the built module with mypy's stubtest.

from __future__ import annotations as annotations

import logging
import re
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING as TYPE_CHECKING
from typing import Any, Protocol, type_check_only

from .models import AIReview, FileChange

@type_check_only
class _Completion(Protocol):
    # The model's reply; None, as the host's own client allows, yields no
    # findings and a parse-error progress line.
    @property
    def text(self) -> str | None: ...

@type_check_only
class _AIClient(Protocol):
    # One call per review run: the message list, then these keywords.
    def complete(
        self,
        messages: list[dict[str, str]],
        /,
        *,
        system: list[dict[str, Any]],
        cache_key: str,
        agent_name: str,
    ) -> _Completion: ...

@type_check_only
class _AIConfig(Protocol):
    # A folder of custom agent definitions; none or empty: no custom agents.
    @property
    def custom_agents_dir(self) -> str | None: ...

@type_check_only
class _SharedAnalysisResult(Protocol):
    @property
    def languages(self) -> Iterable[str]: ...
    @property
    def risk_areas(self) -> Iterable[str]: ...
    @property
    def summary(self) -> object: ...

logger: logging.Logger

_KNOWN_CATEGORIES: frozenset[str]
_AGENT_CANONICAL_CATEGORY: dict[str, str]
_REVIEW_INSTRUCTIONS: str
_SEV_MAP: dict[str, str]

@dataclass
class AgentDefinition:
    name: str
    display_name: str
    role: str
    system_prompt: str
    focus_areas: list[str] = ...
    trigger_patterns: list[str] = ...
    severity_default: str = "minor"
    enabled: bool = True
    version: str = "1.0"

def _normalise_category(raw: str, agent_name: str) -> str: ...

class LoadedAgent:
    def __init__(self, definition: AgentDefinition, client: _AIClient) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def definition(self) -> AgentDefinition: ...
    def analyse(self, changes: list[FileChange], shared: _SharedAnalysisResult | None = None) -> list[AIReview]: ...

class AgentDefinitionParser(Protocol):
    def can_parse(self, path: Path) -> bool: ...
    def parse(self, path: Path) -> AgentDefinition: ...

class YAMLAgentParser:
    def can_parse(self, path: Path) -> bool: ...
    def parse(self, path: Path) -> AgentDefinition: ...

_FRONTMATTER_RE: re.Pattern[str]

class MarkdownAgentParser:
    def can_parse(self, path: Path) -> bool: ...
    def parse(self, path: Path) -> AgentDefinition: ...

_DEFAULT_PARSERS: list[AgentDefinitionParser]

def load_agent_definition(path: str | Path) -> AgentDefinition: ...
def load_agents_from_dir(
    directory: str | Path, client: _AIClient, parsers: list[AgentDefinitionParser] | None = None
) -> list[LoadedAgent]: ...
def _is_safe_path(file_path: Path, base_dir: Path) -> bool: ...

# The module annotates custom_agents_dir as str; none and the empty text are
# accepted too and mean that there is no custom agents folder.
def load_custom_agents(
    custom_agents_dir: str | None, parsers: list[AgentDefinitionParser] | None = None
) -> list[AgentDefinition]: ...
def load_all_agents(config: _AIConfig, client: _AIClient, builtin_agents_dir: str | None = None) -> list[LoadedAgent]: ...
def _dict_to_definition(data: dict[Any, Any], source: str = "") -> AgentDefinition: ...
def _build_diff_text(changes: list[FileChange]) -> str: ...
def _build_shared_context(shared: _SharedAnalysisResult) -> str: ...
