#!/usr/bin/env bash
# The user units end to end under a systemd user manager of the test's own,
# run as an ordinary user as on a desktop: `systemctl --user enable --now
# kelo_proc_dev.socket` as the README says, kelo_orv --start on the socket's
# first connection (the manager started by systemd, active once it reports
# ready), --status and --stop, a restart after a crash, and a stop that
# leaves no socket behind. Then the move from a manager started by hand to
# the socket unit: the hand-started one says that the unit took its path,
# the unit's manager meets the lock and exits with the status the unit does
# not restart on, saying what to do; done as it says, the hand-started one
# leaves the unit's socket in place and the unit serves the product. Last, a
# state file the unit's manager cannot use: it stays up and every client
# reads why.
#
# A user manager refuses to run unless the machine was booted with systemd;
# in a mount namespace of its own the test shows it a /run/systemd/system,
# and nothing outside that namespace changes. Its processes go in a cgroup
# that the test makes and hands to the user (a delegated cgroup, as logind
# gives a user manager), removed at the end. Skips (77) where it cannot:
# without root, unshare, setpriv, systemd or a cgroup it can hand over.
#   user_service_test.sh UNIT_DIR BIN_DIR
set -uo pipefail

systemd=/usr/lib/systemd/systemd
# The ordinary user the units run as.
user_id=65534
skip() {
  echo "SKIP: $*"
  exit 77
}

if [[ ${1:-} == --as-user ]]; then
  as_user=1
elif [[ ${1:-} == --inside ]]; then
  as_user=0
else
  unit_dir=$1
  bin_dir=$2
  [[ $(id -u) -eq 0 ]] || skip "needs root, for a mount namespace and a user of its own"
  command -v unshare >/dev/null || skip "unshare is not installed"
  command -v setpriv >/dev/null || skip "setpriv is not installed"
  [[ -x $systemd ]] || skip "systemd is not installed (scripts/setup.sh ci installs it)"
  setpriv --reuid=$user_id --regid=$user_id --clear-groups \
    test -x "$bin_dir/kelo_proc_dev" -a -x "$bin_dir/kelo_orv" -a -r "$0" ||
    skip "uid $user_id cannot run $bin_dir/kelo_proc_dev, $bin_dir/kelo_orv or $0"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"
  if ! unshare -m --propagation private true 2>/dev/null; then
    skip "no mount namespace can be made here"
  fi
  timeout 150 unshare -m --propagation private bash "$0" --inside "$unit_dir" "$bin_dir" "$work"
  exit $?
fi

# --- inside the mount namespace, as root: the stage for the user ---------
if ((!as_user)); then
  unit_dir=$2
  bin_dir=$3
  work=$4
  mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system ||
    skip "cannot mount a tmpfs on /run/systemd"
  # Everything the user writes is in a directory of the user's own.
  mine=$work/user
  home=$mine/home
  mkdir -p "$home/.config/systemd/user/kelo_proc_dev.service.d" "$mine/runtime"
  cp "$unit_dir/kelo_proc_dev.socket" "$unit_dir/kelo_proc_dev.service" "$home/.config/systemd/user/"
  # Without a journal here, the manager's lines go to a file the test reads.
  printf '[Service]\nStandardOutput=append:%s\nStandardError=inherit\n' "$mine/unit.log" \
    >"$home/.config/systemd/user/kelo_proc_dev.service.d/output.conf"
  chown -R $user_id:$user_id "$mine"
  chmod 700 "$mine/runtime"

  # A cgroup of the user's in each hierarchy that systemd keeps its units in
  # (the unified one, and the named v1 one of a hybrid layout); this shell
  # moves in, so the user manager starts there.
  cgroups=()
  cgroup_name=kelo-user-service-$$
  # Whatever the user left is killed, and the cgroups removed, deepest first.
  release_cgroups() {
    local group pids status=0
    for group in "${cgroups[@]}"; do
      # Out first, so that what lists the rest is not among it.
      echo $$ >"$(dirname "$group")/cgroup.procs"
      for _ in $(seq 50); do
        pids=$(find "$group" -name cgroup.procs -exec cat {} + 2>/dev/null)
        [[ -z $pids ]] && break
        kill -KILL $pids 2>/dev/null
        sleep 0.1
      done
      find "$group" -depth -type d -exec rmdir {} + 2>/dev/null
      [[ -d $group ]] && echo "FAIL: cannot remove the cgroup $group" && status=1
    done
    return $status
  }
  while read -r _ mount_point type options _; do
    case $type:$options in
      cgroup2:*) ;;
      cgroup:*name=systemd*) ;;
      *) continue ;;
    esac
    group=$mount_point/$cgroup_name
    mkdir "$group" 2>/dev/null || continue
    cgroups+=("$group")
    if ! chown -R $user_id:$user_id "$group" || ! echo $$ >"$group/cgroup.procs"; then
      release_cgroups
      skip "cannot hand over a cgroup in $mount_point"
    fi
  done </proc/self/mounts
  ((${#cgroups[@]})) || skip "no cgroup can be made here"

  setpriv --reuid=$user_id --regid=$user_id --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$mine/runtime" \
    bash "$0" --as-user "$bin_dir" "$mine"
  status=$?
  release_cgroups || status=1
  exit $status
fi

# --- as the user ----------------------------------------------------------
bin_dir=$2
work=$3
runtime=$XDG_RUNTIME_DIR
units=$HOME/.config/systemd/user
"$systemd" --user >"$work/systemd.log" 2>&1 &
manager_pid=$!
hand_pid=
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
finish() {
  [[ -n $hand_pid ]] && kill -TERM "$hand_pid" 2>/dev/null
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
    echo "--- the unit's kelo_proc_dev:"
    cat "$work/unit.log" 2>/dev/null
    echo "--- the hand-started kelo_proc_dev:"
    cat "$work/hand.log" 2>/dev/null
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
# logged FILE TEXT: whether FILE holds TEXT.
logged() {
  grep -qF -- "$2" "$1" 2>/dev/null
}

wait_for "the user manager's socket" test -S "$runtime/systemd/private" || finish
wait_for "the user manager running" systemctl --user is-system-running --wait

systemctl --user enable --now kelo_proc_dev.socket || fail "enable --now kelo_proc_dev.socket"
socket=$HOME/kelo/var/sockets/kelo_proc/rpc.sock
[[ -S $socket ]] || fail "no socket at $socket"
[[ $(stat -c %a "$socket") == 600 ]] || fail "the socket's mode is $(stat -c %a "$socket")"
[[ $(stat -c %a "$(dirname "$socket")") == 700 ]] ||
  fail "the socket directory's mode is $(stat -c %a "$(dirname "$socket")")"
[[ $(stat -c %u "$socket") == "$(id -u)" ]] || fail "the socket is not the user's"
[[ -L $units/default.target.wants/kelo_proc_dev.service ]] ||
  fail "enabling the socket did not enable the service for the next login"
state=$(systemctl --user is-active kelo_proc_dev.service)
[[ $state == inactive ]] || fail "the service is $state before any connection"

# The first connection starts the manager; Type=notify makes it active only
# once it has reported ready.
"$bin_dir/kelo_orv" --start || fail "kelo_orv --start through the socket unit"
state=$(systemctl --user is-active kelo_proc_dev.service)
[[ $state == active ]] || fail "the service is $state after kelo_orv --start"
status=$("$bin_dir/kelo_proc_dev" --status kelo_orv)
[[ $? -eq 0 && $status == "kelo_orv: running"* ]] || fail "--status kelo_orv: '$status'"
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

# --- from a manager started by hand to the socket unit ---------------------
systemctl --user disable kelo_proc_dev.socket >/dev/null 2>&1
"$bin_dir/kelo_proc_dev" >"$work/hand.log" 2>&1 &
hand_pid=$!
answers() {
  "$bin_dir/kelo_proc_dev" --status >/dev/null
  [[ $? -ne 1 ]]
}
wait_for "the hand-started manager" answers
"$bin_dir/kelo_orv" --start >/dev/null || fail "kelo_orv --start with the hand-started manager"
hand_socket=$(stat -c %i "$socket")

# Enabling the unit anyway: systemd binds a socket of its own at the path.
systemctl --user enable --now kelo_proc_dev.socket || fail "enable --now beside the hand-started one"
unit_socket=$(stat -c %i "$socket")
[[ $unit_socket != "$hand_socket" ]] || fail "systemd kept the hand-started manager's socket"
wait_for "the hand-started manager saying that its path was taken" logged "$work/hand.log" \
  "the socket path $socket names another socket now: no new client reaches this manager (pid $hand_pid)"

# A client now starts the unit's manager, which meets the lock.
output=$("$bin_dir/kelo_orv" --start 2>&1) && fail "kelo_orv --start worked beside two managers"
conflict="another kelo_proc_dev (pid $hand_pid) holds $socket.lock, started by hand perhaps; not starting a second one: stop it (kill $hand_pid), then restart the socket unit (systemctl --user restart kelo_proc_dev.socket)"
[[ $output == *"$conflict"* ]] || fail "kelo_orv --start does not show what is in the way: '$output'"
wait_for "the unit's manager naming the one in the way and what to do" logged "$work/unit.log" "$conflict"
exited_in_conflict() {
  [[ $(systemctl --user show kelo_proc_dev.service -p ExecMainStatus --value) == 5 ]] &&
    ! systemctl --user is-active kelo_proc_dev.service
}
wait_for "the unit's manager exiting with status 5" exited_in_conflict
restarts=$(systemctl --user show kelo_proc_dev.service -p NRestarts --value)
[[ $restarts == 0 ]] || fail "systemd restarted the manager $restarts times on status 5"

# As the line says: stop the hand-started one, then restart the socket unit.
kill -TERM "$hand_pid"
wait "$hand_pid" || fail "the hand-started manager did not stop cleanly"
hand_pid=
logged "$work/hand.log" "left $socket in place" ||
  fail "the hand-started manager does not say that it left the unit's socket"
[[ -S $socket && $(stat -c %i "$socket") == "$unit_socket" ]] ||
  fail "the hand-started manager removed the unit's socket on its way out"
systemctl --user restart kelo_proc_dev.socket || fail "restarting the socket unit"
"$bin_dir/kelo_orv" --start >/dev/null || fail "kelo_orv --start through the unit after the move"
"$bin_dir/kelo_proc_dev" --status kelo_orv >/dev/null || fail "the product is not running under the unit"
((failed)) || echo "user service: the move from a hand-started manager to the unit passes"

# --- a state file the unit's manager cannot use -----------------------------
"$bin_dir/kelo_orv" --stop >/dev/null || fail "kelo_orv --stop before the state test"
systemctl --user stop kelo_proc_dev.service || fail "stopping the service"
state_file=$(find "$HOME/.local/state/kelo_proc_dev" -name '*.json' -type f | head -1)
if [[ -z $state_file ]]; then
  fail "no state file below $HOME/.local/state/kelo_proc_dev"
  finish
fi
printf 'not json\n' >"$state_file"
output=$("$bin_dir/kelo_orv" --start 2>&1) && fail "kelo_orv --start worked with a broken state file"
[[ $output == *"cannot use the state file $state_file"* ]] ||
  fail "kelo_orv --start does not show the state file's fault: '$output'"
state=$(systemctl --user is-active kelo_proc_dev.service)
[[ $state == active ]] || fail "the service is $state with a broken state file"
[[ $(systemctl --user is-active kelo_proc_dev.socket) == active ]] ||
  fail "the socket unit is not active with a broken state file"
[[ $(cat "$state_file") == "not json" ]] || fail "the broken state file was written over"
rm "$state_file" "${state_file%.json}.journal"
systemctl --user restart kelo_proc_dev.service || fail "restarting the service"
"$bin_dir/kelo_orv" --start >/dev/null || fail "kelo_orv --start once the state file is moved away"
"$bin_dir/kelo_orv" --stop >/dev/null || fail "kelo_orv --stop at the end"
((failed)) || echo "user service: a broken state file keeps the manager up and says why"
finish
