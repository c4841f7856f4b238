#!/usr/bin/env bash
# Whole-process benchmarks of kelo_orv beside their floors, measured in one run:
# `kelo_orv --stop` and `--start` against a prompt benchmark peer, each beside
# the floor client (dynamic and static), curl making one of the same requests
# and a program that does nothing; `kelo_orv --version` beside the do-nothing
# program; peak RSS of the commands, of the idle backend mode and of the
# floor client; and, when it is built, the in-process client benchmark.
# Ends with one table of medians and ratios, each target beside its figure.
#
#   bench/whole_process.sh            (after scripts/setup.sh bench)
#
# Environment: KELO_BENCH_RUNS (default 500 per command, split over
# KELO_BENCH_ROUNDS rounds, default 20), KELO_BENCH_WARMUP (runs per round,
# default 5), KELO_BENCH_SKIP_INPROCESS=1 to leave out the in-process benchmark,
# KELO_BENCH_KEEP=DIR to keep the raw results (hyperfine and benchmark JSON),
# KELO_BENCH_LOAD=1 for the loaded mode: one busy loop per processor at the
# lowest priority while the timing runs (each bounded by KELO_BENCH_LOAD_LIMIT
# seconds, default 1800, and stopped by its pid when the timing ends).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${KELO_BENCH_RUNS:-500}
warmup=${KELO_BENCH_WARMUP:-5}
rounds=${KELO_BENCH_ROUNDS:-20}

for tool in hyperfine curl python3 /usr/bin/time; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "whole_process.sh: $tool is missing; run scripts/setup.sh bench" >&2
    exit 1
  fi
done

cd "$root"
# Only the programs timed here, so that another benchmark of bench/ cannot
# keep these from running; the build's output is shown when it fails.
cmake --preset bench >/dev/null
if ! cmake --build --preset bench -j"$(nproc)" --target kelo_orv kelo_orv_ui kelo_bench_peer \
  kelo_bench_floor kelo_bench_floor_static kelo_bench_nothing kelo_client_bench \
  >"${TMPDIR:-/tmp}/kelo_bench_build.log" 2>&1; then
  tail -n 30 "${TMPDIR:-/tmp}/kelo_bench_build.log" >&2
  echo "whole_process.sh: the bench build failed" >&2
  exit 1
fi
built=$root/build/bench/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/kelo_bench.XXXXXX")
# Every program is timed as a copy in a folder of its own: on some kernels a
# freshly linked file runs measurably slower than a copy of the same bytes,
# which would favour whichever program was linked first. The program and the
# floor client sit side by side, so both derive the same install directory
# (and so send the same bytes).
bin=$work/bin
mkdir -p "$bin"
for program in kelo_orv kelo_orv_ui kelo_bench_peer kelo_bench_floor kelo_bench_floor_static \
  kelo_bench_nothing kelo_client_bench; do
  if [ -e "$built/$program" ]; then cp "$built/$program" "$bin/$program"; fi
done
peers=()
loaders=()
stop_load() {
  local pid
  for pid in "${loaders[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  loaders=()
}
cleanup() {
  local pid
  stop_load
  for pid in "${peers[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "${KELO_BENCH_KEEP:-}" ]; then
    mkdir -p "$KELO_BENCH_KEEP"
    cp -r "$work"/. "$KELO_BENCH_KEEP"/
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# start_peer SOCKET MODE [peer options...]: runs a benchmark peer and waits
# until its socket exists (it appears only once the peer listens).
start_peer() {
  local socket=$1 mode=$2
  shift 2
  "$bin/kelo_bench_peer" "$@" "$socket" "$mode" &
  peers+=($!)
  local i
  for i in $(seq 1 200); do
    [ -S "$socket" ] && return 0
    sleep 0.01
  done
  echo "whole_process.sh: the benchmark peer did not come up at $socket" >&2
  exit 1
}

# The program and the floor client both read these; the socket directory
# need not exist for the commands.
export HOME=$work/home
export KELO_SOCKET_DIR=$work/sockets
mkdir -p "$HOME"
unset KELO_LOG NO_COLOR

start_peer "$work/stop.sock" stop
start_peer "$work/start.sock" start
start_peer "$work/record_stop.sock" stop -r "$work/record.stop.kelo_orv"
start_peer "$work/record_start.sock" start -r "$work/record.start.kelo_orv"

body_status='{"jsonrpc":"2.0","method":"service.status","params":{"name":"kelo_orv"},"id":1}'
printf '%s' "$body_status" >"$work/body.status"
curl_cmd() { # curl_cmd SOCKET BODYFILE
  echo "curl -s --unix-socket $1 -H content-type:application/json --data-binary @$2 http://localhost/rpc"
}

# Correctness first: a command whose output differs from the floor's is not
# timed (its figures would mean nothing), and the wire check compares the
# bytes that the program and the floor client send, connection by connection.
status_file=$work/checks.txt
: >"$status_file"
check_output() { # check_output NAME SOCKET EXPECTED ARGS...
  local name=$1 socket=$2 expected=$3
  shift 3
  local out err rc=0
  out=$(KELO_PROC_SOCKET=$socket "$@" 2>"$work/stderr") || rc=$?
  err=$(cat "$work/stderr")
  if [ "$rc" -eq 0 ] && [ "$out" = "$expected" ] && [ -z "$err" ]; then
    echo "$name ok" >>"$status_file"
    return 0
  fi
  echo "$name broken" >>"$status_file"
  {
    echo "whole_process.sh: '$*' does not behave as expected (exit status $rc)"
    echo "  stdout: $out"
    echo "  stderr: $err"
  } >&2
  return 1
}

stop_lines=$'kelo_orv is already stopped\nkelo_orv stopped successfully'
start_lines=$'kelo_orv started (pid: Some(4242))\nkelo_orv started successfully'
check_output "floor --stop" "$work/stop.sock" "$stop_lines" "$bin/kelo_bench_floor" --stop
check_output "floor --start" "$work/start.sock" "$start_lines" "$bin/kelo_bench_floor" --start
check_output "floor --stop (static)" "$work/stop.sock" "$stop_lines" "$bin/kelo_bench_floor_static" --stop
check_output "floor --start (static)" "$work/start.sock" "$start_lines" \
  "$bin/kelo_bench_floor_static" --start
program_stop=0 program_start=0 program_version=0
check_output "kelo_orv --stop" "$work/record_stop.sock" "$stop_lines" "$bin/kelo_orv" --stop &&
  program_stop=1
check_output "kelo_orv --start" "$work/record_start.sock" "$start_lines" "$bin/kelo_orv" --start &&
  program_start=1
[ "$("$bin/kelo_orv" --version 2>/dev/null || true)" = "kelo_orv 0.5.0" ] && program_version=1

# The same two runs of the floor client against fresh recording peers.
kill "${peers[2]}" "${peers[3]}"
wait "${peers[2]}" "${peers[3]}" 2>/dev/null || true
peers=("${peers[0]}" "${peers[1]}")
start_peer "$work/record_stop.sock" stop -r "$work/record.stop.floor"
start_peer "$work/record_start.sock" start -r "$work/record.start.floor"
KELO_PROC_SOCKET=$work/record_stop.sock "$bin/kelo_bench_floor" --stop >/dev/null
KELO_PROC_SOCKET=$work/record_start.sock "$bin/kelo_bench_floor" --start >/dev/null
sleep 0.1 # let the peers see the last half-close

# The loaded mode: the machine's every processor kept busy by a loop at the
# lowest priority, as other work on a shared machine would; the program and
# its floors still get the processors first when they want them.
# The processors this process may run on, as the program counts them.
processors=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
if [ "${KELO_BENCH_LOAD:-0}" = 1 ]; then
  echo "whole_process.sh: loaded mode, $processors busy loops at nice 19"
  for _ in $(seq 1 "$processors"); do
    timeout "${KELO_BENCH_LOAD_LIMIT:-1800}" nice -n 19 sh -c 'while :; do :; done' &
    loaders+=($!)
  done
  echo "loaded" >"$work/mode.txt"
fi
uptime >"$work/load.txt"

# Each group runs in many short rounds, so that a slow drift or a burst of
# load on the machine spreads over every command of the group instead of
# favouring some.
# hyperfine's own output goes to hyperfine.log; the report merges the rounds.
hf() { # hf NAME COMMANDS...
  local name=$1 round
  shift
  echo "whole_process.sh: timing the $name group ($rounds rounds of $((runs / rounds)) runs)"
  for round in $(seq 1 "$rounds"); do
    hyperfine -N --style basic --warmup "$warmup" --runs "$((runs / rounds))" \
      --export-json "$work/$name.$round.json" "$@" >>"$work/hyperfine.log" 2>&1
  done
}

stop_cmds=()
[ "$program_stop" -eq 1 ] && stop_cmds+=(-n "kelo_orv --stop" "$bin/kelo_orv --stop")
stop_cmds+=(
  -n "floor --stop (dynamic)" "$bin/kelo_bench_floor --stop"
  -n "floor --stop (static)" "$bin/kelo_bench_floor_static --stop"
  -n "curl, one status request" "$(curl_cmd "$work/stop.sock" "$work/body.status")"
  -n "do-nothing" "$bin/kelo_bench_nothing"
)
KELO_PROC_SOCKET=$work/stop.sock hf stop "${stop_cmds[@]}"

# curl's request for the start group is the program's first action.set.
grep -m1 '"method":"action.set"' "$work/record.start.floor" | tr -d '\n' >"$work/body.action"
start_cmds=()
[ "$program_start" -eq 1 ] && start_cmds+=(-n "kelo_orv --start" "$bin/kelo_orv --start")
start_cmds+=(
  -n "floor --start (dynamic)" "$bin/kelo_bench_floor --start"
  -n "floor --start (static)" "$bin/kelo_bench_floor_static --start"
  -n "curl, one action.set request" "$(curl_cmd "$work/start.sock" "$work/body.action")"
  -n "do-nothing" "$bin/kelo_bench_nothing"
)
KELO_PROC_SOCKET=$work/start.sock hf start "${start_cmds[@]}"

version_cmds=()
[ "$program_version" -eq 1 ] && version_cmds+=(-n "kelo_orv --version" "$bin/kelo_orv --version")
version_cmds+=(-n "do-nothing" "$bin/kelo_bench_nothing")
hf version "${version_cmds[@]}"

# Peak RSS: the median of five runs of each, from wait4's ru_maxrss as
# /usr/bin/time reports it (KiB).
rss_file=$work/rss.txt
: >"$rss_file"
max_rss() { # max_rss NAME SOCKET COMMAND...
  local name=$1 socket=$2
  shift 2
  local i values=()
  for i in 1 2 3 4 5; do
    values+=("$(KELO_PROC_SOCKET=$socket /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n1)")
  done
  printf '%s\n' "${values[@]}" | sort -n | sed -n 3p | sed "s/^/$name /" >>"$rss_file"
}
[ "$program_stop" -eq 1 ] && max_rss "kelo_orv --stop" "$work/stop.sock" "$bin/kelo_orv" --stop
[ "$program_start" -eq 1 ] && max_rss "kelo_orv --start" "$work/start.sock" "$bin/kelo_orv" --start
[ "$program_version" -eq 1 ] && max_rss "kelo_orv --version" "" "$bin/kelo_orv" --version
max_rss "floor --stop (dynamic)" "$work/stop.sock" "$bin/kelo_bench_floor" --stop
max_rss "floor --stop (static)" "$work/stop.sock" "$bin/kelo_bench_floor_static" --stop
max_rss "do-nothing" "" "$bin/kelo_bench_nothing"

# The idle backend mode: its VmHWM once it has announced itself, then SIGINT.
backend_rss() {
  local out=$work/backend.out
  "$bin/kelo_orv" >"$out" 2>&1 &
  local pid=$! i hwm=""
  for i in $(seq 1 500); do
    if grep -q 'placeholder' "$out" 2>/dev/null; then
      sleep 0.05
      hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$hwm" ] && echo "kelo_orv (backend, idle) $hwm" >>"$rss_file"
  return 0
}
backend_rss

if [ "${KELO_BENCH_SKIP_INPROCESS:-0}" != 1 ] && [ -x "$bin/kelo_client_bench" ]; then
  echo "whole_process.sh: timing in process (Google Benchmark, 5 repetitions)"
  start_peer "$work/inprocess.sock" stop -t "$(nproc)"
  "$bin/kelo_client_bench" --peer-socket="$work/inprocess.sock" \
    --benchmark_out="$work/client.json" --benchmark_out_format=json \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_counters_tabular=true >"$work/client.txt" 2>&1
fi

stop_load
uptime >>"$work/load.txt"

# Whether the function order that kelo_orv was linked with still fits what
# its commands run (a stale one shows up as page faults, not failures).
"$root/bench/symbol_order.sh" --check >"$work/symbol_order.txt" 2>&1 || true

echo
cat "$work/load.txt"
python3 "$root/bench/report.py" "$work"
sed 's/^symbol_order.sh: /function order: /' "$work/symbol_order.txt"
