#!/usr/bin/env bash
# Sources the bash completion of kelo_orv in a shell of its own and checks what
# it offers for a table of command lines, calling the function that the file
# registers for the command, as bash would on Tab. Given the program too, the
# options offered on an empty line must be exactly those of its --help.
#   completion_test.sh COMPLETION_FILE [PROGRAM]
set -uo pipefail

completion_file=$1
program=${2:-}
# shellcheck source=/dev/null
source "$completion_file" || { echo "FAIL: $completion_file does not source"; exit 1; }

registration=$(complete -p kelo_orv 2>/dev/null) ||
  { echo "FAIL: $completion_file registers nothing for kelo_orv"; exit 1; }
[[ $registration =~ -F\ ([^ ]+) ]] ||
  { echo "FAIL: unexpected registration: $registration"; exit 1; }
function=${BASH_REMATCH[1]}

failures=0
# expect OFFERED WORD...: the words of the line after the command name; the last
# one is the word under the cursor ("" right after a space).
expect() {
  local expected=$1
  shift
  COMP_WORDS=(kelo_orv "$@")
  COMP_CWORD=$#
  COMP_LINE="kelo_orv $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" kelo_orv "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local offered="${COMPREPLY[*]}"
  if [[ $offered != "$expected" ]]; then
    echo "FAIL: kelo_orv $*<Tab> offered '$offered', expected '$expected'"
    failures=$((failures + 1))
  fi
}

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
  source "$(dirname "$0")/options.sh"
  COMP_WORDS=(kelo_orv "")
  COMP_CWORD=1
  COMPREPLY=()
  "$function" kelo_orv "" kelo_orv
  offered=$(printf '%s\n' "${COMPREPLY[@]}" | sort -u)
  listed=$(help_options "$program")
  if [[ $offered != "$listed" ]]; then
    echo "FAIL: the completion offers other options than $program --help lists (< completion, > help):"
    diff <(echo "$offered") <(echo "$listed")
    failures=$((failures + 1))
  fi
fi

if ((failures > 0)); then
  exit 1
fi
echo "completion of kelo_orv: all cases pass"
