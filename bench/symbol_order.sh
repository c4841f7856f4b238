#!/usr/bin/env bash
# Writes kelo_orv/symbol_order.txt, the order in which the linker (lld) lays
# out kelo_orv's functions: those that `kelo_orv --version`, `--stop` and
# `--start` run, hottest first, so that a short run touches few pages of
# text. Made from callgrind runs of the bench build against the prompt
# benchmark peer. A list gone stale (functions renamed, new ones on the
# path) costs speed, never behaviour: the linker skips names it does not
# find and places the rest after the listed ones.
#
#   bench/symbol_order.sh           regenerates the file when it is stale
#   bench/symbol_order.sh --check   only says whether it is (status 1 if so)
#
# Stale means: of the functions a run now spends 99.9 % of its instructions
# in, more than 5 % are missing from the list, or more than 5 % of the list
# names functions the program does not have.
set -euo pipefail

check_only=0
case "${1:-}" in
  "") ;;
  --check) check_only=1 ;;
  *) echo "usage: bench/symbol_order.sh [--check]" >&2; exit 2 ;;
esac
for tool in valgrind python3 nm; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "symbol_order.sh: $tool is missing; run scripts/setup.sh bench" >&2
    exit 1
  }
done

root=$(cd "$(dirname "$0")/.." && pwd)
list=$root/kelo_orv/symbol_order.txt
cd "$root"
cmake --preset bench >/dev/null
if ! cmake --build --preset bench -j"$(nproc)" --target kelo_orv kelo_bench_peer \
  >"${TMPDIR:-/tmp}/kelo_symbol_order_build.log" 2>&1; then
  tail -n 30 "${TMPDIR:-/tmp}/kelo_symbol_order_build.log" >&2
  echo "symbol_order.sh: the bench build failed" >&2
  exit 1
fi
bin=$root/build/bench/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/kelo_symbol_order.XXXXXX")
peers=()
cleanup() {
  local pid
  for pid in "${peers[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home KELO_SOCKET_DIR=$work/sockets
mkdir -p "$HOME"
unset KELO_LOG NO_COLOR
for mode in stop start; do
  "$bin/kelo_bench_peer" "$work/$mode.sock" "$mode" &
  peers+=($!)
done
for mode in stop start; do
  for _ in $(seq 1 200); do [ -S "$work/$mode.sock" ] && break; sleep 0.01; done
done

# Mangled names, as the linker knows them.
profile() { # profile NAME SOCKET ARGS...
  local name=$1 socket=$2
  shift 2
  KELO_PROC_SOCKET=$socket valgrind --tool=callgrind --demangle=no \
    --callgrind-out-file="$work/$name.callgrind" "$bin/kelo_orv" "$@" \
    >/dev/null 2>"$work/$name.valgrind" || {
    echo "symbol_order.sh: kelo_orv $* failed under callgrind:" >&2
    cat "$work/$name.valgrind" >&2
    exit 1
  }
}
profile version "" --version
profile stop "$work/stop.sock" --stop
profile start "$work/start.sock" --start
nm --defined-only "$bin/kelo_orv" | awk '$2 ~ /^[tTwW]$/ {print $3}' | sort -u >"$work/defined.txt"

python3 - "$work" "$list" "$check_only" <<'PY'
import collections, os, re, sys

work, list_path, check_only = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
defined = set(open(os.path.join(work, "defined.txt")).read().split())

# Self cost per function: callgrind's "fn=" lines name the function that the
# cost lines after them belong to ("(id) name" once, "(id)" after); "cfn="
# and "calls=" lines describe a call, whose following line is inclusive
# cost, not the function's own.
cost = collections.Counter()
for name in ("version", "stop", "start"):
    names = {}
    current = None
    skip_next = False
    for line in open(os.path.join(work, name + ".callgrind"), errors="replace"):
        line = line.rstrip("\n")
        if line.startswith("fn="):
            m = re.match(r"fn=\((\d+)\)(?: (.*))?$", line)
            if m.group(2):
                names[m.group(1)] = m.group(2)
            current = names.get(m.group(1))
        elif line.startswith("cfn="):
            m = re.match(r"cfn=\((\d+)\)(?: (.*))?$", line)
            if m and m.group(2):
                names[m.group(1)] = m.group(2)
        elif line.startswith("calls="):
            skip_next = True
        elif line and (line[0].isdigit() or line[0] in "+-*") and current:
            if skip_next:
                skip_next = False
                continue
            fields = line.split()
            if len(fields) >= 2:
                cost[current] += int(fields[1])
ranked = [f for f, _ in sorted(cost.items(), key=lambda kv: (-kv[1], kv[0])) if f in defined]
total = sum(cost[f] for f in ranked)
hot, running = [], 0
for f in ranked:
    if running >= 0.999 * total:
        break
    hot.append(f)
    running += cost[f]
# Every function that ran, hottest first: the hot ones decide staleness, but
# the cold ones that ran still belong beside them (one touch is a page).
new = ranked

old = []
if os.path.exists(list_path):
    old = [l for l in open(list_path).read().split("\n") if l and not l.startswith("#")]
old_set = set(old)
missing = [f for f in hot if f not in old_set]
gone = [f for f in old if f not in defined]
stale = not old or len(missing) > 0.05 * len(hot) or len(gone) > 0.05 * len(old)
print("symbol_order.sh: %d functions ran, %d hold 99.9%% of the instructions; "
      "the list has %d: %d of the hot ones missing from it, %d not in the program"
      % (len(new), len(hot), len(old), len(missing), len(gone)))
if check_only:
    print("symbol_order.sh: " + ("stale" if stale else "current"))
    sys.exit(1 if stale else 0)
if not stale:
    print("symbol_order.sh: the list is current; left as it is")
    sys.exit(0)
with open(list_path, "w") as out:
    out.write("# kelo_orv's functions in the order lld lays them out, made by\n"
              "# bench/symbol_order.sh from callgrind runs of --version, --stop and\n"
              "# --start: hottest first. Regenerate it with that script when it\n"
              "# reports the list stale.\n")
    out.write("\n".join(new) + "\n")
print("symbol_order.sh: wrote %s (%d functions); commit it" % (list_path, len(new)))
PY
