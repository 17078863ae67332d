#!/bin/sh
# zynstatlog records a CSV log from the real driver host of a temporary machine root: the
# driver's statistics (record version 22, the machine's memory) and Linux counters, every row
# complete.
# Usage: test-records-a-running-host.sh <zynstatlog> <zyncached>
set -eu
zynstatlog=$1
zyncached=$2
root=$(mktemp -d /tmp/zynstatlog-e2e.XXXXXX)
host=
cleanup() {
    if [ -n "$host" ]; then
        kill -TERM "$host" 2>/dev/null || true
        wait "$host" 2>/dev/null || true
    fi
    rm -rf "$root"
}
trap cleanup EXIT
export LANG=C LC_ALL=
unset ZYN_ROOT

cat >"$root/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\HARDWARE\\EmulatedMachine]
"PhysicalMemoryMB"=dword:00002000

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel Software\\ZYN\\ZynStats]
"enablePerfmon"=dword:00000001
"counters"="\\\\Processor(_Total)\\\\% Processor Time;\\\\Memory\\\\Available Bytes;\\\\System\\\\Context Switches/sec;\\\\Cache\\\\Copy Read Hits %;"
REG

fail() { echo "$1"; [ -f "$root/out" ] && cat "$root/out"; exit 1; }

"$zyncached" --root "$root" >"$root/host.out" 2>"$root/host.err" &
host=$!
tries=0
until [ -S "$root/run/ZynCache.sock" ]; do
    tries=$((tries + 1))
    [ $tries -le 200 ] || { cat "$root/host.err"; fail "the driver host did not come up"; }
    kill -0 "$host" 2>/dev/null || { cat "$root/host.err"; fail "the driver host ended"; }
    sleep 0.05
done

"$zynstatlog" --root "$root" --dir "$root/logs" --interval 0.1 --count 4 >"$root/out" 2>&1 ||
    fail "zynstatlog failed"
grep -q "4 samples written to $root/logs/ZynStatsLog_000000.csv" "$root/out" || fail "summary"
grep -q "does not answer" "$root/out" && fail "the driver did not answer"

log="$root/logs/ZynStatsLog_000000.csv"
[ "$(wc -l <"$log")" -eq 4 ] || fail "a header and four rows, the last without a line end"
header=$(head -n 1 "$log")
case "$header" in
'"Time","Elapsed Seconds","Cache Size","Total Pages Allocated",'*'"ReadWriteIrpsNotTracked","\Processor(_Total)\% Processor Time","\Memory\Available Bytes","\System\Context Switches/sec"') ;;
*) fail "header: $header" ;;
esac
columns=$(echo "$header" | awk -F'","' '{ print NF }')
[ "$columns" -eq 94 ] || fail "94 columns, not $columns"
tail -n 4 "$log" | awk -F'","' -v n="$columns" 'NF != n { exit 1 }' || fail "a row of another width"
# Available Bytes of the last row is the machine's, not 0.
last=$(tail -n 1 "$log" | awk -F'","' '{ print $(NF - 1) }')
[ "$last" != "0.000" ] || fail "Available Bytes read 0"
grep -q '^PhysicalMemoryMB	8192	0x2000' "$root/logs/ZynStatsLog_000000_parameters.txt" ||
    { cat "$root/logs/ZynStatsLog_000000_parameters.txt"; fail "parameters file"; }

# A signal ends an open-ended log cleanly.
"$zynstatlog" --root "$root" --dir "$root/logs" --interval 0.05 --basic >"$root/out" 2>&1 &
logger=$!
sleep 0.5
kill -TERM "$logger"
wait "$logger" || fail "zynstatlog ended badly on SIGTERM"
grep -q "samples written to $root/logs/ZynStatsLog_000001.csv" "$root/out" || fail "second log"
tail -c 1 "$root/logs/ZynStatsLog_000001.csv" | grep -q '"' || fail "the last row is cut"
echo ok
