#!/bin/sh
# Under write-back, writes that a FLUSH answered survive a SIGKILL of the host: the backing file
# holds them right after the kill, and a new host serves them. nbdcopy --flush sends the FLUSH
# after its last write and waits for its answer.
# Usage: test-nbd-kill-after-flush.sh <zyncached> [<zynctl>]
set -eu
. "$(dirname "$0")/nbd-lib.sh"
nbd_need nbdcopy
head -c 16M /dev/urandom >"$work/src.img"
yes "a line the codec compresses well" | head -c 16M >>"$work/src.img"
nbd_start 32 241
nbdcopy --flush "$work/src.img" "$uri" || nbd_fail "nbdcopy failed"
dirty=$(nbd_stat DirtyTags)
nbd_kill
cmp "$work/src.img" "$work/disk.img" || nbd_fail "acknowledged and flushed writes are missing after SIGKILL"
[ "$dirty" = 0 ] || nbd_fail "$dirty dirty pages left after the flush"
nbd_start 32
nbdcopy "$uri" "$work/back.img" || nbd_fail "nbdcopy out failed"
cmp "$work/src.img" "$work/back.img" || nbd_fail "the restarted host serves other data"
nbd_stop
echo ok
