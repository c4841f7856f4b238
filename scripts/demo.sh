#!/usr/bin/env bash
# The README's main job: sets up, builds, and shows the whole product
# starting and stopping on this machine. kelo_proc_dev stands in for the
# process manager on a private socket directory; kelo_orv --start has it run
# the backend and the web interface. The manager is then restarted: the new
# one finds the product in its state file and runs it again, and
# kelo_orv --stop has it stop them. Nothing is left running afterwards,
# whatever happens on the way.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release
cmake --build --preset release -j"$(nproc)"
bin="$PWD/build/release/bin"

KELO_SOCKET_DIR="$(mktemp -d)"
export KELO_SOCKET_DIR
unset KELO_PROC_SOCKET
socket="$KELO_SOCKET_DIR/kelo_proc/rpc.sock"
# The state and the action logs in a state directory of the demo's own, not
# the user's: one directory in it, the socket's, once the manager runs.
XDG_STATE_HOME="$KELO_SOCKET_DIR/state"
export XDG_STATE_HOME
logs=""
state=""
manager_out="$KELO_SOCKET_DIR/kelo_proc_dev.out"
manager_pid=""

say() { printf '\n==> %s\n' "$*"; }

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths="$1"
  shift
  while ! "$@"; do
    tenths=$((tenths - 1))
    [ "$tenths" -gt 0 ] || return 1
    sleep 0.1
  done
}

# The product's processes. The manager runs each action under a keeper of
# its own (the manager's executable in a hidden mode), so they are the
# keepers' children; a keeper lives as long as anything of its action does.
keepers() { ps -o pid= --ppid "$manager_pid" || true; }
children() {
  local keeper
  for keeper in $(keepers); do
    ps -o pid=,args= --ppid "$keeper" || true
  done
}
no_children() { [ -z "$(keepers)" ]; }
two_children() { [ "$(children | wc -l)" -eq 2 ]; }
manager_gone() { ! kill -0 "$manager_pid" 2>/dev/null; }

cleanup() {
  local status=$?
  if [ -n "$manager_pid" ] && kill -0 "$manager_pid" 2>/dev/null; then
    # The manager stops whatever it still runs before it exits.
    kill -TERM "$manager_pid"
    wait_for 200 manager_gone || kill -KILL "$manager_pid" 2>/dev/null || true
  fi
  rm -rf "$KELO_SOCKET_DIR"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts the manager in the background, its output appended to one file.
start_manager() {
  "$bin/kelo_proc_dev" >>"$manager_out" 2>&1 &
  manager_pid=$!
  if ! wait_for 100 test -S "$socket"; then
    cat "$manager_out" >&2
    echo "demo.sh: kelo_proc_dev did not come up" >&2
    exit 1
  fi
  echo "kelo_proc_dev runs as pid $manager_pid"
}

stop_manager() {
  kill -TERM "$manager_pid"
  wait "$manager_pid"
  manager_pid=""
}

say "starting kelo_proc_dev on $socket"
start_manager
socket_state=("$XDG_STATE_HOME"/kelo_proc_dev/*/)
logs="${socket_state[0]}logs"
state="${socket_state[0]}state.json"

say "kelo_orv --start"
"$bin/kelo_orv" --start

say "the product's processes, started by kelo_proc_dev"
children

say "the backend's log ($logs/kelo_orv.log)"
wait_for 50 grep -q placeholder "$logs/kelo_orv.log" || true
cat "$logs/kelo_orv.log"

say "restarting kelo_proc_dev: it stops the product, then runs it again from $state"
stop_manager
start_manager
if ! wait_for 50 two_children; then
  echo "demo.sh: the restarted kelo_proc_dev did not run the product again" >&2
  exit 1
fi
children

say "kelo_orv --stop"
"$bin/kelo_orv" --stop
if ! wait_for 50 no_children; then
  echo "demo.sh: processes are left after the stop:" >&2
  children >&2
  exit 1
fi
echo "no process of the product is left"

say "stopping kelo_proc_dev"
stop_manager
cat "$manager_out"
say "done: everything started and stopped"
