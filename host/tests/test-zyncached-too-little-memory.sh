#!/bin/sh
# A 2000 MB machine fails to start with STATUS_INSUFFICIENT_RESOURCES and says so; the machine
# size can also come from the root's registry (HARDWARE\EmulatedMachine PhysicalMemoryMB).
# Usage: test-zyncached-too-little-memory.sh <zyncached>
set -eu
zyncached=$1
root=$(mktemp -d /tmp/zyncached.XXXXXX)
trap 'rm -rf "$root"' EXIT

cat >"$root/registry.reg" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\HARDWARE\EmulatedMachine]
"PhysicalMemoryMB"=dword:000007d0
REG

if "$zyncached" --root "$root" >"$root/out" 2>"$root/err"; then
    echo "zyncached started on 2000 MB"; cat "$root/err"; exit 1
fi
grep -q 'status 0xC000009A' "$root/err" || { echo "no status:"; cat "$root/err"; exit 1; }
grep -q 'detected insufficient RAM (2000MB). It requires 2048MB to operate.' "$root/out" || {
    echo "no insufficient-RAM event:"; cat "$root/out"; exit 1; }

# --memory-mb wins over the registry.
"$zyncached" --root "$root" --memory-mb 2016 --once >"$root/out" 2>"$root/err" || {
    echo "zyncached failed on 2016 MB:"; cat "$root/err"; exit 1; }
echo ok
