#!/usr/bin/env bash
# Incremental CMake build of both modules, warnings as errors, installed with
# the stand-in host package into BUILD_DIR/stage (importable with
# PYTHONPATH=BUILD_DIR/stage).
# Usage: BUILD_DIR=build/dev scripts/build-dev.sh [extra cmake -D options]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --dev
build=${BUILD_DIR:-build/dev}
# Configured on every run (quick when nothing changed), so that the options
# below hold also in a build folder made before they existed.
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
    -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DQUORLE_WERROR=ON \
    -DQUORLE_INSTALL_STANDIN_HOST=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" "$@" >/dev/null
.venv/bin/cmake --build "$build" --parallel
.venv/bin/cmake --install "$build" --prefix "$build/stage" >/dev/null
