#!/bin/sh
# Under write-through (242) the disk below the cache fails every write touching the 64 KB at 1 MB
# and every read touching the 4 KB at 5 MB. A client writing 0..2 MB in 64 KB blocks sees exactly
# one write fail, although the cache held the pages it wrote (they were read first); reading
# 4..6 MB, pages the cache lacks, exactly one read fails. Every other byte is right: the failed
# write left the old bytes, which the export serves too (the cache does not keep the refused
# data), before and after a clean stop.
# Usage: test-nbd-faults-write-through.sh <zyncached> [<zynctl>]
set -eu
. "$(dirname "$0")/nbd-lib.sh"
nbd_need qemu-io nbdcopy
nbd_need_fio

yes "a line of the disk as it was" | head -c 8M >"$work/disk.img"
cp "$work/disk.img" "$work/expected.img"
head -c 2M /dev/zero | tr '\0' 'Z' | dd of="$work/expected.img" conv=notrunc 2>/dev/null
dd if="$work/disk.img" of="$work/expected.img" bs=64k skip=16 seek=16 count=1 conv=notrunc 2>/dev/null

nbd_host_args="--disk-faults disk=write-fail=1m+64k,read-fail=5m+4k,while-file=$work/faults-on"
nbd_start 8 242
qemu-io -f raw "$uri" -c 'read 0 4M' >/dev/null || nbd_fail "reading 0..4 MB failed before the faults"
[ "$(nbd_stat ActiveTags)" -gt 0 ] || nbd_fail "the cache holds nothing after the first read"
touch "$work/faults-on"

nbd_fio write --rw=write --bs=64k --size=2m --iodepth=8 --buffer_pattern=0x5a
[ "$(nbd_fio_errors write)" = 1 ] || nbd_fail "$(nbd_fio_errors write) writes failed, not 1"
nbd_fio read --rw=read --bs=4k --offset=4m --size=2m --iodepth=8
[ "$(nbd_fio_errors read)" = 1 ] || nbd_fail "$(nbd_fio_errors read) reads failed, not 1"
qemu-io -f raw "$uri" -c 'read -P 0x5a 0 1M' -c 'read -P 0x5a 1088k 960k' >"$work/reads" &&
    ! grep -q "failed" "$work/reads" || nbd_fail "the written blocks read back wrong: $(cat "$work/reads")"

rm "$work/faults-on"
nbdcopy "$uri" "$work/back.img" || nbd_fail "reading the export failed once the faults were gone"
cmp "$work/expected.img" "$work/back.img" || nbd_fail "the export serves other bytes than the disk should hold"
nbd_stop
cmp "$work/expected.img" "$work/disk.img" || nbd_fail "the backing file differs after the stop"
grep -q "disk faults of export disk: 1 reads, 1 writes" "$work/err" || nbd_fail "the fault disk failed other requests"
echo ok
