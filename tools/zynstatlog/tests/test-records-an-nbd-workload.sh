#!/bin/sh
# zynstatlog logs a running host while a workload goes through its NBD front end: an image
# written into a write-back export and read back; the log's last row shows the cache's bytes.
# Usage: test-records-an-nbd-workload.sh <zynstatlog> <zyncached> <zynctl>
set -eu
zynstatlog=$1
zyncached=$2
zynctl=$3
command -v nbdcopy >/dev/null 2>&1 || { echo "SKIP: nbdcopy is not installed"; exit 77; }
work=$(mktemp -d /tmp/zynstatlog-nbd.XXXXXX)
root=$work/root
sock=$root/run/nbd.sock
host=
logger=
cleanup() {
    for pid in $logger $host; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
export LANG=C LC_ALL=
unset ZYN_ROOT

fail() { echo "FAIL: $1"; for f in logger.out host.err; do [ -f "$work/$f" ] && tail -n 20 "$work/$f"; done; exit 1; }

truncate -s 16M "$work/disk.img"
head -c 4M /dev/urandom >"$work/src.img"
yes "zyn statistics log workload line" | head -c 12M >>"$work/src.img"

"$zyncached" --root "$root" --memory-mb 4096 --export "disk=$work/disk.img" >"$work/host.out" 2>"$work/host.err" &
host=$!
i=0
while [ ! -S "$sock" ]; do
    i=$((i + 1))
    [ $i -lt 200 ] || fail "the host did not open $sock"
    kill -0 "$host" 2>/dev/null || fail "the host exited early"
    sleep 0.05
done
"$zynctl" --root "$root" track "$work/disk.img" --policy 241 >/dev/null || fail "zynctl track"

"$zynstatlog" --root "$root" --dir "$work/logs" --interval 0.1 --basic --no-counters >"$work/logger.out" 2>&1 &
logger=$!
i=0
until grep -q logging "$work/logger.out" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 200 ] || fail "the logger did not start"
    sleep 0.05
done

uri="nbd+unix:///disk?socket=$sock"
nbdcopy "$work/src.img" "$uri" || fail "nbdcopy in"
nbdcopy "$uri" "$work/back.img" || fail "nbdcopy out"
cmp "$work/src.img" "$work/back.img" || fail "read back differs"
sleep 0.3
kill -TERM "$logger"
wait "$logger" || fail "the logger ended badly"
logger=

log="$work/logs/ZynStatsLog_000000.csv"
[ "$(head -n 1 "$log")" = '"Time","Elapsed Seconds","Physical Memory MB","Cache Size","Open Cached Files","Compression Ratio","Read Hit %","Dirty Buffers %","Cacheable IO %","Cache Read Bytes","Cache Write Bytes"' ] ||
    fail "header"
rows=$(($(wc -l <"$log")))
[ "$rows" -ge 3 ] || fail "only $rows rows"
# Column values of the last row (quotes dropped).
last=$(tail -n 1 "$log" | tr -d '"')
value() { echo "$last" | awk -F, -v c="$1" '{ print $c }'; }
[ "$(value 3)" = 4096 ] || fail "Physical Memory MB is $(value 3)"
[ "$(value 4)" -gt 0 ] || fail "Cache Size is 0"
[ "$(value 9)" -gt 0 ] || fail "Cacheable IO % is 0"
[ "$(value 10)" -gt 0 ] || fail "Cache Read Bytes is 0"
[ "$(value 11)" -ge 16777216 ] || fail "Cache Write Bytes $(value 11) is below the image written"
echo ok
