# Shared steps of the NBD end-to-end scripts (sourced, not run). The scripts are called as
#   test-nbd-NAME.sh <zyncached> [<zynctl>]
# and start the real host on a Unix socket in a temporary root with one export.
#
# nbd_start SIZE_MB [POLICY]: makes $work/disk.img (SIZE_MB of zeros), starts zyncached with it as
# export "disk" and waits for $sock; with POLICY (a policy byte, or "none") tracks the image.
# nbd_stop [STATUS]: SIGTERM, waits, fails unless the host exited with STATUS (default 0) without
# pool leaks.
# nbd_kill: SIGKILL, waits.
# nbd_host_args: more options for zyncached (words split on spaces), e.g. --disk-faults disk=PLAN.

zyncached=$1
zynctl=${2:-}
if [ -z "$zynctl" ]; then
    zynctl=$(dirname "$zyncached")/../tools/zynctl
fi
work=$(mktemp -d /tmp/zyn-nbd.XXXXXX)
root=$work/root
sock=$root/run/nbd.sock
uri="nbd+unix:///disk?socket=$sock"
host_pid=
trap 'nbd_cleanup' EXIT

nbd_need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
    done
}

# nbd_need_fio: fio with its nbd engine, or SKIP. fio then runs in $work: it leaves its verify
# state files in the working directory.
nbd_need_fio() {
    nbd_need fio
    fio --enghelp=nbd >/dev/null 2>&1 || { echo "SKIP: fio has no nbd engine"; exit 77; }
    cd "$work"
}

# nbd_verify_job FILE SIZE SECOND [OPTION...]: writes a fio job file of two jobs (connections),
# at offset 0 and SECOND, each writing SIZE at random through the export in 4 KB and 64 KB
# blocks, 16 in flight, and reading every block back with crc32c verification; each OPTION
# (name=value) is added to the global section.
nbd_verify_job() {
    file=$1 size=$2 second=$3
    shift 3
    {
        printf '[global]\nioengine=nbd\nuri=%s\nrw=randwrite\nbssplit=4k/70:64k/30\niodepth=16\n' "$uri"
        printf 'size=%s\nverify=crc32c\nverify_fatal=1\ndo_verify=1\n' "$size"
        for option in "$@"; do
            printf '%s\n' "$option"
        done
        printf '[a]\noffset=0\n[b]\noffset=%s\n' "$second"
    } >"$file"
}

# nbd_fio NAME OPTION...: one fio job through the export that goes on after errors; its output
# is $work/NAME.out.
nbd_fio() {
    name=$1
    shift
    fio --name="$name" --ioengine=nbd --uri="$uri" --continue_on_error=all --output="$work/$name.out" "$@" ||
        { cat "$work/$name.out"; nbd_fail "fio $name failed"; }
}

# nbd_fio_errors NAME: the I/O errors the job NAME counted.
nbd_fio_errors() {
    n=$(sed -n 's/.*errors *: total=\([0-9]*\).*/\1/p' "$work/$1.out")
    echo "${n:-0}"
}

nbd_cleanup() {
    if [ -n "$host_pid" ]; then
        kill -KILL "$host_pid" 2>/dev/null || true
        wait "$host_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}

nbd_fail() {
    echo "FAIL: $*"
    echo "--- host stderr:"; cat "$work/err" 2>/dev/null | tail -n 40
    exit 1
}

nbd_run_host() {
    rm -f "$sock"  # a killed host leaves its socket file behind
    # shellcheck disable=SC2086
    "$zyncached" --root "$root" --memory-mb 4096 --export "disk=$work/disk.img" ${nbd_host_args:-} "$@" \
        >"$work/out" 2>"$work/err" &
    host_pid=$!
    i=0
    while [ ! -S "$sock" ]; do
        i=$((i + 1))
        [ $i -lt 200 ] || nbd_fail "the host did not open $sock"
        kill -0 "$host_pid" 2>/dev/null || nbd_fail "the host exited early"
        sleep 0.05
    done
}

nbd_start() {
    size_mb=$1
    policy=${2:-none}
    [ -e "$work/disk.img" ] || truncate -s "${size_mb}M" "$work/disk.img"
    nbd_run_host
    if [ "$policy" != none ]; then
        "$zynctl" --root "$root" track "$work/disk.img" --policy "$policy" >/dev/null ||
            nbd_fail "zynctl track failed"
    fi
}

nbd_stop() {
    kill -TERM "$host_pid"
    status=0
    wait "$host_pid" || status=$?
    host_pid=
    [ "$status" = "${1:-0}" ] || nbd_fail "the host exited with $status, not ${1:-0}"
    if grep -q "pool allocations left" "$work/err"; then
        nbd_fail "the host leaked pool allocations"
    fi
}

nbd_kill() {
    kill -KILL "$host_pid"
    wait "$host_pid" 2>/dev/null || true
    host_pid=
}

# nbd_stat NAME: one counter of the statistics record.
nbd_stat() {
    "$zynctl" --root "$root" stats | awk -v n="$1" '$1 == n { print $2 }'
}
