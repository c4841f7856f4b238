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
  if [ -n "$peer" ]; then
    kill "$peer" 2>/dev/null || true
    wait "$peer" 2>/dev/null || true
  fi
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
  callgrind_annotate --threshold=100 "$work/callgrind.out" 2>/dev/null >"$work/annotate.txt"
  python3 - "$work/annotate.txt" <<'PY'
import re, sys
rows = []
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(\S.*)$", line)
    if m:
        rows.append((int(m.group(1).replace(",", "")), m.group(2)))
total = next((n for n, what in rows if what.startswith("PROGRAM TOTALS")), 0)
rows = [r for r in rows if not r[1].startswith("PROGRAM TOTALS")]
def where(what):
    obj = re.search(r"\[(.*)\]$", what)
    name = obj.group(1) if obj else what.split(":", 1)[0]
    if "ld-linux" in name or "/elf/" in what or "dl-" in what.split(":", 1)[0]:
        return "dynamic loader"
    return name.rsplit("/", 1)[-1]
groups = {}
for n, what in rows:
    groups[where(what)] = groups.get(where(what), 0) + n
print("  %s instructions in all; by where they run:" % format(total, ","))
for name, n in sorted(groups.items(), key=lambda kv: -kv[1])[:8]:
    print("    %12s %5.1f%%  %s" % (format(n, ","), 100.0 * n / total if total else 0, name))
print("  top functions:")
for n, what in rows[:15]:
    print("    %12s %5.1f%%  %s" % (format(n, ","), 100.0 * n / total if total else 0, what[:110]))
PY
  unset -n argv
done

section "peak RSS (KiB), ${program[*]} / ${floor[*]}"
echo "  $(/usr/bin/time -f %M "${program[@]}" 2>&1 >/dev/null | tail -n1)" \
  "/ $(/usr/bin/time -f %M "${floor[@]}" 2>&1 >/dev/null | tail -n1)"
