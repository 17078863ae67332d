#!/bin/sh
# The disk below the cache fails its flushes (fsync) while a file exists. Under write-back (241),
# write-through (242) and pass-through (4) a client's writes succeed but its FLUSH fails; once
# flushes work again the next FLUSH succeeds, and the export and the backing file hold the writes.
# Usage: test-nbd-faults-flush.sh <zyncached> [<zynctl>]
set -eu
. "$(dirname "$0")/nbd-lib.sh"
nbd_need qemu-io qemu-img

for policy in 241 242 4; do
    rm -f "$work/disk.img"
    rm -rf "$root"
    nbd_host_args="--disk-faults disk=flush-fail,while-file=$work/faults-on"
    nbd_start 8 "$policy"
    touch "$work/faults-on"
    qemu-io -t unsafe -f raw "$uri" -c 'write -P 0x3c 0 1M' -c 'write -P 0x4d 3000 5000' >/dev/null ||
        nbd_fail "writes failed while only flushes fail ($policy)"
    if qemu-io -t writeback -f raw "$uri" -c flush >/dev/null 2>&1; then
        nbd_fail "a FLUSH succeeded while the disk's flush failed ($policy)"
    fi
    rm "$work/faults-on"
    qemu-io -t writeback -f raw "$uri" -c flush >/dev/null || nbd_fail "a FLUSH failed once flushes worked ($policy)"
    qemu-img compare -f raw -F raw "$uri" "$work/disk.img" >/dev/null ||
        nbd_fail "the export and the backing file differ after the FLUSH ($policy)"
    qemu-io -f raw "$uri" -c 'read -P 0x3c 0 3000' -c 'read -P 0x4d 3000 5000' -c 'read -P 0x3c 8000 1040576' \
        >"$work/reads" && ! grep -q "failed" "$work/reads" || nbd_fail "the writes read back wrong ($policy)"
    nbd_stop
    grep -q "disk faults of export disk: 0 reads, 0 writes and [1-9][0-9]* flushes failed" "$work/err" ||
        nbd_fail "the fault disk failed no flush, or other requests ($policy)"
done
echo ok
