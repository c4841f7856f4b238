#!/usr/bin/env bash
# Runs every libFuzzer target (or the ones named) for a given time each,
# starting from the committed seeds plus what earlier runs found, and prints
# the executions per target. Any crash, leak or sanitizer report fails the
# run; the input that caused it is left in build/fuzz/artifacts/. The targets
# are built in the asan preset's tree, beside the suite they share the
# instrumented libraries with (build/asan/bin/fuzz_<name>). A target is
# one process on one core, so as many run at once as there are processors:
# each still gets its whole time on a core of its own.
#
#   scripts/fuzz.sh [--no-build] [SECONDS] [TARGET...]     (default 60 s)
#
# Targets are the names of fuzz/corpus/<name>, built as fuzz_<name>.
set -euo pipefail
cd "$(dirname "$0")/.."

build=1
if [[ "${1:-}" == "--no-build" ]]; then
  build=0
  shift
fi
seconds=60
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for dir in fuzz/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi

if [[ $build -eq 1 ]]; then
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
fi

bin=build/asan/bin
out=build/fuzz
mkdir -p "$out/artifacts" "$out/logs"
# Leaks count as failures; a single input that runs longer than 10 s is a
# hang worth reporting.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# fuzz <target>: one target's run; its result goes to its log's last line.
fuzz() {
  local target=$1
  local work="$out/corpus/$target" log="$out/logs/$target.log"
  mkdir -p "$work"
  if "$bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" \
      "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    echo "result: ok" >>"$log"
  else
    echo "result: FAILED" >>"$log"
  fi
}

jobs=$(nproc)
running=0
for target in "${targets[@]}"; do
  if [[ $running -ge $jobs ]]; then
    wait -n
    running=$((running - 1))
  fi
  echo "== fuzz_$target for ${seconds}s"
  fuzz "$target" &
  running=$((running + 1))
done
wait

status=0
summary=()
for target in "${targets[@]}"; do
  log="$out/logs/$target.log"
  result=$(sed -n 's/^result: //p' "$log" | tail -n 1)
  if [[ $result != ok ]]; then
    result=FAILED
    status=1
    tail -n 40 "$log"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  summary+=("$(printf '%-20s %-7s %12s executions in %ss' "$target" "$result" "${runs:-?}" "$seconds")")
done

printf '%s\n' "${summary[@]}"
exit $status
