# The harness of the bash-completion tests, sourced by each program's test:
# it sources the completion file, finds the function the file registers for
# the command and calls it as bash would on Tab, comparing what it offers.
# A test sources this file, calls completion_load, states its cases with
# expect, and ends with completion_finish.

# completion_load COMMAND COMPLETION_FILE: sources the file and takes the
# function registered for COMMAND; a file that does neither ends the test.
completion_load() {
  completion_command=$1
  local file=$2
  # shellcheck source=/dev/null
  source "$file" || { echo "FAIL: $file does not source"; exit 1; }
  local registration
  registration=$(complete -p "$completion_command" 2>/dev/null) ||
    { echo "FAIL: $file registers nothing for $completion_command"; exit 1; }
  [[ $registration =~ -F\ ([^ ]+) ]] ||
    { echo "FAIL: unexpected registration: $registration"; exit 1; }
  completion_function=${BASH_REMATCH[1]}
  completion_failures=0
}

# expect OFFERED WORD...: the words of the line after the command name; the last
# one is the word under the cursor ("" right after a space). With sorted set,
# the offer is sorted first: files come in the directory's order, which bash
# sorts before showing.
expect() {
  local expected=$1
  shift
  COMP_WORDS=("$completion_command" "$@")
  COMP_CWORD=$#
  COMP_LINE="$completion_command $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$completion_function" "$completion_command" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local offered="${COMPREPLY[*]}"
  [[ ${sorted:-} ]] && offered=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ')
  if [[ $offered != "$expected" ]]; then
    echo "FAIL: $completion_command $*<Tab> offered '$offered', expected '$expected'"
    completion_failures=$((completion_failures + 1))
  fi
}

# expect_help_options PROGRAM: the options offered on an empty line must be
# exactly those that PROGRAM --help lists, so neither drifts alone.
expect_help_options() {
  local program=$1
  source "$(dirname "${BASH_SOURCE[0]}")/options.sh"
  COMP_WORDS=("$completion_command" "")
  COMP_CWORD=1
  COMPREPLY=()
  "$completion_function" "$completion_command" "" "$completion_command"
  local offered listed
  offered=$(printf '%s\n' "${COMPREPLY[@]}" | sort -u)
  listed=$(help_options "$program")
  if [[ $offered != "$listed" ]]; then
    echo "FAIL: the completion offers other options than $program --help lists (< completion, > help):"
    diff <(echo "$offered") <(echo "$listed")
    completion_failures=$((completion_failures + 1))
  fi
}

# completion_finish: the test's verdict, as its exit status.
completion_finish() {
  if ((completion_failures > 0)); then
    exit 1
  fi
  echo "completion of $completion_command: all cases pass"
}
