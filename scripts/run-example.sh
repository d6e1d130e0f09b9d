#!/usr/bin/env bash
# Runs the example review on a fresh machine: creates .venv with the pinned
# tools, builds and installs the package into it, then runs the example host
# program over the sample change with recorded model replies (no network
# needed for the review itself). Extra arguments go to the example, such as
# --json FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v "${CXX:-c++}" >/dev/null 2>&1; then
    echo "run-example: no C++ compiler found; install g++ (11 or later) or clang (14 or later), or set CXX" >&2
    exit 1
fi
bash scripts/setup.sh
echo "run-example: building and installing the modules into .venv" >&2
.venv/bin/python -m pip install -q --no-build-isolation --no-deps .
exec .venv/bin/python examples/review_example.py "$@"
