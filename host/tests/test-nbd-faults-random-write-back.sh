#!/bin/sh
# Under write-back (241) the disk below the cache fails one write in five at random (seeded),
# and stalls and reorders requests. fio's nbd engine writes at random on two connections and reads
# every block back with crc32c verification: every write is acknowledged from the cache and reads
# back right. FLUSHes are then sent until one succeeds: a refused page stays dirty and is tried
# again (by the cache itself, or by the next FLUSH), so one succeeds within a few (usually the
# first), and after it nothing is dirty and the backing file holds every block (a new host without
# faults verifies them with fio's verify-only pass).
# Usage: test-nbd-faults-random-write-back.sh <zyncached> [<zynctl>]
set -eu
. "$(dirname "$0")/nbd-lib.sh"
nbd_need qemu-io
nbd_need_fio
nbd_verify_job "$work/job.fio" 6m 16m

nbd_host_args="--disk-faults disk=write-fail-rate=0.2,seed=11,delay-ms=1,reorder=4"
nbd_start 32 241
timeout 60 fio --output="$work/fio.out" "$work/job.fio" || { cat "$work/fio.out"; nbd_fail "fio failed"; }
[ "$(nbd_stat DirtyTags)" -gt 0 ] || nbd_fail "nothing is dirty after the writes"
flushes=0
until qemu-io -f raw "$uri" -c flush >"$work/flush" 2>&1; do
    flushes=$((flushes + 1))
    [ $flushes -lt 12 ] || nbd_fail "$flushes FLUSHes failed in a row"
done
[ "$(nbd_stat DirtyTags)" = 0 ] || nbd_fail "dirty pages left after a FLUSH that succeeded"
nbd_stop
failed=$(sed -n 's/.*disk faults of export disk: [0-9]* reads, \([0-9]*\) writes.*/\1/p' "$work/err")
[ "${failed:-0}" -gt 0 ] || nbd_fail "no write-back failed"

nbd_host_args=
nbd_start 32
timeout 60 fio --output="$work/verify.out" --verify_only "$work/job.fio" ||
    { cat "$work/verify.out"; nbd_fail "the backing file lacks acknowledged writes after the FLUSH"; }
nbd_stop
echo "ok ($failed write-backs failed; $flushes FLUSHes failed before one succeeded)"
