#!/bin/sh
# An emulated 8192 MB machine with an empty parameter key starts, and the one event it reports is
# the MaxFreeChunks default (128 outside 17..116, replaced by 21), printed rendered.
# Usage: test-zyncached-empty-key-8192.sh <zyncached>
set -eu
zyncached=$1
root=$(mktemp -d /tmp/zyncached.XXXXXX)
trap 'rm -rf "$root"' EXIT

"$zyncached" --root "$root" --memory-mb 8192 >"$root/out" 2>"$root/err" || {
    echo "zyncached failed:"; cat "$root/err"; exit 1; }

expected='  Vantrel Marlin ZYN detected the parameter MaxFreeChunks has an invalid value 128.
  The legal range is 17 to 116.
  The current setting has been coerced to the default value 21.'
body=$(tail -n +2 "$root/out")
if [ "$body" != "$expected" ]; then
    echo "unexpected output:"; cat "$root/out"; exit 1
fi
head -n 1 "$root/out" | grep -q '  ZynCache  0xC0070059  Error$' || {
    echo "unexpected header:"; head -n 1 "$root/out"; exit 1; }
[ "$(grep -c ZynCache "$root/out")" = 1 ] || { echo "more than one event"; cat "$root/out"; exit 1; }
echo ok
