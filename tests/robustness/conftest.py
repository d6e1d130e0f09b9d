"""Hypothesis profiles for the hostile-input suite.

The sanitizer run (QUORLE_LEAK_CHECK=1) is about ten times slower, so it
draws fewer examples; QUORLE_HYPOTHESIS_PROFILE picks a profile by name.
"""

from __future__ import annotations

import os

from hypothesis import HealthCheck, settings

_COMMON = dict(
    deadline=None,
    database=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)

settings.register_profile("default", max_examples=60, **_COMMON)
settings.register_profile("sanitizer", max_examples=12, **_COMMON)
settings.register_profile("thorough", max_examples=2000, **_COMMON)

_chosen = os.environ.get("QUORLE_HYPOTHESIS_PROFILE")
if not _chosen:
    _chosen = "sanitizer" if os.environ.get("QUORLE_LEAK_CHECK") == "1" else "default"
settings.load_profile(_chosen)
