#!/bin/sh
# fio's nbd engine on two connections (one job each, on its own half of the export) writes 4 KB
# and 64 KB blocks at random under write-back, flushing now and then, and reads every block back
# with crc32c verification, while the engine's flush workers run underneath.
# Usage: test-nbd-fio-verify.sh <zyncached> [<zynctl>]
set -eu
. "$(dirname "$0")/nbd-lib.sh"
nbd_need fio
fio --enghelp=nbd >/dev/null 2>&1 || { echo "SKIP: fio has no nbd engine"; exit 77; }
nbd_start 64 241
cat >"$work/job.fio" <<JOB
[global]
ioengine=nbd
uri=$uri
rw=randwrite
bssplit=4k/70:64k/30
iodepth=16
size=16m
verify=crc32c
verify_fatal=1
do_verify=1
fsync=64
randrepeat=0
[a]
offset=0
[b]
offset=32m
JOB
# fio leaves its verify state files in the current directory: the work directory, not the caller's.
(cd "$work" && fio --output="$work/fio.out" "$work/job.fio") || { cat "$work/fio.out"; nbd_fail "fio failed"; }
grep -q "verify" "$work/fio.out" && grep -qi "bad\|mismatch" "$work/fio.out" && nbd_fail "fio saw bad data"
[ "$(nbd_stat CacheableWriteIrps)" -gt 0 ] || nbd_fail "the writes did not go through the cache"
nbd_stop
echo ok
