#!/usr/bin/env bash
# Creates .venv on CPython 3.12 with the pinned tools (idempotent).
#   scripts/setup.sh        what building and running the package needs
#                           (requirements-build.txt)
#   scripts/setup.sh --dev  that and the test, fuzzing and typing tools
#                           (requirements-dev.txt)
# The interpreter is PYTHON312 when set; otherwise the first CPython 3.12 with
# its headers among python3.12 and python3 on PATH, pyenv's versions and the
# usual system places.
set -euo pipefail
cd "$(dirname "$0")/.."

requirements=requirements-build.txt
[ "${1:-}" = "--dev" ] && requirements=requirements-dev.txt

# Why an interpreter cannot build the modules, or nothing when it can.
refusal() {
    local python=$1 out
    if [ ! -e "$python" ]; then echo "no such file"; return; fi
    if [ ! -x "$python" ]; then echo "not executable"; return; fi
    if ! out=$("$python" -c '
import sys, sysconfig, os.path
impl, version = sys.implementation.name, "%d.%d.%d" % sys.version_info[:3]
if impl != "cpython" or sys.version_info[:2] != (3, 12):
    print(f"is {impl} {version}, not CPython 3.12")
elif not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    print(f"CPython {version} without its headers (Python.h; Debian: python3.12-dev)")
else:
    try:
        import ensurepip, venv  # noqa: F401
    except ImportError:
        print(f"CPython {version} without venv/ensurepip (Debian: python3.12-venv)")
' 2>&1); then
        echo "does not run: $(printf '%s' "$out" | head -n 1)"
        return
    fi
    printf '%s' "$out"
}

looked=()
try_python() {
    local python=$1 label=${2:-$1} why
    why=$(refusal "$python")
    if [ -z "$why" ]; then
        found=$python
        return 0
    fi
    looked+=("$label: $why")
    return 1
}

find_python() {
    local candidate
    found=
    if [ -n "${PYTHON312:-}" ]; then
        # Asked for by name: that one or none.
        try_python "$PYTHON312" "PYTHON312=$PYTHON312" && return 0
        return 1
    fi
    for candidate in python3.12 python3; do
        if command -v "$candidate" >/dev/null 2>&1; then
            try_python "$(command -v "$candidate")" "$candidate on PATH ($(command -v "$candidate"))" && return 0
        else
            looked+=("$candidate on PATH: not found")
        fi
    done
    # pyenv's shims run only the versions selected for the folder: look in its versions folder too.
    local pattern="${PYENV_ROOT:-$HOME/.pyenv}/versions/3.12*/bin/python3.12"
    local matched=0
    for candidate in $pattern; do
        [ -e "$candidate" ] || continue
        matched=1
        try_python "$candidate" && return 0
    done
    [ "$matched" = 1 ] || looked+=("$pattern: no such file")
    for candidate in /usr/local/bin/python3.12 /usr/bin/python3.12; do
        try_python "$candidate" && return 0
    done
    return 1
}

if [ ! -x .venv/bin/python ] || [ -n "$(refusal .venv/bin/python)" ]; then
    if ! find_python; then
        {
            echo "setup: no CPython 3.12 with headers and venv found. Looked at:"
            printf '  %s\n' "${looked[@]}"
            echo "Install one (Debian: apt-get install python3.12-dev python3.12-venv; or pyenv install 3.12)"
            echo "or name it with PYTHON312=/path/to/python3.12."
        } >&2
        exit 1
    fi
    echo "setup: creating .venv with $found"
    rm -rf .venv
    "$found" -m venv .venv
fi

# A stamp per requirements file, holding what was installed from it.
stamp=.venv/.installed-${requirements%.txt}
if ! cat requirements-*.txt | cmp -s - "$stamp"; then
    echo "setup: installing the pinned tools of $requirements into .venv"
    .venv/bin/python -m pip install -q --upgrade pip==25.3
    .venv/bin/python -m pip install -q -r "$requirements"
    cat requirements-*.txt >"$stamp"
fi
