#!/bin/sh
# fio's nbd engine on two connections (one job each, on its own half of the export) writes 4 KB
# and 64 KB blocks at random under write-back, flushing now and then, and reads every block back
# with crc32c verification, while the engine's flush workers run underneath.
# Usage: test-nbd-fio-verify.sh <zyncached> [<zynctl>]
set -eu
. "$(dirname "$0")/nbd-lib.sh"
nbd_need_fio
nbd_start 64 241
nbd_verify_job "$work/job.fio" 16m 32m fsync=64 randrepeat=0
fio --output="$work/fio.out" "$work/job.fio" || { cat "$work/fio.out"; nbd_fail "fio failed"; }
grep -q "verify" "$work/fio.out" && grep -qi "bad\|mismatch" "$work/fio.out" && nbd_fail "fio saw bad data"
[ "$(nbd_stat CacheableWriteIrps)" -gt 0 ] || nbd_fail "the writes did not go through the cache"
nbd_stop
echo ok
