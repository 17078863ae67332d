#!/usr/bin/env bash
# The main job: builds ZYN and runs the driver host on the embedded default machine root
# (share/default-root, copied to out/root on first use), then shows the event log.
# Usage: scripts/run.sh [host options...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZYN_BUILD_TESTS=OFF -DZYN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target zyncached zynevents
root=${ZYN_ROOT:-$PWD/out/root}
if [ ! -e "$root/registry.reg" ]; then
  mkdir -p "$root"
  cp share/default-root/registry.reg "$root/registry.reg"
fi
export ZYN_ROOT="$root"
echo "machine root: $ZYN_ROOT" >&2
"$build/host/zyncached" --once "$@"
