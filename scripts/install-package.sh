#!/usr/bin/env bash
# Builds the package with the pinned tools in .venv and installs it there
# (pip, without build isolation or dependencies: scripts/setup.sh installed
# them). A build from scratch takes about a minute, so its progress is shown on
# standard error as it goes; pip's whole output only when it fails.
# Usage: scripts/install-package.sh LABEL [pip options...]
set -euo pipefail
cd "$(dirname "$0")/.."
label=$1
shift

log=$(mktemp)
started=$SECONDS
# A line every 15 s while nothing else shows: the compiler's first objects
# take half a minute.
(
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    while :; do
        sleep 15 &
        nap=$!
        wait "$nap"
        echo "$label: still building ($((SECONDS - started)) s)" >&2
    done
) &
beat=$!
trap 'kill "$beat" 2>/dev/null || true; rm -f "$log"' EXIT

# The compiler's step lines as they come, without the objects' folder. Read
# line by line in the shell: awk reads a pipe in blocks (mawk), which held
# every line back until the build had ended.
steps() {
    local line
    while IFS= read -r line; do
        if [[ $line =~ ^\ *(\[[0-9]+/[0-9]+\])\ Building\ CXX\ object\ CMakeFiles/[^/]+\.dir/(.*)\.o$ ]]; then
            echo "$label: ${BASH_REMATCH[1]} compiling ${BASH_REMATCH[2]}" >&2
        elif [[ $line =~ ^\ *(\[[0-9]+/[0-9]+\]\ Linking\ .*) ]]; then
            echo "$label: ${BASH_REMATCH[1]}" >&2
        fi
    done
}

echo "$label: building and installing the modules into .venv (a minute or two from scratch)" >&2
if ! .venv/bin/python -m pip install -v --no-build-isolation --no-deps "$@" . 2>&1 | tee "$log" | steps; then
    tail -n 80 "$log" >&2
    echo "$label: building or installing the package failed (pip's output above)" >&2
    exit 1
fi
echo "$label: installed ($((SECONDS - started)) s)" >&2
