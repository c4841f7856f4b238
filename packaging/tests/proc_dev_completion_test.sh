#!/usr/bin/env bash
# Sources the bash completion of kelo_proc_dev in a shell of its own and
# checks what it offers for a table of command lines, calling the function
# that the file registers, as bash would on Tab. Given the program too, the
# options offered on an empty line must be exactly those of its --help.
#   proc_dev_completion_test.sh COMPLETION_FILE [PROGRAM]
set -uo pipefail

source "$(dirname "$0")/completion_harness.sh"
completion_load kelo_proc_dev "$1"
program=${2:-}

# Files and directories to be offered as arguments.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs"
touch "$work/rpc.sock"

all="--socket --state-dir --log-dir --log-file --action-log-max-bytes --request-timeout-ms --no-state --status --wait --logs --lines --follow -v --verbose -h --help -V --version"
expect "$all" ""
expect "--socket --state-dir --status" "--s"
expect "--log-dir --log-file --logs" "--log"
expect "--follow" "--f"
expect "--verbose --version" "--ve"
expect "" "frobnicate"
# Arguments: a file, a directory, nothing for a number.
sorted=1 expect "$work/logs $work/rpc.sock" --socket "$work/"
sorted=1 expect "$work/logs $work/rpc.sock" --log-file "$work/"
expect "$work/logs" --log-dir "$work/"
expect "$work/logs" --state-dir "$work/"
expect "" --request-timeout-ms ""
expect "" --action-log-max-bytes ""
expect "" --status kelo_orv --wait ""
expect "" --logs ""
expect "" --logs kelo_orv --lines ""
# Options already given are not offered again...
expect "--state-dir --log-dir --log-file --action-log-max-bytes --request-timeout-ms --no-state --status --wait --logs --lines --follow -v --verbose -h --help -V --version" \
  --socket "$work/rpc.sock" ""
expect "--socket" --status kelo_orv "--so"
expect "--state-dir --status" --no-state --socket "$work/rpc.sock" "--st"
# ...and after help or version the program exits, so nothing more is offered.
expect "" --help ""
expect "" -V "--s"
expect "" --no-state --version "-"

if [[ -n $program ]]; then
  expect_help_options "$program"
fi
completion_finish
