#!/usr/bin/env bash
# Runs the test suite against an AddressSanitizer + UBSan build of the modules,
# with a leak check taken before the interpreter shuts down, in parallel: a
# worker process per core (pytest-xdist), each checking its own heap. Extra
# arguments go to pytest (-n 0 runs the tests in one process).
# QUORLE_ASAN_FULL_STACKS=1 records whole allocation stacks (see below).
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${ASAN_BUILD_DIR:-build/asan} BUILD_TYPE=Debug
bash scripts/build-dev.sh -DQUORLE_SANITIZE=ON
# The interpreter is a C program: libstdc++ must be loaded with the ASan
# runtime from the start, or ASan cannot intercept C++ throws.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc
# Allocation stacks are taken by frame pointers, which the interpreter has
# none of: a stack ends at its first interpreter function. Full unwinding
# made the run some 30 times slower; the checks are the same either way (the
# leak check holds the running frames' objects itself, tests/conftest.py).
# For whole stacks in a report, run again with QUORLE_ASAN_FULL_STACKS=1.
unwind=1
[ "${QUORLE_ASAN_FULL_STACKS:-}" = 1 ] && unwind=0
export ASAN_OPTIONS="detect_leaks=1:leak_check_at_exit=0:abort_on_error=1:detect_stack_use_after_return=0:fast_unwind_on_malloc=$unwind:intercept_tls_get_addr=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QUORLE_LEAK_CHECK=1
[ $# -gt 0 ] || set -- tests
# Tests that share a costly fixture carry an xdist_group mark: one worker each.
status=0
PYTHONPATH="$PWD/$BUILD_DIR/stage" .venv/bin/python -m pytest -p no:cacheprovider -n auto --dist loadgroup "$@" ||
    status=$?
if [ "$status" != 0 ] && [ "$unwind" = 1 ]; then
    echo "test-asan: for whole allocation stacks in the reports, run again with QUORLE_ASAN_FULL_STACKS=1" >&2
fi
exit "$status"
