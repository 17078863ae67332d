#!/bin/sh
# nbdinfo sees the export with its size and the flags the server keeps: flush, FUA, multi-conn,
# trim, zero, cache; a 4096-byte preferred block size; and the export in the list.
# Usage: test-nbd-info.sh <zyncached> [<zynctl>]
set -eu
. "$(dirname "$0")/nbd-lib.sh"
nbd_need nbdinfo
nbd_start 32

nbdinfo "$uri" >"$work/info" || nbd_fail "nbdinfo failed"
for line in 'export-size: 33554432' 'can_flush: true' 'can_fua: true' 'can_multi_conn: true' \
    'can_trim: true' 'can_zero: true' 'can_cache: true' 'is_read_only: false' \
    'block_size_preferred: 4096' 'block_size_minimum: 1' 'block_size_maximum: 33554432'; do
    grep -q "$line" "$work/info" || { cat "$work/info"; nbd_fail "nbdinfo lacks '$line'"; }
done
nbdinfo --list "nbd+unix:///?socket=$sock" | grep -q 'export="disk"' || nbd_fail "the export is not listed"
nbdinfo "nbd+unix:///nosuch?socket=$sock" >/dev/null 2>&1 && nbd_fail "an unknown export was served"
# The default export "" is the first one.
nbdinfo --size "nbd+unix:///?socket=$sock" | grep -qx 33554432 || nbd_fail "the default export differs"
nbd_stop
echo ok
