"""consolidate's duplicate search and its two built-in strategies, written
plainly in Python: the scan in the documented order, with no index.

The benchmark times plyfold.consolidate against it; the hostile-input tests
(tests/robustness) check plyfold against it, with plyfold's own strategies and
rank table passed in.
"""

from __future__ import annotations


class SameFileLine:
    def are_duplicates(self, a, b):
        # The first unequal comparison is the answer. (plyfold's strategy also
        # takes the truth of the last one, which the scan does anyway.)
        return (
            a.file_path == b.file_path
            and a.line_number == b.line_number
            and a.severity == b.severity
            and a.agent_name == b.agent_name
        )


class SimilarIssue:
    # Read through self, so that the same method also serves with plyfold's
    # strategy object (and its settings) as self.
    _LINE_PROXIMITY = 3
    _OVERLAP_THRESHOLD = 0.6
    _STOPWORDS = {"a", "an", "at", "for", "in", "is", "of", "that", "the", "this", "to"}

    def are_duplicates(self, a, b):
        if a.file_path != b.file_path:
            return False
        if abs(a.line_number - b.line_number) > self._LINE_PROXIMITY:
            return False
        if a.agent_name != b.agent_name:
            return False
        words_a = set(a.issue.lower().split()) - self._STOPWORDS
        words_b = set(b.issue.lower().split()) - self._STOPWORDS
        if not words_a:
            return False
        if not words_b:
            return False
        overlap = len(words_a & words_b) / min(len(words_a), len(words_b))
        return overlap >= self._OVERLAP_THRESHOLD


SEVERITY_ORDER = {"critical": 0, "high": 1, "medium": 2, "low": 3, "info": 4}
STRATEGIES = [SameFileLine(), SimilarIssue()]


def consolidate(findings, strategies=None, min_confidence=0.0, severity_order=None):
    """(ordered findings, duplicates_removed, original_count) of the plain scan.

    None for strategies means STRATEGIES; for severity_order, SEVERITY_ORDER.
    """
    active = strategies if strategies is not None else STRATEGIES
    order = severity_order if severity_order is not None else SEVERITY_ORDER
    original_count = len(findings)
    kept = []
    removed = 0
    for candidate in findings:
        is_dup = False
        for i, existing in enumerate(kept):
            for strategy in active:
                try:
                    if strategy.are_duplicates(candidate, existing):
                        if candidate.confidence > existing.confidence:
                            kept[i] = candidate
                        removed += 1
                        is_dup = True
                        break
                except Exception:
                    continue
            if is_dup:
                break
        if not is_dup:
            kept.append(candidate)
    filtered = [f for f in kept if f.confidence >= min_confidence]
    removed += len(kept) - len(filtered)
    ordered = sorted(filtered, key=lambda f: (order.get(f.severity, 99), -f.confidence))
    return ordered, removed, original_count
