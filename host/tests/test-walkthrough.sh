#!/bin/sh
# The README's first run, as a test: every sh block of its section "A first run, step by step"
# after the marker comment runs in order, in one shell, in a temporary home, with the programs of
# this build on the path; then what the commands printed is checked. A README whose commands stop
# working fails here.
#
# One concession to a loaded machine: `zynctl open` while fio runs waits (up to 60 s) for fio's
# connection, where a reader of the README waits the `sleep 2` it shows.
# Usage: test-walkthrough.sh <zyncached> [<zynctl>]
set -eu
zyncached=$(realpath "$1")
zynctl=$(realpath "${2:-$(dirname "$1")/../tools/zynctl}")
zynmgr=$(realpath "$(dirname "$1")/../mgr/zynmgr")
readme=$(realpath "$(dirname "$0")/../../README.md")

for tool in nbdinfo nbdcopy qemu-img fio; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
fio --enghelp=nbd >/dev/null 2>&1 || { echo "SKIP: fio has no nbd engine"; exit 77; }
[ -x "$zynmgr" ] || { echo "FAIL: no zynmgr at $zynmgr"; exit 1; }

work=$(mktemp -d /tmp/zyn-walk.XXXXXX)
cleanup() {
    # A run that failed half-way may have left the service running.
    if [ -d "$work/home/zyn-demo/root" ]; then
        ZYN_ROOT=$work/home/zyn-demo/root LANG=C "$zynmgr" -stop >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/home"
ln -s "$zyncached" "$work/bin/zyncached"
ln -s "$zynmgr" "$work/bin/zynmgr"
ln -s "$zynctl" "$work/bin/zynctl"

# The blocks: from the marker to the next section, the lines inside ```sh fences.
awk '
    /^<!-- host\/tests\/test-walkthrough.sh runs/ { on = 1; next }
    on && /^## / { exit }
    on && /^```sh$/ { inside = 1; next }
    on && inside && /^```$/ { inside = 0; next }
    on && inside { print }
' "$readme" >"$work/steps.sh"
[ -s "$work/steps.sh" ] || { echo "FAIL: no walkthrough blocks found in $readme"; exit 1; }

cat >"$work/run.sh" <<'EOF'
zynctl() {
    if [ "$1" = open ]; then
        i=0
        while command zynctl open | grep -q '^no open files$'; do
            i=$((i + 1))
            [ $i -lt 600 ] || break
            sleep 0.1
        done
    fi
    command zynctl "$@"
}
set -x
EOF
cat "$work/steps.sh" >>"$work/run.sh"

fail() {
    echo "FAIL: $*"
    echo "--- transcript:"; cat "$work/transcript"
    echo "--- host log:"; tail -n 30 "$work/home/zyn-demo/root/run/ZynCache.log" 2>/dev/null || true
    exit 1
}

status=0
(
    cd "$work/home"
    unset ZYN_ROOT
    HOME=$work/home PATH=$work/bin:$PATH LANG=C LC_ALL= exec sh -e "$work/run.sh"
) >"$work/transcript" 2>&1 || status=$?
[ "$status" = 0 ] || fail "a walkthrough command failed (exit status $status)"

expect() {
    grep -q -- "$1" "$work/transcript" || fail "the transcript lacks: $1"
}
expect '^zyncached: installed the service ZynCache of .*/zyn-demo/root: .*zyncached --export vm1=.*/zyn-demo/vm1.img$'
expect '^The startup mode of the ZynCache is Enabled\.$'
expect '^The ZynCache was started successfully\.$'
expect '^engine: *running (2)$'
expect '^disk filter: *linked$'
expect '^0xF1 file C:\\.*\\zyn-demo\\vm1\.img$'
expect 'export-size: 134217728'
expect '^virtual size: 128 MiB'
expect ' f1 .*C:\\.*\\zyn-demo\\vm1\.img$'
expect '^The ZynCache was stopped successfully\.$'
expect '^zyncached: stopped$'
expect '^zyncached: deleted the service ZynCache of '

# The second copy was served from the cache; the flush left no dirty page.
hits=$(awk '$1 == "ReadHitBytes" { print $2; exit }' "$work/transcript")
[ -n "$hits" ] && [ "$hits" -ge 134217728 ] || fail "the second read was not served from the cache (ReadHitBytes $hits)"
dirty_after=$(awk '$1 == "DirtyTags" { v = $2 } END { print v }' "$work/transcript")
[ "$dirty_after" = 0 ] || fail "dirty pages left after the flush: $dirty_after"
# Both copies are the whole image.
[ "$(stat -c %s "$work/home/zyn-demo/copy.img")" = 134217728 ] || fail "copy.img is not the whole image"
echo ok
