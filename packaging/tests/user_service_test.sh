#!/usr/bin/env bash
# The user units end to end under a systemd user manager of the test's own:
# `systemctl --user enable --now kelo_proc_dev.socket` as the README says,
# kelo_orv --start on the socket's first connection (the manager started by
# systemd, active once it reports ready), --status and --stop, a restart
# after a crash, and a stop that leaves no socket behind.
#
# A user manager refuses to run unless the machine was booted with systemd;
# in a mount namespace of its own the test shows it a /run/systemd/system,
# and nothing outside that namespace changes. Skips (77) where it cannot:
# without root, unshare or systemd.
#   user_service_test.sh UNIT_DIR BIN_DIR
set -uo pipefail

unit_dir=$1
bin_dir=$2
systemd=/usr/lib/systemd/systemd
skip() {
  echo "SKIP: $*"
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "needs root for a mount namespace of its own"
command -v unshare >/dev/null || skip "unshare is not installed"
[[ -x $systemd ]] || skip "systemd is not installed (scripts/setup.sh ci installs it)"

if [[ ${1:-} != --inside ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  if ! unshare -m --propagation private true 2>/dev/null; then
    skip "no mount namespace can be made here"
  fi
  timeout 120 unshare -m --propagation private bash "$0" --inside "$unit_dir" "$bin_dir" "$work"
  exit $?
fi

# --- inside the mount namespace -------------------------------------------
unit_dir=$2
bin_dir=$3
work=$4
mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system || {
  echo "SKIP: cannot mount a tmpfs on /run/systemd"
  exit 77
}
home=$work/home
runtime=$work/runtime
mkdir -p "$home/.config/systemd/user" "$runtime"
chmod 700 "$runtime"
cp "$unit_dir/kelo_proc_dev.socket" "$unit_dir/kelo_proc_dev.service" "$home/.config/systemd/user/"
export HOME=$home XDG_RUNTIME_DIR=$runtime
unset KELO_PROC_SOCKET KELO_SOCKET_DIR NOTIFY_SOCKET LISTEN_FDS LISTEN_PID JOURNAL_STREAM

"$systemd" --user >"$work/systemd.log" 2>&1 &
manager_pid=$!
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
finish() {
  systemctl --user stop kelo_proc_dev.service kelo_proc_dev.socket >/dev/null 2>&1
  kill -TERM "$manager_pid" 2>/dev/null
  for _ in $(seq 100); do
    kill -0 "$manager_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$manager_pid" 2>/dev/null
  if ((failed)); then
    echo "--- systemd --user:"
    cat "$work/systemd.log"
    echo "--- the service as systemd sees it:"
    systemctl --user show kelo_proc_dev.service kelo_proc_dev.socket --no-pager \
      -p Id,ActiveState,SubState,Result,ExecMainStatus,StatusText,NRestarts 2>&1
  fi
  exit "$failed"
}
# wait_for TEXT COMMAND...: up to 10 s until COMMAND succeeds.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 100); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$what: not within 10 s"
  return 1
}

wait_for "the user manager's socket" test -S "$runtime/systemd/private" || finish
wait_for "the user manager running" systemctl --user is-system-running --wait

systemctl --user enable --now kelo_proc_dev.socket || fail "enable --now kelo_proc_dev.socket"
socket=$home/kelo/var/sockets/kelo_proc/rpc.sock
[[ -S $socket ]] || fail "no socket at $socket"
[[ $(stat -c %a "$socket") == 600 ]] || fail "the socket's mode is $(stat -c %a "$socket")"
[[ $(stat -c %a "$(dirname "$socket")") == 700 ]] ||
  fail "the socket directory's mode is $(stat -c %a "$(dirname "$socket")")"
[[ -L $home/.config/systemd/user/default.target.wants/kelo_proc_dev.service ]] ||
  fail "enabling the socket did not enable the service for the next login"
state=$(systemctl --user is-active kelo_proc_dev.service)
[[ $state == inactive ]] || fail "the service is $state before any connection"

# The first connection starts the manager; Type=notify makes it active only
# once it has reported ready.
"$bin_dir/kelo_orv" --start || fail "kelo_orv --start through the socket unit"
state=$(systemctl --user is-active kelo_proc_dev.service)
[[ $state == active ]] || fail "the service is $state after kelo_orv --start"
status=$("$bin_dir/kelo_proc_dev" --status kelo_orv)
[[ $? -eq 0 && $status == "kelo_orv: running (pids "* ]] || fail "--status kelo_orv: '$status'"
# The manager brings its STATUS= line up to date within a second or so.
shows_the_product() {
  [[ $(systemctl --user show kelo_proc_dev.service -p StatusText --value) == "1 service: core/kelo_orv running" ]]
}
wait_for "systemd showing the product running in the status line" shows_the_product ||
  echo "  it shows: $(systemctl --user show kelo_proc_dev.service -p StatusText --value)"

# A crash: systemd starts it again, on the same socket, with its state.
first_pid=$(systemctl --user show kelo_proc_dev.service -p MainPID --value)
systemctl --user kill -s KILL kelo_proc_dev.service
restarted() {
  local pid
  pid=$(systemctl --user show kelo_proc_dev.service -p MainPID --value)
  [[ $pid != 0 && $pid != "$first_pid" ]] && systemctl --user is-active kelo_proc_dev.service
}
wait_for "a restart after SIGKILL" restarted
wait_for "kelo_orv running again after the restart" "$bin_dir/kelo_proc_dev" --status kelo_orv

"$bin_dir/kelo_orv" --stop || fail "kelo_orv --stop"
"$bin_dir/kelo_proc_dev" --status kelo_orv >/dev/null
[[ $? -eq 3 ]] || fail "--status kelo_orv after the stop does not exit 3"

systemctl --user stop kelo_proc_dev.service kelo_proc_dev.socket || fail "stopping the units"
[[ ! -e $socket ]] || fail "$socket is left after the socket unit stopped"
[[ ! -e $socket.lock ]] || fail "$socket.lock is left after the service stopped"
((failed)) || echo "user service: enable, start on connection, status, restart, stop all pass"
finish
