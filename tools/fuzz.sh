#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (in build-fuzz/) and runs each for a bounded
# time: tools/fuzz.sh [seconds per target, default 60] [target ...]
# The seeds in fuzz/corpus/<target>/ are read, never written: inputs found along the way go to
# build-fuzz/corpus/<target>/, crashing inputs to build-fuzz/artifacts/. Exits non-zero on the
# first target that crashes, leaks, times out or allocates without bound.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_PER_TARGET="${1:-60}"
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(orvek_read orvek_json remote)
JOBS="${JOBS:-2}"
LOCK="${PLEXO_BUILD_LOCK:-/tmp/plexo-build.lock}"
CXX_FOR_FUZZ="${FUZZ_CXX:-clang++}"

if ! command -v "$CXX_FOR_FUZZ" >/dev/null; then
    echo "fuzz.sh: $CXX_FOR_FUZZ not found: install the Debian packages clang and libclang-rt-14-dev" >&2
    exit 1
fi

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    flock "$LOCK" cmake -S "$ROOT/fuzz" -B "$BUILD" -DCMAKE_CXX_COMPILER="$CXX_FOR_FUZZ" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
flock "$LOCK" cmake --build "$BUILD" -j"$JOBS" --target $(printf 'fuzz_%s ' "${TARGETS[@]}")

mkdir -p "$BUILD/artifacts"
total=0
for target in "${TARGETS[@]}"; do
    work="$BUILD/corpus/$target"
    mkdir -p "$work"
    log="$BUILD/$target.log"
    echo "== fuzz_$target: ${SECONDS_PER_TARGET}s"
    # Bounded inputs, a bounded heap per input (an allocation above the limit is a finding),
    # and every sanitizer report fatal.
    if ! ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:allocator_may_return_null=0" \
         UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
         "$BUILD/fuzz_$target" "$work" "$ROOT/fuzz/corpus/$target" \
            -dict="$ROOT/fuzz/orvek.dict" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
            -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
            -artifact_prefix="$BUILD/artifacts/$target-" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "fuzz.sh: fuzz_$target failed; the input is in $BUILD/artifacts/ (log: $log)" >&2
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | sed 's/cov: //')
    echo "   ${runs:-0} executions, coverage ${cov:-?} edges, corpus $(ls "$work" | wc -l) new inputs"
    total=$((total + ${runs:-0}))
done
echo "fuzz.sh: all targets clean, $total executions in all"
