#!/bin/sh
# zynevents prints every entry of the root's log as a block, keeps only entries at or after
# --since, and empties the log with --clear.
# Usage: test-zynevents-since-and-clear.sh <zynevents> <zyncached>
set -eu
zynevents=$1
zyncached=$2
root=$(mktemp -d /tmp/zynevents.XXXXXX)
trap 'rm -rf "$root"' EXIT

# A 2000 MB machine reports two events: the MaxFreeChunks default, then insufficient RAM.
"$zyncached" --root "$root" --memory-mb 2000 >/dev/null 2>&1 && { echo "zyncached started on 2000 MB"; exit 1; }

"$zynevents" --root "$root" >"$root/all"
[ "$(grep -c '^[0-9].*  ZynCache  0xC00700' "$root/all")" = 2 ] || { echo "not two blocks:"; cat "$root/all"; exit 1; }
grep -q '^  Vantrel Marlin ZYN detected insufficient RAM (2000MB). It requires 2048MB to operate.$' "$root/all" || {
    echo "no rendered text:"; cat "$root/all"; exit 1; }

"$zynevents" --root "$root" --since 2000-01-01 | cmp -s - "$root/all" || { echo "--since in the past dropped entries"; exit 1; }
[ -z "$("$zynevents" --root "$root" --since '2999-01-01 00:00:00')" ] || { echo "--since in the future kept entries"; exit 1; }

"$zynevents" --root "$root" --clear | cmp -s - "$root/all" || { echo "--clear did not print first"; exit 1; }
[ -z "$("$zynevents" --root "$root")" ] || { echo "log not empty after --clear"; exit 1; }
if "$zynevents" --root "$root" --since yesterday 2>/dev/null; then echo "bad time accepted"; exit 1; fi
echo ok
