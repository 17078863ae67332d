#!/bin/sh
# zynmgr starts and stops the real driver host as the ZynCache service of a machine root, and
# zynctl talks to the driver while it runs: state, a tracked file, the statistics version.
# Usage: test-zynmgr-drives-the-driver-host.sh <zynmgr> <zyncached> <zynctl>
set -eu
zynmgr=$1
zyncached=$2
zynctl=$3
root=$(mktemp -d /tmp/zynmgr-e2e.XXXXXX)
cleanup() {
    ZYN_ROOT="$root" LANG=C "$zynmgr" -stop >/dev/null 2>&1 || true
    rm -rf "$root"
}
trap cleanup EXIT
export ZYN_ROOT="$root" LANG=C LC_ALL=

cat >"$root/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\HARDWARE\\EmulatedMachine]
"PhysicalMemoryMB"=dword:00002000

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZynCache]
"Type"=dword:00000001
"Start"=dword:00000003
"ErrorControl"=dword:00000001
"DisplayName"="ZynCache"
"ImagePath"="$zyncached"
REG

fail() { echo "$1:"; cat "$root/out"; exit 1; }

"$zynmgr" -query >"$root/out"
[ "$(cat "$root/out")" = "The current state of the ZynCache is Stopped.
The startup mode of the ZynCache is UNSUPPORTED STARTUP MODE." ] || fail "query before the start"

"$zynmgr" -start >"$root/out"
[ "$(cat "$root/out")" = "The current state of the ZynCache service is Stopped
The ZynCache is starting.  Please wait...
The current state of the ZynCache service is Running
The ZynCache was started successfully." ] || fail "start"

"$zynctl" state >"$root/out" 2>&1 || fail "zynctl state"
head -n 1 "$root/out" | grep -q '^engine: *running (2)$' || fail "engine state"
"$zynctl" track /srv/vm1.img >"$root/out" 2>&1 || fail "zynctl track"
# --root instead of the environment: zynctl starts again under that root.
env -u ZYN_ROOT "$zynctl" --root "$root" list >"$root/out" 2>&1 || fail "zynctl --root list"
grep -q ' file C:\\srv\\vm1.img$' "$root/out" || fail "tracked list"
"$zynctl" stats --json >"$root/out" 2>&1 || fail "zynctl stats"
grep -q '"StatsVersion": 22,' "$root/out" || fail "statistics"

"$zynmgr" -stop >"$root/out"
[ "$(cat "$root/out")" = "The current state of the ZynCache service is Running
The ZynCache is stopping.  Please wait...
The current state of the ZynCache service is Stopped
The ZynCache was stopped successfully." ] || fail "stop"
if "$zynctl" state >"$root/out" 2>&1; then fail "the driver still answers"; fi
echo ok
