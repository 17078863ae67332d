#!/bin/sh
# qemu-io writes through the export under write-back (whole pages, partial pages, zeroes, FUA);
# after its flush the export and its backing file compare equal with qemu-img compare, while the
# host still runs and the cache still holds the pages.
# Usage: test-nbd-qemu-compare.sh <zyncached> [<zynctl>]
set -eu
. "$(dirname "$0")/nbd-lib.sh"
nbd_need qemu-img qemu-io
nbd_start 32 241
qemu-io -f raw "$uri" \
    -c 'write -P 0x5a 0 4M' -c 'write -P 0x33 1000 777' -c 'write -P 0x44 8190 9000' \
    -c 'write -z 1M 64k' -c "write -f -P 0x66 20M 12k" -c 'flush' >/dev/null ||
    nbd_fail "qemu-io failed"
qemu-img compare -f raw -F raw "$uri" "$work/disk.img" || nbd_fail "export and backing file differ after the flush"
qemu-io -f raw "$uri" -c 'read -P 0x33 1000 777' -c 'read -P 0x44 8190 9000' -c 'read -P 0 1M 64k' \
    -c 'read -P 0x66 20M 12k' >"$work/reads" || nbd_fail "qemu-io read back failed"
grep -q "Pattern verification failed" "$work/reads" && nbd_fail "read back wrong data"
[ "$(nbd_stat ActiveTags)" -gt 0 ] || nbd_fail "nothing is cached"
nbd_stop
qemu-img compare -f raw -F raw "$work/disk.img" "$work/disk.img" >/dev/null
echo ok
