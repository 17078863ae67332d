#!/bin/sh
# Under write-back (241) the disk below the cache fails every write touching the 64 KB at 1 MB and
# every read touching the 4 KB at 5 MB. A client's writes of 0..2 MB all succeed (the cache takes
# them), but a FLUSH fails while the disk refuses a page it covers; the cache keeps that page dirty
# and serves it. Reading 4..6 MB, pages the cache lacks, exactly one read fails; a partial write
# into the unreadable page either fails and changes nothing, or holds. Once the disk
# takes writes again a FLUSH succeeds and the backing file holds every acknowledged byte. A stop
# while the disk still refuses a dirty page gives up on it, says so, and is otherwise clean.
# Usage: test-nbd-faults-write-back.sh <zyncached> [<zynctl>]
set -eu
. "$(dirname "$0")/nbd-lib.sh"
nbd_need qemu-io nbdcopy
nbd_need_fio

# qemu-io without a FLUSH after each write (it still sends one on close, and a failing FLUSH
# takes about 2 s here); qflush sends one FLUSH (and the one on close).
qio() { qemu-io -t unsafe -f raw "$uri" "$@"; }
qflush() { qemu-io -t writeback -f raw "$uri" -c flush; }

yes "a line of the disk as it was" | head -c 8M >"$work/disk.img"
cp "$work/disk.img" "$work/expected.img"
head -c 2M /dev/zero | tr '\0' 'Z' | dd of="$work/expected.img" conv=notrunc 2>/dev/null

nbd_host_args="--disk-faults disk=write-fail=1m+64k,read-fail=5m+4k,while-file=$work/faults-on"
nbd_start 8 241
touch "$work/faults-on"

nbd_fio write --rw=write --bs=64k --size=2m --iodepth=8 --buffer_pattern=0x5a
[ "$(nbd_fio_errors write)" = 0 ] || nbd_fail "$(nbd_fio_errors write) writes failed; the cache should take them all"
if qflush >"$work/flush" 2>&1; then
    nbd_fail "a FLUSH succeeded while the disk refused a page it covers"
fi
[ "$(nbd_stat DirtyTags)" -gt 0 ] || nbd_fail "the page the disk refused is no longer dirty"
qio -c 'read -P 0x5a 0 2M' >"$work/reads" && ! grep -q "failed" "$work/reads" ||
    nbd_fail "acknowledged writes read back wrong: $(cat "$work/reads")"
nbd_fio read --rw=read --bs=4k --offset=4m --size=2m --iodepth=8
[ "$(nbd_fio_errors read)" = 1 ] || nbd_fail "$(nbd_fio_errors read) reads failed, not 1"
# 512 bytes into the page the disk will not read: the cache may fail the write (it cannot load the
# rest of the page) or take it some other way, but what it answers must hold.
if qio -c 'write -P 0x66 5243392 512' >/dev/null 2>&1; then
    head -c 512 /dev/zero | tr '\0' 'f' | dd of="$work/expected.img" bs=512 seek=10241 conv=notrunc 2>/dev/null
fi

rm "$work/faults-on"
qflush >"$work/flush" 2>&1 || nbd_fail "a FLUSH failed once the disk took writes again: $(cat "$work/flush")"
cmp "$work/expected.img" "$work/disk.img" || nbd_fail "the backing file lacks acknowledged writes after the FLUSH"
nbdcopy "$uri" "$work/back.img" || nbd_fail "reading the export failed once the faults were gone"
cmp "$work/expected.img" "$work/back.img" || nbd_fail "the export serves other bytes than were written"

# A dirty page the disk refuses to the end: the stop gives it up and reports it.
touch "$work/faults-on"
qio -c 'write -P 0x77 1M 4k' >/dev/null || nbd_fail "a write into the cache failed"
nbd_stop 3
grep -q "a flush of the exports failed" "$work/err" || nbd_fail "the stop did not report the failed flush"
grep -q "pages lost" "$work/out" || nbd_fail "the driver did not report the lost page"
cmp "$work/expected.img" "$work/disk.img" || nbd_fail "a refused write changed the backing file"
echo ok
