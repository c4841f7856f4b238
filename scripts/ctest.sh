#!/usr/bin/env bash
# Runs a test preset's suite with the tests that wait for a real time limit
# (label "slow") beside the others rather than in their slots: they spend
# their time asleep, and in ctest's slots on two cores the longest ones would
# hold both while the processors idle. The others run one per processor; the
# slow ones' report follows.
#
#   scripts/ctest.sh <test preset> [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

preset=$1
shift
jobs=$(nproc)
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# A preset whose build has no slow tests (KELO_TEST_LABELS=unit) is fine.
ctest --preset "$preset" -L '^slow$' --no-tests=ignore -j 32 "$@" >"$log" 2>&1 &
slow=$!
status=0
ctest --preset "$preset" -LE '^slow$' -j "$jobs" "$@" || status=$?
slow_status=0
wait "$slow" || slow_status=$?
printf '\n-- the tests that wait for a real time limit:\n'
cat "$log"
if [[ $status -ne 0 ]]; then
  exit "$status"
fi
exit "$slow_status"
