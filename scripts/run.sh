#!/usr/bin/env bash
# The main job: builds ZYN, starts the driver host on the embedded default machine root
# (share/default-root, copied to out/root on first use) with a demo disk image as an NBD export,
# tracks the image write-back, runs real NBD clients against it (nbdcopy, then fio's nbd engine),
# prints what the cache did, and stops the host cleanly.
# Usage: scripts/run.sh [host options...]   (e.g. --memory-mb 4096)
# Environment: ZYN_ROOT (machine root, default out/root), ZYN_DEMO_MB (image size, default 128).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZYN_BUILD_TESTS=OFF -DZYN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target zyncached zynevents zynctl
root=${ZYN_ROOT:-$PWD/out/root}
if [ ! -e "$root/registry.reg" ]; then
  mkdir -p "$root"
  cp share/default-root/registry.reg "$root/registry.reg"
fi
export ZYN_ROOT="$root"
echo "machine root: $ZYN_ROOT" >&2

# The demo disk: what a small system disk holds (programs, libraries, documentation, text and
# zeroed free space), so the codec sees realistic pages.
demo=$PWD/out/demo.img
size_mb=${ZYN_DEMO_MB:-128}
if [ ! -e "$demo" ] || [ "$(stat -c %s "$demo")" != $((size_mb << 20)) ]; then
  echo "creating the demo disk $demo ($size_mb MB)" >&2
  mkdir -p out
  {
    find /usr/bin /usr/lib /usr/share/doc /usr/share/man /usr/include -type f -size -2000k 2>/dev/null |
      head -n 20000 | xargs -d '\n' cat 2>/dev/null || true
  } | head -c $((size_mb * 3 / 4 << 20)) >"$demo"
  truncate -s "${size_mb}M" "$demo"
fi

log=$PWD/out/zyncached.log
sock=$root/run/nbd.sock
rm -f "$sock"
"$build/host/zyncached" --export "demo=$demo" "$@" 2>"$log" &
host=$!
stop_host() {
  if kill -0 "$host" 2>/dev/null; then
    kill -TERM "$host"
    wait "$host" || true
  fi
}
trap stop_host EXIT
for _ in $(seq 100); do
  [ -S "$sock" ] && break
  kill -0 "$host" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
[ -S "$sock" ] || { echo "the host did not start serving" >&2; cat "$log" >&2; exit 1; }
zynctl() { "$build/tools/zynctl" "$@"; }
zynctl track "$demo" --policy 0xF1 >&2
uri="nbd+unix:///demo?socket=$sock"
nbdinfo "$uri" | grep -E 'export-size|can_flush|can_multi_conn' >&2

echo "workload: a cold and a warm read of the whole disk (nbdcopy), then 10 s of 4 KB random" \
  "reads and writes (fio, nbd engine, iodepth 16, 70% reads) with a flush every 256 writes" >&2
nbdcopy "$uri" null:
nbdcopy "$uri" null:
fio --name=demo --ioengine=nbd --uri="$uri" --rw=randrw --rwmixread=70 --bs=4k --iodepth=16 \
  --size="$((size_mb * 3 / 4))m" --time_based --runtime=10 --fsync=256 --output-format=terse \
  --terse-version=3 >out/fio.terse
awk -F';' 'END { printf "fio: %d read IOPS, %d write IOPS\n", $8, $49 }' out/fio.terse

zynctl stats | awk '
  { v[$1] = $2 }
  END {
    hit = v["ReadHitBytes"]; miss = v["ReadMissBytes"]
    pages = v["ActiveTags"]; blocks = v["ActiveBlocks"]
    printf "read hit ratio:    %.1f%% (%.0f MB hit, %.0f MB missed)\n", (hit + miss) ? 100 * hit / (hit + miss) : 0, hit / 1048576, miss / 1048576
    printf "compression ratio: %.2f : 1 (%d pages in %d blocks of 512 bytes)\n", blocks ? pages * 8 / blocks : 0, pages, blocks
    printf "cache size:        %.1f MB of data in %.1f MB of memory\n", pages * 4096 / 1048576, blocks * 512 / 1048576
    printf "dirty pages:       %d (written back by the flush workers, or by a FLUSH)\n", v["DirtyTags"]
  }'
qemu-io -f raw "$uri" -c flush >/dev/null
zynctl stats | awk '$1 == "DirtyTags" { printf "dirty pages after a FLUSH: %d\n", $2 }'
stop_host
trap - EXIT
tail -n 2 "$log" >&2
