#!/bin/sh
# The host's life in one root: it serves the control device on a private socket, refuses a second
# host and a root it cannot secure, reports a killed run before its next start, leaves no socket
# when the driver fails to load, and stops cleanly on SIGTERM with CacheIsRunning back to 0.
# Usage: test-zyncached-lifecycle.sh <zyncached> <zynctl>
set -eu
zyncached=$1
zynctl=$2
work=$(mktemp -d /tmp/zyn-life.XXXXXX)
root=$work/root
sock=$root/run/ZynCache.sock
pid=
cleanup() {
    if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    for f in "$work"/out* "$work"/err*; do [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }; done
    exit 1
}

# A small cache keeps every start short.
mkdir -p "$root"
cat >"$root/registry.reg" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Vantrel Software\ZYN]
"BlocksPerChunk"=dword:00000200
"MinFreeChunks"=dword:00000003
"MaxFreeChunks"=dword:00000008
"MaxCacheSizeMB"=dword:00000008
"InstalledMemoryMB"=dword:00000800
REG

start() {  # start N: a host in the background, its output in out.N and err.N; waits for the socket
    "$zyncached" --root "$root" --memory-mb 2048 >"$work/out.$1" 2>"$work/err.$1" &
    pid=$!
    i=0
    while [ ! -S "$sock" ]; do
        kill -0 "$pid" 2>/dev/null || fail "host $1 ended before serving"
        i=$((i + 1)); [ $i -lt 300 ] || fail "host $1 never made its socket"
        sleep 0.05
    done
    # The driver's start event is printed once the socket is up.
    i=0
    until grep -q 'ZYN started' "$work/out.$1"; do
        i=$((i + 1)); [ $i -lt 100 ] || fail "host $1 printed no start event"
        sleep 0.05
    done
}

ctl() { "$zynctl" --root "$root" "$@"; }

# 1. Serving: private socket, the control requests answered.
start 1
[ "$(stat -c %a "$root/run")" = 770 ] || fail "run/ is $(stat -c %a "$root/run"), not 770"
[ "$(stat -c %a "$sock")" = 660 ] || fail "the socket is $(stat -c %a "$sock"), not 660"
ctl state | grep -q 'running (2)' || fail "state is not running"
ctl track 'C:\data\a.dat' --policy 0xF4 >/dev/null || fail "track"
ctl list | grep -q '0xF4 file C:\\data\\a.dat' || { ctl list; fail "list"; }
ctl untrack 'C:\data\a.dat' >/dev/null || fail "untrack"
if ctl untrack 'C:\data\a.dat' >/dev/null 2>&1; then fail "untracking an untracked name succeeded"; fi
ctl stats | grep -q 'StatsVersion *22' || fail "stats"

# 2. A second host on the same root is refused; the first goes on serving.
if "$zyncached" --root "$root" --memory-mb 2048 --once >"$work/out.second" 2>"$work/err.second"; then
    fail "a second host started on a served root"
fi
grep -q 'another zyncached already serves this root' "$work/err.second" || fail "no reason for the refusal"
ctl state | grep -q 'running (2)' || fail "the first host stopped serving"

# 3. SIGKILL: the next start reports the improper shutdown before the start.
kill -KILL "$pid"; wait "$pid" 2>/dev/null || true; pid=
grep -q '"CacheIsRunning"=dword:00000001' "$root/registry.reg" || fail "CacheIsRunning not left at 1"
start 2
improper=$(grep -n 'did not shut down properly' "$work/out.2" | cut -d: -f1)
started=$(grep -n 'ZYN started' "$work/out.2" | cut -d: -f1)
[ -n "$improper" ] && [ "$improper" -lt "$started" ] || fail "0x80070053 not reported before 0x40070052"
grep -q '0x80070053' "$work/out.2" || fail "no 0x80070053"

# 4. A driver that fails to load leaves no socket, not even the one a killed host left.
kill -KILL "$pid"; wait "$pid" 2>/dev/null || true; pid=
[ -S "$sock" ] || fail "the killed host's socket is expected to stay behind"
if "$zyncached" --root "$root" --memory-mb 2000 >"$work/out.small" 2>"$work/err.small"; then
    fail "the driver loaded on 2000 MB"
fi
grep -q 'status 0xC000009A' "$work/err.small" || fail "no status of the failed load"
grep -q 'insufficient RAM (2000MB)' "$work/out.small" || fail "no insufficient-RAM event"
[ ! -e "$sock" ] || fail "a socket was left after the failed load"

# 5. SIGTERM: clean stop, exit 0, CacheIsRunning 0, no socket.
start 3
kill -TERM "$pid"
status=0; wait "$pid" || status=$?; pid=
[ $status -eq 0 ] || fail "exit status $status after SIGTERM"
grep -q 'pool allocations left' "$work/err.3" && fail "pool allocations left"
grep -q '"CacheIsRunning"=dword:00000000' "$root/registry.reg" || fail "CacheIsRunning not 0 after SIGTERM"
[ ! -e "$sock" ] || fail "the socket outlived the host"

# 6. A root that others could change is refused, with the reason.
chmod 0777 "$root/run"
if "$zyncached" --root "$root" --memory-mb 2048 --once >"$work/out.open" 2>"$work/err.open"; then
    fail "the host served a world-writable run/"
fi
grep -q 'cannot be kept private: .*/run is writable by others (mode 0777)' "$work/err.open" || fail "no reason given"
chmod 0770 "$root/run"
chmod 0666 "$root/registry.reg"
if "$zyncached" --root "$root" --memory-mb 2048 --once >"$work/out.open" 2>"$work/err.open"; then
    fail "the host read a world-writable registry"
fi
grep -q 'registry.reg is writable by others' "$work/err.open" || fail "no reason given for the registry"
echo ok
