#!/usr/bin/env bash
# Static checks of the project's C++ (src/): clang-format (.clang-format) and
# clang-tidy (.clang-tidy) over the compile commands of a configured build in
# LINT_BUILD_DIR (default build/lint). Fails on any finding.
# Usage: scripts/lint.sh [--fix]   (--fix rewrites the sources with clang-format first)
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
[ "${1:-}" = "--fix" ] && fix=1

# CI runs as root on a fresh Debian 12 machine: install the tools when missing.
missing=()
for tool in clang-format clang-tidy clang++; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    packages=(clang-format clang-tidy clang)
    apt-get install -y -q "${packages[@]}" >/dev/null 2>&1 ||
        { apt-get update -q >/dev/null && apt-get install -y -q "${packages[@]}" >/dev/null; }
fi

mapfile -t sources < <(find src -name '*.cpp' -o -name '*.hpp' | sort)
status=0

if [ "$fix" = 1 ]; then
    clang-format -i --style=file "${sources[@]}"
fi
echo "lint: clang-format ($(clang-format --version | grep -o 'version [0-9.]*'))"
if ! clang-format --dry-run --Werror --style=file "${sources[@]}"; then
    echo "lint: clang-format would change the files above (scripts/lint.sh --fix applies it)" >&2
    status=1
fi

# pybind11's constructors of new objects report a failed allocation as a
# plain C++ error (a SystemError at the boundary, an assertion failure in
# debug builds); pybridge/objects.hpp has the checked ones.
echo "lint: unchecked constructors of new objects"
if grep -rnE 'py::(list|dict|tuple|set|int_|float_|bytes)\s*\(|py::str\s*\(\s*"|make_tuple' src \
    --include='*.cpp' --include='*.hpp' | grep -v '^src/pybridge/objects.hpp:'; then
    echo "lint: make the objects above with pybridge::new_list, new_dict, new_tuple, new_set, new_text," \
        "new_int or new_float" >&2
    status=1
fi

bash scripts/setup.sh
build=${LINT_BUILD_DIR:-build/lint}
# Configured afresh each time so that new source files are listed; nothing is built.
CXX=clang++ .venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DQUORLE_WERROR=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null

echo "lint: clang-tidy ($(clang-tidy --version | grep -o 'version [0-9.]*'))"
mapfile -t units < <(find src -name '*.cpp' | sort)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! printf '%s\n' "${units[@]}" |
    xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet >"$log" 2>&1; then
    status=1
fi
# Only the findings; clang-tidy's own counts of suppressed warnings are noise.
grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^[0-9]+ warnings? treated as errors$' "$log" || true
if [ "$status" = 0 ]; then
    echo "lint: no findings"
else
    echo "lint: findings above" >&2
fi
exit "$status"
