#!/usr/bin/env bash
# NBD benchmark: fio through its nbd engine on a Unix socket against ZYN (write-back) and its
# peers on the same backing file, every figure a ratio measured in this run:
#   zyn         zyncached, the file tracked write-back (0xF1)
#   kit-cache   nbdkit's file plugin with its cache filter (cache=writeback)
#   qemu-nbd    qemu-nbd --cache=writeback
#   memory      nbdkit's memory plugin, the transport bound (the data copied in first)
# Jobs: 4 KB random reads on a warm cache (iodepth 16), 4 KB random writes (iodepth 16), 64 KB
# sequential reads (iodepth 4). Then ZYN alone with a cache budget of 60% of the working set on
# the same data (text that LZO compresses about 2:1 or better): its warm hit ratio, against the
# 60% that a cache keeping pages uncompressed can reach at most.
#
# Usage: bench/nbd/run.sh [BUILD_DIR]   (default build/release; needs host/zyncached, tools/zynctl)
# Environment: SIZE_MB (working set, default 256), RUNTIME (seconds per job, default 10).
# The copy check (nbdcopy of the whole working set in and out, byte-identical, per policy) runs
# with CHECK=1.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
zyncached=$build/host/zyncached
zynctl=$build/tools/zynctl
size_mb=${SIZE_MB:-256}
runtime=${RUNTIME:-10}
for tool in "$zyncached" "$zynctl"; do
  [ -x "$tool" ] || { echo "missing $tool: build it first" >&2; exit 1; }
done
for tool in fio nbdkit qemu-nbd nbdcopy; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zyn-nbdbench.XXXXXX)
server=
cleanup() {
  [ -n "$server" ] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
sock=$work/nbd.sock
data=$work/data.img

# Text and source files, repeated until the working set is full. Files already compressed (man
# pages and much of the documentation are gzipped) are left out: they would make the data
# incompressible and the budget run meaningless.
echo "preparing $size_mb MB of data" >&2
find /usr/include /usr/share/doc -type f -size -1000k ! -name '*.gz' ! -name '*.xz' ! -name '*.bz2' \
  ! -name '*.png' ! -name '*.jpg' 2>/dev/null | head -n 8000 |
  xargs -d '\n' cat 2>/dev/null | head -c $((64 << 20)) >"$work/seed" || true
[ -s "$work/seed" ] || seq 1 2000000 | sed 's/$/ a line of text that compresses/' >"$work/seed"
: >"$data"
while [ "$(stat -c %s "$data")" -lt $((size_mb << 20)) ]; do cat "$work/seed" >>"$data"; done
truncate -s "${size_mb}M" "$data"
# Each peer starts from these bytes: the random-write job of the one before overwrites the file
# with data no codec compresses.
cp "$data" "$work/pristine.img"

wait_socket() {
  for _ in $(seq 200); do
    [ -S "$1" ] && return 0
    sleep 0.05
  done
  echo "server did not start" >&2
  exit 1
}

stop_server() {
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
  fi
  rm -f "$sock"
}

# zyn_root BUDGET_MB: a fresh machine root, with a cache budget when BUDGET_MB is not 0.
zyn_root() {
  rm -rf "$work/root"
  mkdir -p "$work/root"
  {
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    # A budget is given in whole chunks, whose size grows with the machine: the smallest machine
    # the driver accepts keeps them small enough for a budget of a few hundred MB.
    printf '[HKEY_LOCAL_MACHINE\\HARDWARE\\EmulatedMachine]\r\n"PhysicalMemoryMB"=dword:%08x\r\n\r\n' \
      "$([ "$1" = 0 ] && echo 8192 || echo 2048)"
    if [ "$1" != 0 ]; then
      printf '[HKEY_LOCAL_MACHINE\\Software\\Vantrel Software\\ZYN]\r\n"MaxCacheSizeMB"=dword:%08x\r\n\r\n' "$1"
    fi
  } >"$work/root/registry.reg"
}

start_peer() {
  rm -f "$sock"
  cp "$work/pristine.img" "$data"
  case $1 in
  zyn)
    zyn_root "${2:-0}"
    "$zyncached" --root "$work/root" --export "d=$data" --nbd-socket "$sock" >"$work/zyn.out" 2>"$work/zyn.log" &
    server=$!
    wait_socket "$sock"
    "$zynctl" --root "$work/root" track "$data" --policy 0xF1 >/dev/null
    ;;
  kit-cache)
    nbdkit --foreground -U "$sock" --filter=cache file "$data" cache=writeback &
    server=$!
    wait_socket "$sock"
    ;;
  qemu-nbd)
    qemu-nbd --persistent --socket="$sock" --format=raw --cache=writeback --shared=8 "$data" &
    server=$!
    wait_socket "$sock"
    ;;
  memory)
    nbdkit --foreground -U "$sock" memory "size=${size_mb}M" &
    server=$!
    wait_socket "$sock"
    nbdcopy "$data" "nbd+unix:///?socket=$sock"
    ;;
  esac
}

uri() { [ "$1" = zyn ] && echo "nbd+unix:///d?socket=$sock" || echo "nbd+unix:///?socket=$sock"; }

# fio_job URI RW BS DEPTH: prints the job's IOPS.
fio_job() {
  fio --name=b --ioengine=nbd --uri="$1" --rw="$2" --bs="$3" --iodepth="$4" --size="${size_mb}m" \
    --time_based --runtime="$runtime" --randrepeat=0 --output-format=terse --terse-version=3 |
    awk -F';' -v rw="$2" 'END { print (rw ~ /write/) ? $49 : $8 }'
}

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b ? a / b : 0 }'; }

declare -A result
peers="zyn kit-cache qemu-nbd memory"
for peer in $peers; do
  echo "running $peer" >&2
  start_peer "$peer"
  u=$(uri "$peer")
  nbdcopy "$u" null:  # warm-up: every page read once
  result[$peer,randread]=$(fio_job "$u" randread 4k 16)
  result[$peer,seqread]=$(fio_job "$u" read 64k 4)
  result[$peer,randwrite]=$(fio_job "$u" randwrite 4k 16)
  stop_server
done

printf '\n%-10s %14s %10s %14s %10s %14s %10s\n' peer "4k randread" "x memory" "4k randwrite" "x memory" "64k seqread" "x memory"
for peer in $peers; do
  printf '%-10s %14s %10s %14s %10s %14s %10s\n' "$peer" \
    "${result[$peer,randread]}" "$(ratio "${result[$peer,randread]}" "${result[memory,randread]}")" \
    "${result[$peer,randwrite]}" "$(ratio "${result[$peer,randwrite]}" "${result[memory,randwrite]}")" \
    "${result[$peer,seqread]}" "$(ratio "${result[$peer,seqread]}" "${result[memory,seqread]}")"
done
echo "(IOPS; goal: ZYN warm random reads >= 0.9 x memory and ahead of every other peer; random writes ahead of every peer)"

# The cache budget: 60% of the working set.
budget=$((size_mb * 6 / 10))
echo "running zyn with a ${budget} MB cache budget" >&2
start_peer zyn "$budget"
u=$(uri zyn)
nbdcopy "$u" null:
nbdcopy "$u" null:
before=$("$zynctl" --root "$work/root" stats | awk '$1=="ReadHitBytes"{h=$2} $1=="ReadMissBytes"{m=$2} END{print h, m}')
fio_job "$u" randread 4k 16 >/dev/null
after=$("$zynctl" --root "$work/root" stats | awk '$1=="ReadHitBytes"{h=$2} $1=="ReadMissBytes"{m=$2} $1=="ActiveTags"{p=$2} $1=="ActiveBlocks"{b=$2} END{print h, m, p, b}')
stop_server
read -r h0 m0 <<<"$before"
read -r h1 m1 pages blocks <<<"$after"
hit=$(ratio "$((h1 - h0))" "$((h1 - h0 + m1 - m0))")
printf '\nbudget %d MB for %d MB: warm 4k random-read hit ratio %s (uncompressed bound 0.60), ' "$budget" "$size_mb" "$hit"
printf 'compression %s:1, %d pages cached\n' "$(ratio "$((pages * 8))" "$blocks")" "$pages"

if [ "${CHECK:-0}" = 1 ]; then
  for policy in 0xF1 0xF2 0x04; do
    zyn_root 0
    rm -f "$sock"
    cp "$data" "$work/target.img"
    "$zyncached" --root "$work/root" --export "d=$work/target.img" --nbd-socket "$sock" >>"$work/zyn.out" 2>>"$work/zyn.log" &
    server=$!
    wait_socket "$sock"
    "$zynctl" --root "$work/root" track "$work/target.img" --policy "$policy" >/dev/null
    head -c $((size_mb << 20)) /dev/urandom >"$work/src.img"
    nbdcopy --flush "$work/src.img" "$(uri zyn)"
    nbdcopy "$(uri zyn)" "$work/back.img"
    stop_server
    cmp "$work/src.img" "$work/back.img" && cmp "$work/src.img" "$work/target.img" &&
      echo "copy check $policy: ${size_mb} MB byte-identical through the export and on the backing file"
  done
fi
