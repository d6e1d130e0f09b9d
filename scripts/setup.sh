#!/usr/bin/env bash
# Creates .venv on CPython 3.12 with the pinned tools (idempotent).
set -euo pipefail
cd "$(dirname "$0")/.."

is_312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; }

find_python() {
    local candidate
    # pyenv's shim may point at another default version: look in its versions folder first.
    for candidate in ${PYTHON312:-} "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12 \
                     /usr/local/bin/python3.12 /usr/bin/python3.12; do
        if [ -x "$candidate" ] && is_312 "$candidate"; then echo "$candidate"; return 0; fi
    done
    return 1
}

if [ ! -x .venv/bin/python ] || ! is_312 .venv/bin/python; then
    python=$(find_python) || { echo "setup: no CPython 3.12 found (set PYTHON312)" >&2; exit 1; }
    echo "setup: creating .venv with $python"
    rm -rf .venv
    "$python" -m venv .venv
fi

stamp=.venv/.requirements
if ! cmp -s requirements-dev.txt "$stamp"; then
    .venv/bin/python -m pip install -q --upgrade pip==25.3
    .venv/bin/python -m pip install -q -r requirements-dev.txt
    cp requirements-dev.txt "$stamp"
fi
