#!/usr/bin/env bash
# The C++ suite under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/), and the
# concurrency tests under ThreadSanitizer (build-tsan/). Every sanitizer report is fatal; the
# script exits non-zero on any failing test or report.
#   tools/sanitize.sh [asan|tsan ...]     (both by default)
# Builds run under the shared build lock with -j$JOBS (default 2).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-2}"
LOCK="${PLEXO_BUILD_LOCK:-/tmp/plexo-build.lock}"
CXX_SAN="${SANITIZE_CXX:-g++}"
CC_SAN="${SANITIZE_CC:-gcc}"
STAGES=("$@")
[ ${#STAGES[@]} -eq 0 ] && STAGES=(asan tsan)

# The tests that run several threads at once: those run under ThreadSanitizer.
TSAN_FILTER="${TSAN_FILTER:-*Concurrent*:*ReliabilityThreads*:*Large*}"

# Configures `dir` with the given flags (the compiler only on the first run: CMake cannot
# change it later); unchanged flags keep the next build incremental.
configure() {
    local dir="$1"
    shift
    local compilers=()
    [ -f "$ROOT/$dir/CMakeCache.txt" ] || compilers=(-DCMAKE_CXX_COMPILER="$CXX_SAN" -DCMAKE_C_COMPILER="$CC_SAN")
    flock "$LOCK" cmake -S "$ROOT" -B "$ROOT/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLEXO_BUILD_PYTHON=OFF \
        "${compilers[@]}" "$@" >/dev/null
}

# Runs the test binary of `dir`; fails on a failing test and on any sanitizer report in its
# output (a report that did not stop the process still fails the stage). The framework's tests
# find the PLAIN test plug-in by themselves, and it alone; the others get the ORVEK plug-in.
# run_tests BUILD_DIR TEST_PROGRAM [gtest arguments]
run_tests() {
    local dir="$1" program="$2" log="$ROOT/$1/sanitize-$2.log"
    shift 2
    local status=0
    local plugins=(PLEXO_PLUGIN_PATH="$ROOT/$dir/lib/plexo/plugins")
    if [ "$program" = plexo_framework_tests ]; then
        plugins=(-u PLEXO_PLUGIN_PATH -u PLEXO_NO_DEFAULT_PLUGIN_FOLDER)
    elif [ "$program" = format_conformance_tests ]; then
        # Every plug-in of the build (ORVEK and PLAIN, each in its folder), as the program knows them.
        plugins=(-u PLEXO_PLUGIN_PATH PLEXO_NO_DEFAULT_PLUGIN_FOLDER=1)
    fi
    (cd "$ROOT/$dir" && env "${plugins[@]}" "./tests/$program" --gtest_brief=1 "$@") \
        >"$log" 2>&1 || status=$?
    if [ $status -ne 0 ] || grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer' "$log"; then
        grep -E -A40 'Sanitizer|runtime error:|\[  FAILED  \]' "$log" | head -n 150 >&2 || tail -n 80 "$log" >&2
        echo "sanitize.sh: $dir: tests failed or a sanitizer reported (exit $status); full log: $log" >&2
        return 1
    fi
    grep -E '^\[  PASSED  \]|tests? (ran|skipped)|^\[  SKIPPED \]' "$log" || true
}

for stage in "${STAGES[@]}"; do
    start=$(date +%s)
    case "$stage" in
    asan)
        # gcc leaves float-cast-overflow out of -fsanitize=undefined; it guards every
        # number-to-integer conversion of header values.
        configure build-asan -DPLEXO_SANITIZE=ON \
            "-DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all -fsanitize=float-cast-overflow" \
            "-DCMAKE_C_FLAGS=-fno-sanitize-recover=all -fsanitize=float-cast-overflow"
        flock "$LOCK" cmake --build "$ROOT/build-asan" -j"$JOBS" --target plexo_tests plexo-orvek storage_conformance_tests \
            format_conformance_tests plexo_framework_tests plexo-plain
        (
            export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
            export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
            run_tests build-asan plexo_tests && run_tests build-asan storage_conformance_tests &&
                run_tests build-asan format_conformance_tests && run_tests build-asan plexo_framework_tests
        )
        ;;
    tsan)
        configure build-tsan "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" \
            "-DCMAKE_C_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" \
            -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
        flock "$LOCK" cmake --build "$ROOT/build-tsan" -j"$JOBS" --target plexo_tests plexo-orvek storage_conformance_tests \
            format_conformance_tests plexo_framework_tests plexo-plain
        (
            export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
            run_tests build-tsan plexo_tests --gtest_filter="$TSAN_FILTER" &&
                run_tests build-tsan storage_conformance_tests --gtest_filter="$TSAN_FILTER" &&
                run_tests build-tsan format_conformance_tests --gtest_filter="$TSAN_FILTER" &&
                run_tests build-tsan plexo_framework_tests --gtest_filter="$TSAN_FILTER"
        )
        ;;
    *)
        echo "sanitize.sh: unknown stage '$stage' (asan or tsan)" >&2
        exit 2
        ;;
    esac
    echo "sanitize.sh: $stage clean in $(( $(date +%s) - start )) s"
done
