#!/usr/bin/env bash
# Where the time and memory of one kelo_orv run go, beside the floor client:
# shared libraries and the dynamic loader's own statistics, system calls
# (strace -c -f), software counters (perf stat: task-clock, context switches,
# migrations, page faults), and instruction counts with the functions that
# spend them (valgrind's callgrind). Uses the prompt benchmark peer, as
# whole_process.sh does.
#
#   bench/profile.sh [stop|start|version]     (default: stop)
set -euo pipefail

what=${1:-stop}
case "$what" in
  stop | start | version) ;;
  *) echo "usage: bench/profile.sh [stop|start|version]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" >/dev/null
bin=$root/build/bench/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/kelo_profile.XXXXXX")
peer=""
cleanup() {
  [ -n "$peer" ] && kill "$peer" 2>/dev/null && wait "$peer" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home KELO_SOCKET_DIR=$work/sockets
mkdir -p "$HOME"
if [ "$what" != version ]; then
  mode=$what
  "$bin/kelo_bench_peer" "$work/peer.sock" "$mode" &
  peer=$!
  for _ in $(seq 1 200); do [ -S "$work/peer.sock" ] && break; sleep 0.01; done
  export KELO_PROC_SOCKET=$work/peer.sock
  program=("$bin/kelo_orv" "--$what")
  floor=("$bin/kelo_bench_floor" "--$what")
else
  program=("$bin/kelo_orv" --version)
  floor=("$bin/kelo_bench_nothing")
fi

section() { printf '\n==== %s\n' "$*"; }

section "shared libraries of kelo_orv"
ldd "$bin/kelo_orv" | awk '{print "  " $1}'
section "dynamic loader statistics (LD_DEBUG=statistics), ${program[*]}"
LD_DEBUG=statistics "${program[@]}" 2>&1 >/dev/null | sed -n 's/^ *[0-9]*: *//p' | sed 's/^/  /'

for cmd in program floor; do
  declare -n argv=$cmd
  section "perf stat -r 50, ${argv[*]}"
  perf stat -r 50 -e task-clock,context-switches,cpu-migrations,page-faults \
    "${argv[@]}" 2>&1 >/dev/null | grep -E 'task-clock|context|migrations|faults|elapsed' |
    sed 's/^ */  /'
  section "strace -c -f, ${argv[*]}"
  strace -c -f -o "$work/strace.txt" "${argv[@]}" >/dev/null
  sed 's/^/  /' "$work/strace.txt"
  section "callgrind instruction counts, ${argv[*]}"
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "${argv[@]}" \
    >/dev/null 2>"$work/valgrind.txt"
  callgrind_annotate --inclusive=no "$work/callgrind.out" 2>/dev/null |
    sed -n '/^-*$/d; /Ir/,+24p' | head -28 | sed 's/^/  /'
  unset -n argv
done

section "peak RSS (KiB), ${program[*]} / ${floor[*]}"
echo "  $(/usr/bin/time -f %M "${program[@]}" 2>&1 >/dev/null | tail -n1)" \
  "/ $(/usr/bin/time -f %M "${floor[@]}" 2>&1 >/dev/null | tail -n1)"
