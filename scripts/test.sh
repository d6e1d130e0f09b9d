#!/usr/bin/env bash
# Sets up, builds and installs the package into .venv, then runs the tests.
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q --no-build-isolation --no-deps .
.venv/bin/python -m pytest "$@"
