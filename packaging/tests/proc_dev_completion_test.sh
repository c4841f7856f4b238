#!/usr/bin/env bash
# Sources the bash completion of kelo_proc_dev in a shell of its own and
# checks what it offers for a table of command lines, calling the function
# that the file registers, as bash would on Tab. Given the program too, the
# options offered on an empty line must be exactly those of its --help.
#   proc_dev_completion_test.sh COMPLETION_FILE [PROGRAM]
set -uo pipefail

completion_file=$1
program=${2:-}
# shellcheck source=/dev/null
source "$completion_file" || { echo "FAIL: $completion_file does not source"; exit 1; }

registration=$(complete -p kelo_proc_dev 2>/dev/null) ||
  { echo "FAIL: $completion_file registers nothing for kelo_proc_dev"; exit 1; }
[[ $registration =~ -F\ ([^ ]+) ]] ||
  { echo "FAIL: unexpected registration: $registration"; exit 1; }
function=${BASH_REMATCH[1]}

# Files and directories to be offered as arguments.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs"
touch "$work/rpc.sock"

failures=0
# expect OFFERED WORD...: the words of the line after the command name; the last
# one is the word under the cursor ("" right after a space).
expect() {
  local expected=$1
  shift
  COMP_WORDS=(kelo_proc_dev "$@")
  COMP_CWORD=$#
  COMP_LINE="kelo_proc_dev $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" kelo_proc_dev "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  local offered="${COMPREPLY[*]}"
  # Files come in the directory's order, which bash sorts before showing.
  [[ ${sorted:-} ]] && offered=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ')
  if [[ $offered != "$expected" ]]; then
    echo "FAIL: kelo_proc_dev $*<Tab> offered '$offered', expected '$expected'"
    failures=$((failures + 1))
  fi
}

all="--socket --log-dir --log-file --request-timeout-ms --no-state --status -v --verbose -h --help -V --version"
expect "$all" ""
expect "--socket --status" "--s"
expect "--log-dir --log-file" "--log"
expect "--verbose --version" "--ve"
expect "" "frobnicate"
# Arguments: a file, a directory, nothing for a number.
sorted=1 expect "$work/logs $work/rpc.sock" --socket "$work/"
sorted=1 expect "$work/logs $work/rpc.sock" --log-file "$work/"
expect "$work/logs" --log-dir "$work/"
expect "" --request-timeout-ms ""
# Options already given are not offered again...
expect "--log-dir --log-file --request-timeout-ms --no-state --status -v --verbose -h --help -V --version" \
  --socket "$work/rpc.sock" ""
expect "--socket" --status kelo_orv "--so"
expect "--status" --no-state --socket "$work/rpc.sock" "--st"
# ...and after help or version the program exits, so nothing more is offered.
expect "" --help ""
expect "" -V "--s"
expect "" --no-state --version "-"

if [[ -n $program ]]; then
  source "$(dirname "$0")/options.sh"
  COMP_WORDS=(kelo_proc_dev "")
  COMP_CWORD=1
  COMPREPLY=()
  "$function" kelo_proc_dev "" kelo_proc_dev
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
echo "completion of kelo_proc_dev: all cases pass"
