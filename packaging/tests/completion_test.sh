#!/usr/bin/env bash
# Sources the bash completion of kelo_orv in a shell of its own and checks what
# it offers for a table of command lines, calling the function that the file
# registers for the command, as bash would on Tab. Given the program too, the
# options offered on an empty line must be exactly those of its --help.
#   completion_test.sh COMPLETION_FILE [PROGRAM]
set -uo pipefail

source "$(dirname "$0")/completion_harness.sh"
completion_load kelo_orv "$1"
program=${2:-}

all="--start --stop -h --help -V --version"
expect "$all" ""
expect "$all" "-"
expect "--start --stop --help --version" "--"
expect "--start --stop" "--st"
expect "--start" "--sta"
expect "-V" "-V"
expect "" "start"
expect "" "--frobnicate"
# Options already given are not offered again...
expect "--stop -h --help -V --version" --start ""
expect "-h --help -V --version" --stop --start ""
expect "--stop" --start "--st"
# ...and after help or version the program exits, so nothing more is offered.
expect "" --help ""
expect "" -h "--st"
expect "" --start -V ""
expect "" --version "-"

if [[ -n $program ]]; then
  expect_help_options "$program"
fi
completion_finish
