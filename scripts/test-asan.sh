#!/usr/bin/env bash
# Runs the test suite against an AddressSanitizer + UBSan build of the modules,
# with a leak check taken before the interpreter shuts down.
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${ASAN_BUILD_DIR:-build/asan} BUILD_TYPE=Debug
bash scripts/build-dev.sh -DQUORLE_SANITIZE=ON
# The interpreter is a C program: libstdc++ must be loaded with the ASan
# runtime from the start, or ASan cannot intercept C++ throws.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc
# Full unwinding on malloc: the interpreter has no frame pointers, and the
# suppressions need whole stacks to match.
export ASAN_OPTIONS="detect_leaks=1:leak_check_at_exit=0:abort_on_error=1:detect_stack_use_after_return=0:fast_unwind_on_malloc=0:intercept_tls_get_addr=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QUORLE_LEAK_CHECK=1
run() { PYTHONPATH="$PWD/$BUILD_DIR/stage" .venv/bin/python -m pytest -p no:cacheprovider "$@"; }
if [ $# -gt 0 ]; then
    run "$@"
else
    # Two processes, each with its own leak check: smaller heaps keep
    # LeakSanitizer's stop-the-world scan short.
    run tests --ignore=tests/robustness
    run tests/robustness
fi
