#!/bin/sh
# nbdcopy writes a 48 MB image in and reads it back byte-identical under write-back (241),
# write-through (242) and pass-through (4); the cache holds pages under the first two and
# none under the third. With nothing dirty (write-through) the flush leaves the pages cached. (CI uses 48 MB; the 256 MB run is bench/nbd/run.sh --copy-check.)
# Usage: test-nbd-copy-policies.sh <zyncached> [<zynctl>]
set -eu
. "$(dirname "$0")/nbd-lib.sh"
nbd_need nbdcopy
# Half random, half text: pages the codec compresses and pages it cannot.
head -c 24M /dev/urandom >"$work/src.img"
yes "zyn compressed page cache test line" | head -c 24M >>"$work/src.img"

for policy in 241 242 4; do
    rm -f "$work/disk.img" "$work/back.img"
    rm -rf "$root"
    nbd_start 48 "$policy"
    nbdcopy --flush "$work/src.img" "$uri" || nbd_fail "nbdcopy in failed ($policy)"
    [ "$(nbd_stat DirtyTags)" = 0 ] || nbd_fail "dirty pages after the flush ($policy)"
    if [ "$policy" = 242 ]; then
        [ "$(nbd_stat ActiveTags)" -gt 0 ] || nbd_fail "the flush emptied the cache under write-through"
    fi
    nbdcopy "$uri" "$work/back.img" || nbd_fail "nbdcopy out failed ($policy)"
    cmp "$work/src.img" "$work/back.img" || nbd_fail "read back differs under policy $policy"
    pages=$(nbd_stat ActiveTags)
    if [ "$policy" = 4 ]; then
        [ "$pages" = 0 ] || nbd_fail "pass-through entered $pages pages"
    else
        [ "$pages" -gt 0 ] || nbd_fail "policy $policy entered nothing into the cache"
    fi
    nbd_stop
    cmp "$work/src.img" "$work/disk.img" || nbd_fail "the backing file differs after the stop ($policy)"
done
echo ok
