#!/usr/bin/env bash
# Builds crewmint and plyfold against a host's own CPython 3.12 and installs
# them into the host's package folder: the modules and their type stubs into
# its subpackage SUBPACKAGE (default review, the folder holding the host's
# models.py, ai_client.py and agent_names.py), the built-in agent definitions
# into the folder agents beside that subpackage. Nothing else in the host is
# touched.
#
# The build uses the project's own pinned tools in .venv (CMake, Ninja,
# pybind11; scripts/setup.sh installs them), so the host's interpreter needs
# nothing but its headers and PyYAML, which the modules import: pybind11 is a
# build tool only. Both are checked before anything is built. The build folder
# is kept per interpreter (build/host-*, or QUORLE_HOST_BUILD_DIR), so that a
# second install is quick.
#
# Usage: scripts/install-into-host.sh HOST_PACKAGE_DIR HOST_PYTHON [SUBPACKAGE]
set -euo pipefail

usage="usage: scripts/install-into-host.sh HOST_PACKAGE_DIR HOST_PYTHON [SUBPACKAGE]"
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "$usage" >&2
    exit 2
fi
here=$PWD
absolute() { case $1 in /*) printf '%s' "$1" ;; *) printf '%s' "$here/$1" ;; esac; }
package=$(absolute "$1")
python=$2
subpackage=${3:-review}
# A bare name is looked up on PATH, as the shell would.
if [[ $python != */* ]]; then
    python=$(command -v "$python") || { echo "install-into-host: $2 is not on PATH" >&2; exit 1; }
fi
python=$(absolute "$python")

if [ ! -d "$package" ]; then
    echo "install-into-host: $package is not a folder (the host package, such as /srv/app/acme)" >&2
    exit 1
fi
if [ "$subpackage" != "." ] && [ ! -d "$package/$subpackage" ]; then
    echo "install-into-host: $package has no subpackage folder $subpackage (give its name as the third argument)" >&2
    exit 1
fi
missing=()
for module in models ai_client agent_names; do
    [ -e "$package/$subpackage/$module.py" ] || [ -e "$package/$subpackage/$module/__init__.py" ] || missing+=("$module")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "install-into-host: warning: $package/$subpackage has no ${missing[*]}; the modules import them from there" >&2
fi

cd "$(dirname "$0")/.."
# The modules are tied to the ABI of the interpreter that imports them, and
# import yaml at their own import: a host without PyYAML would fail only then.
pyyaml=$(sed -n 's/^dependencies = \["PyYAML>=\([0-9.]*\)"\]$/\1/p' pyproject.toml)
[ -n "$pyyaml" ] || { echo "install-into-host: pyproject.toml names no lower bound for PyYAML" >&2; exit 1; }
if ! version=$("$python" - "$python" "$pyyaml" 2>&1 <<'EOF'
import os.path, re, sys, sysconfig
python, lowest = sys.argv[1:]
if sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 12):
    sys.exit("is %s %d.%d, not CPython 3.12" % (sys.implementation.name, *sys.version_info[:2]))
if not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    sys.exit("has no headers (Python.h): install them, e.g. python3.12-dev on Debian")
install = f"install it with: {python} -m pip install 'PyYAML>={lowest}'"
try:
    import yaml
except ImportError:
    sys.exit(f"cannot import yaml, and the modules need PyYAML {lowest} or later: {install}")
def release(text):
    return tuple(int(part) for part in re.findall(r"\d+", text)[:3])
if release(yaml.__version__) < release(lowest):
    sys.exit(f"has PyYAML {yaml.__version__}, and the modules need {lowest} or later: {install}")
print(sys.version.split()[0])
EOF
); then
    echo "install-into-host: $python $version" >&2
    exit 1
fi
if ! command -v "${CXX:-c++}" >/dev/null 2>&1; then
    echo "install-into-host: no C++ compiler found; install g++ (11 or later) or clang (14 or later), or set CXX" >&2
    exit 1
fi

bash scripts/setup.sh
build=${QUORLE_HOST_BUILD_DIR:-build/host-$(printf '%s' "$python" | sha256sum | cut -c1-12)}
echo "install-into-host: building for CPython $version ($python) in $build"
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
    -DCMAKE_BUILD_TYPE=Release \
    -DQUORLE_WERROR="${QUORLE_WERROR:-OFF}" \
    -DPython_EXECUTABLE="$python" \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" \
    -DQUORLE_HOST_PACKAGE_DIR="$package" \
    -DQUORLE_HOST_SUBPACKAGE="$subpackage" >/dev/null
.venv/bin/cmake --build "$build" --parallel
.venv/bin/cmake --install "$build" | sed -n 's/^-- \(Installing\|Up-to-date\): /install-into-host: /p'
dotted=$(basename "$package")
[ "$subpackage" = "." ] || dotted+=".${subpackage//\//.}"
echo "install-into-host: done; the host imports them as $dotted.crewmint and $dotted.plyfold"
