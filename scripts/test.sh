#!/usr/bin/env bash
# Sets up .venv with the development tools, builds and installs the package
# into it with warnings as errors, then runs the tests. Extra arguments go to
# pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --dev
# Builds made by the tests (host install, pip installs) are the project's own too.
export QUORLE_WERROR=${QUORLE_WERROR:-ON}
bash scripts/install-package.sh test -C cmake.define.QUORLE_WERROR="$QUORLE_WERROR"
.venv/bin/python -m pytest "$@"
