#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) and runs
# each for a bounded time, starting from its seed corpus in fuzz/corpus/<target>. Inputs found
# on the way go to <build>/corpus/<target>, crashes to <build>/artifacts/<target>/.
# Usage: fuzz/run.sh [seconds-per-target] (default 60). ZYN_FUZZ_BUILD names the build
# directory (default build/fuzz). Fails when any target finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${ZYN_FUZZ_BUILD:-build/fuzz}
jobs=$(nproc)
if [ "$jobs" -gt 2 ]; then jobs=2; fi

targets=(control nbd regparse csvread exclusionlist)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYN_FUZZ=ON \
    -DZYN_BUILD_TESTS=OFF -DZYN_BUILD_BENCH=OFF -DZYN_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/zyn_fuzz_}"

failed=()
summary=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  log="$build/fuzz-$t.log"
  echo "== fuzz $t for ${seconds}s" >&2
  if "$build/fuzz/zyn_fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts/" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    summary+=("$t: ${runs:-?} executions, no crash")
  else
    tail -40 "$log" >&2
    failed+=("$t")
    summary+=("$t: FAILED (log $log, inputs in $artifacts)")
  fi
done
printf '%s\n' "${summary[@]}" >&2
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: crashes in ${failed[*]}" >&2
  exit 1
fi
