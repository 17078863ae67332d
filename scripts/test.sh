#!/usr/bin/env bash
# The tests: builds the tree with AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test, then builds the concurrent parts (kernel layer, cache memory, engine, tracking, host, filters, NBD server)
# with ThreadSanitizer and runs their tests again, and last runs each fuzz target for 20 seconds.
# Usage: scripts/test.sh [build-dir-prefix]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
prefix=${1:-build}
jobs=$(nproc)

echo "== address and undefined-behaviour sanitizers" >&2
cmake -S . -B "$prefix/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZYN_SANITIZE=address,undefined \
      -DZYN_BUILD_BENCH=OFF >/dev/null
cmake --build "$prefix/asan" -j "$jobs"
ctest --test-dir "$prefix/asan" --output-on-failure -j "$jobs" --timeout 600

echo "== thread sanitizer: the concurrent parts" >&2
concurrent=(zyn_km_tests zyn_store_tests zyn_memory_tests zyn_engine_tests zyn_tracking_tests zyn_driver_tests zyn_host_tests
            zyn_disk_tests zyn_filters_tests zyn_nbd_tests)
cmake -S . -B "$prefix/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYN_SANITIZE=thread \
      -DZYN_BUILD_BENCH=OFF >/dev/null
targets=()
for t in "${concurrent[@]}"; do
  if ninja -C "$prefix/tsan" -t targets all 2>/dev/null | grep -q "^$t:"; then
    targets+=("$t")
  fi
done
cmake --build "$prefix/tsan" -j "$jobs" --target "${targets[@]}"
pattern="^($(IFS='|'; echo "${targets[*]}"))\\."
# Death tests fork; under ThreadSanitizer they only slow the run, so they are left to the first pass.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$prefix/tsan" --output-on-failure -j "$jobs" --timeout 600 -R "$pattern" -E 'DeathTest'

echo "== fuzzing: every target for a short while" >&2
ZYN_FUZZ_BUILD="$prefix/fuzz" fuzz/run.sh 20
