#!/bin/sh
# SIGKILL of the host at random moments under a verifying load, many times over one disk image.
# Each round starts the host, tracks the image, runs zynnbdtorture (4 connections, FLUSHes and FUA
# writes among its requests, every write journaled) and kills the host after a seeded random
# delay; then, with the host dead, the journal check reads the image directly:
#   write-back (241) and write-through with the merging features (242): every sector holds the
#   last write a FLUSH or FUA covered, or a later one (under 242 a partial-page write is merged
#   into a dirty page and answered, as under write-back);
#   pass-through (4) and write-through without them (0x32): every answered write is there.
# The next round's host must report "did not shut down properly" (0x80070053), and the load of
# each round starts from the image as the check saw it, so the restarted host must serve it.
# The last round stops the host with SIGTERM and checks that every answered write is there.
# ZYN_CRASH_ROUNDS (default 8) and ZYN_CRASH_SEED (default: the clock, printed) run it longer or
# again.
# Usage: test-nbd-crash-loop.sh <zyncached> [<zynctl>]
set -eu
. "$(dirname "$0")/nbd-lib.sh"
torture=$(dirname "$zyncached")/../tests/nbd/zynnbdtorture
[ -x "$torture" ] || nbd_fail "no zynnbdtorture at $torture"
rounds=${ZYN_CRASH_ROUNDS:-8}
seed=${ZYN_CRASH_SEED:-$(date +%s)}
echo "crash loop: $rounds rounds, seed $seed (ZYN_CRASH_SEED=$seed repeats the delays)"
journal=$work/journal

# delay ROUND: seconds from 0.3 to 2.3, from the seed.
delay() {
    awk -v s="$seed" -v r="$1" 'BEGIN { srand((s % 1000000) * 100 + r); for (i = 0; i < 5; i++) rand(); printf "%.2f", 0.3 + 2 * rand() }'
}

# policy_of ROUND: write-back in odd rounds; write-through, pass-through and write-through
# without the merging features (0x32) in turn in even ones.
policy_of() {
    case $(($1 % 6)) in
        2) echo 242 ;;
        4) echo 4 ;;
        0) echo 50 ;;
        *) echo 241 ;;
    esac
}

# load ROUND OPTION...: the journaled load, seeded per round.
load() {
    load_seed=$((seed * 100 + $1))
    shift
    "$torture" --uri "$uri" --connections 4 --depth 4 --journal "$journal" --initial "$work/start.img" \
        --flush-pct 5 --fua-pct 5 --max-kb 64 --seed "$load_seed" "$@"
}

check() {
    "$torture" --check-journal "$journal" --image "$work/disk.img" "$@" >"$work/check" ||
        { cat "$work/check"; nbd_fail "round $round: the backing file lacks covered writes"; }
    tail -n 1 "$work/check"
}

kills=0
round=1
while [ "$round" -le "$rounds" ]; do
    policy=$(policy_of "$round")
    nbd_start 32 "$policy"
    if [ "$kills" -gt 0 ]; then
        seen=$("$zynctl" --root "$root" events | grep -c 0x80070053 || true)
        [ "$seen" = "$kills" ] || nbd_fail "round $round: $kills kills, $seen improper-shutdown events"
    fi
    cp "$work/disk.img" "$work/start.img"
    wait_s=$(delay "$round")
    load "$round" --seconds 120 >"$work/load" 2>&1 &
    client=$!
    sleep "$wait_s"
    nbd_kill
    kills=$((kills + 1))
    status=0
    wait "$client" || status=$?
    # 4: the server went away, as it should; or killed before the client connected.
    if [ "$status" != 4 ] && ! { [ "$status" = 3 ] && grep -q "nbd_connect_uri" "$work/load"; }; then
        cat "$work/load"
        nbd_fail "round $round (policy $policy, killed after $wait_s s): the load ended with status $status"
    fi
    echo "round $round: policy $policy, killed after $wait_s s: $(grep '^zynnbdtorture: ops' "$work/load" | cut -c 15-)"
    case $policy in
        241 | 242) check ;;
        *) check --all-acked ;;
    esac
    round=$((round + 1))
done

# A clean stop writes every answered write back.
nbd_start 32 241
seen=$("$zynctl" --root "$root" events | grep -c 0x80070053 || true)
[ "$seen" = "$kills" ] || nbd_fail "after the loop: $kills kills, $seen improper-shutdown events"
cp "$work/disk.img" "$work/start.img"
load "$round" --seconds 2 >"$work/load" 2>&1 || { cat "$work/load"; nbd_fail "the last load failed"; }
nbd_stop
check --all-acked
echo ok
