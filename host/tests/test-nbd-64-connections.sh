#!/bin/sh
# 64 NBD connections at once, up to 100 requests in flight on each, against a write-back export on
# the smallest machine the driver accepts (2016 MB) with a 128 MB cache budget over a 192 MB
# disk: every read verified against the model of zynnbdtorture (reads may overlap writes in
# flight, and must then return each byte as it was before or as a racing write wrote it), then the
# whole disk read back and verified. The cache grows from its first chunks to the budget under the load; afterwards zeros
# are written over the whole disk, whose pages take no blocks, and the resize worker drains
# chunks. Nothing may hang (a request unanswered for 60 s fails the run), and the
# host must stop cleanly without leaking pool.
# ZYN_LOAD_SECONDS (default 10) runs the load longer by hand.
# Usage: test-nbd-64-connections.sh <zyncached> [<zynctl>]
set -eu
. "$(dirname "$0")/nbd-lib.sh"
nbd_need nbdcopy
torture=$(dirname "$zyncached")/../tests/nbd/zynnbdtorture
[ -x "$torture" ] || nbd_fail "no zynnbdtorture at $torture"
seconds=${ZYN_LOAD_SECONDS:-10}
seed=$(date +%s)

mkdir -p "$root"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Vantrel Software\\ZYN]\r\n"MaxCacheSizeMB"=dword:00000080\r\n\r\n' \
    >"$root/registry.reg"
truncate -s 192M "$work/disk.img"
nbd_run_host --memory-mb 2016
"$zynctl" --root "$root" track "$work/disk.img" --policy 241 >/dev/null || nbd_fail "zynctl track failed"

grows0=$(nbd_stat ChunkGrows)
"$torture" --uri "$uri" --connections 64 --depth 100 --max-kb 32 --seconds "$seconds" --op-timeout 60 --racing-reads \
    --flush-pct 1 --zero-pct 1 --trim-pct 1 --fua-pct 0 \
    --seed "$seed" >"$work/load" 2>&1 || { cat "$work/load"; nbd_fail "the 64-connection load failed (seed $seed)"; }
tail -n 2 "$work/load"
grows1=$(nbd_stat ChunkGrows)
shrinks1=$(nbd_stat ChunkShrinks)
extra=$(nbd_stat IrpDynamicAllocations)
peak=$(nbd_stat IrpMaxOutstandingAllocations)
waits=$(nbd_stat WaitOnIrpDelay)
echo "chunks grown $grows0 -> $grows1; contexts: peak $peak of 5120, $extra extra, $waits throttle waits"
[ "$grows1" -gt "$grows0" ] || nbd_fail "the cache did not grow under the load ($grows0 -> $grows1 chunk grows)"

# Zeros over the whole disk: zero pages take no blocks, so the cache frees most of its blocks
# and the resize worker drains chunks.
truncate -s 192M "$work/zero.img"
nbdcopy "$work/zero.img" "$uri" || nbd_fail "nbdcopy of zeros failed"
i=0
while [ "$(nbd_stat ChunkShrinks)" -le "$shrinks1" ]; do
    i=$((i + 1))
    [ $i -lt 100 ] || nbd_fail "no chunk drained after the cache emptied (free blocks $(nbd_stat FreeBlocks))"
    sleep 0.1
done
echo "chunks drained: $shrinks1 -> $(nbd_stat ChunkShrinks), released $(nbd_stat ChunkDeletes)"
nbdcopy "$uri" "$work/back.img" || nbd_fail "nbdcopy out failed"
cmp "$work/back.img" "$work/zero.img" || nbd_fail "the export does not read back as zeros"
nbd_stop
cmp "$work/disk.img" "$work/zero.img" || nbd_fail "the backing file does not hold the zeros after the stop"
echo ok
