#!/usr/bin/env bash
# Runs the example review on a fresh machine: creates .venv with the pinned
# build tools (no test tools), builds and installs the package into it, then
# runs the example host program over the sample change with recorded model
# replies (no network needed for the review itself). Extra arguments go to the
# example, such as --json FILE; a relative FILE is taken from the folder the
# command was run in.
set -euo pipefail
here=$PWD
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
if ! command -v "${CXX:-c++}" >/dev/null 2>&1; then
    echo "run-example: no C++ compiler found; install g++ (11 or later) or clang (14 or later), or set CXX" >&2
    exit 1
fi
bash scripts/setup.sh
bash scripts/install-package.sh run-example
cd "$here"
exec "$repo/.venv/bin/python" "$repo/examples/review_example.py" "$@"
