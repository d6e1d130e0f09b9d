"""The host's review records."""

from __future__ import annotations

from dataclasses import dataclass, field


@dataclass
class FileChange:
    """One changed file of a pull request."""

    file_path: str
    diff: str
    status: str = "modified"


@dataclass
class AIReview:
    """One finding of a review agent, or one synthesised by the consolidator."""

    file_path: str
    line_number: int
    severity: str
    issue: str
    suggestion: str
    confidence: float
    agent_name: str
    category: str = ""
    synthesised_from: list[tuple[str, str]] = field(default_factory=list)


@dataclass
class SharedAnalysisResult:
    """What the host's shared analysis found out about a change."""

    languages: list[str] = field(default_factory=list)
    risk_areas: list[str] = field(default_factory=list)
    summary: str = ""


@dataclass
class AIConfig:
    """The part of the host configuration the agent layer reads."""

    custom_agents_dir: str | None = None
