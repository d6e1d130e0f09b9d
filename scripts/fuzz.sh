#!/usr/bin/env bash
# Coverage-guided fuzzing (atheris) of the definition parsers and the three
# reply paths. The modules are built with clang's coverage instrumentation and
# AddressSanitizer into FUZZ_BUILD_DIR (default build/fuzz); each target then
# runs for FUZZ_SECONDS (default 25) from the seed corpus in fuzz/corpus/,
# as many targets at a time as there are cores (FUZZ_JOBS).
# A crash input lands in FUZZ_BUILD_DIR/crashes/; keep it as a regression
# fixture in fuzz/regressions/<target>/, which the test suite replays.
# Usage: scripts/fuzz.sh [target...]   (targets: definitions analyse synthesis reply_threads hostile)
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q clang >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get install -y -q clang >/dev/null; }
fi

bash scripts/setup.sh --dev
build=${FUZZ_BUILD_DIR:-build/fuzz}
CXX=clang++ BUILD_DIR=$build BUILD_TYPE=RelWithDebInfo bash scripts/build-dev.sh \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,fuzzer-no-link"

seconds=${FUZZ_SECONDS:-25}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(definitions analyse synthesis reply_threads hostile)

runtime=$(.venv/bin/python -c 'import atheris; print(atheris.path())')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/crashes"

# libFuzzer and the ASan runtime come from atheris; libstdc++ is loaded with
# them from the start so that ASan intercepts C++ throws. The interpreter's
# own shutdown leaks, so the leak check stays off here (the test suite's
# sanitizer run does it).
export LD_PRELOAD="$runtime/asan_with_fuzzer.so $(g++ -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:detect_stack_use_after_return=0"
export PYTHONPATH="$PWD/$build/stage:$PWD/fuzz"

# The targets run side by side, as many at a time as there are cores
# (FUZZ_JOBS), each for its own FUZZ_SECONDS.
jobs=${FUZZ_JOBS:-$(nproc)}
fuzz_target() {
    local target=$1 status=0
    mkdir -p "$work/$target"
    .venv/bin/python fuzz/run.py "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 \
        -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" \
        "$work/$target" "fuzz/corpus/$target" >"$work/$target.log" 2>&1 || status=$?
    echo "$status" >"$work/$target.status"
}
running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    echo "fuzz: $target for ${seconds}s"
    fuzz_target "$target" &
    running=$((running + 1))
done
wait

failed=()
for target in "${targets[@]}"; do
    if [ "$(cat "$work/$target.status")" != 0 ]; then
        failed+=("$target")
        tail -n 60 "$work/$target.log"
    else
        grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$work/$target.log" | sed "s/^/fuzz: $target /"
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: failing targets: ${failed[*]} (inputs in $build/crashes/)" >&2
    exit 1
fi
echo "fuzz: all targets passed"
