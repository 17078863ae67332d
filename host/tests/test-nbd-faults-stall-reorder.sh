#!/bin/sh
# The disk below the cache stalls every request 2 ms and sends them down eight at a time, newest
# first (so they take effect and complete out of order). fio's nbd engine writes at random on two
# connections (4 KB and 64 KB blocks, 16 in flight each, a FLUSH every 32 writes) and reads every
# block back with crc32c verification, under write-back (241) and write-through (242). The host
# then stops cleanly, and a new host without faults serves the same blocks from the backing file.
# Usage: test-nbd-faults-stall-reorder.sh <zyncached> [<zynctl>]
set -eu
. "$(dirname "$0")/nbd-lib.sh"
nbd_need_fio
nbd_verify_job "$work/job.fio" 8m 16m fsync=32

for policy in 241 242; do
    rm -f "$work/disk.img"
    rm -rf "$root"
    nbd_host_args="--disk-faults disk=delay-ms=2,reorder=8"
    nbd_start 32 "$policy"
    timeout 100 fio --output="$work/fio.out" "$work/job.fio" || { cat "$work/fio.out"; nbd_fail "fio failed ($policy)"; }
    [ "$(nbd_stat CacheableWriteIrps)" -gt 0 ] || nbd_fail "the writes did not go through the cache ($policy)"
    nbd_stop
    held=$(sed -n 's/.*disk faults of export disk: .* \([0-9][0-9]*\) requests held.*/\1/p' "$work/err")
    [ "${held:-0}" -gt 0 ] || nbd_fail "the fault disk held no request ($policy)"

    # What fio wrote is in the backing file: fio's verify-only pass over a host without faults.
    nbd_host_args=
    nbd_start 32
    timeout 60 fio --output="$work/verify.out" --verify_only "$work/job.fio" ||
        { cat "$work/verify.out"; nbd_fail "the backing file lacks what fio wrote ($policy)"; }
    nbd_stop
done
echo ok
