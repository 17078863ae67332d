#!/bin/sh
# An emulated 8192 MB machine with an empty parameter key starts: its one parameter event is the
# MaxFreeChunks default (128 outside 17..116, replaced by 21), printed rendered, followed by the
# start event; unloading it reports nothing more and clears CacheIsRunning.
# Usage: test-zyncached-empty-key-8192.sh <zyncached>
set -eu
zyncached=$1
root=$(mktemp -d /tmp/zyncached.XXXXXX)
trap 'rm -rf "$root"' EXIT

"$zyncached" --root "$root" --memory-mb 8192 --once >"$root/out" 2>"$root/err" || {
    echo "zyncached failed:"; cat "$root/err"; exit 1; }

expected='  Vantrel Marlin ZYN detected the parameter MaxFreeChunks has an invalid value 128.
  The legal range is 17 to 116.
  The current setting has been coerced to the default value 21.'
body=$(sed -n '2,4p' "$root/out")
if [ "$body" != "$expected" ]; then
    echo "unexpected output:"; cat "$root/out"; exit 1
fi
head -n 1 "$root/out" | grep -q '  ZynCache  0xC0070059  Error$' || {
    echo "unexpected header:"; head -n 1 "$root/out"; exit 1; }
sed -n '6p' "$root/out" | grep -q '  ZynCache  0x40070052  Information$' || {
    echo "no start event after the coercion:"; cat "$root/out"; exit 1; }
[ "$(grep -c ZynCache "$root/out")" = 2 ] || { echo "unexpected events"; cat "$root/out"; exit 1; }
grep -q '"CacheIsRunning"=dword:00000000' "$root/registry.reg" || {
    echo "CacheIsRunning not cleared:"; cat "$root/registry.reg"; exit 1; }
echo ok
