#!/usr/bin/env bash
# Sets up .venv with the development tools, builds and installs the package
# into it with warnings as errors, then runs the tests in parallel, a worker
# process per core (pytest-xdist; -n 0 runs them in this process). Extra
# arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --dev
# Builds made by the tests (host install, pip installs) are the project's own too.
export QUORLE_WERROR=${QUORLE_WERROR:-ON}
bash scripts/install-package.sh test -C cmake.define.QUORLE_WERROR="$QUORLE_WERROR"
# Tests that share a costly fixture carry an xdist_group mark: one worker each.
.venv/bin/python -m pytest -n auto --dist loadgroup "$@"
