#!/usr/bin/env bash
# CI: the program under valgrind's memcheck on each of its paths: help,
# version, a usage error, the backend mode ended by SIGINT, and --start and
# --stop against the fake peer. Any memory error or leak, or a status other
# than the path's own, fails the run. Uses the release build (only the two
# programs it needs are built). The installed kelo_orv is a static program,
# whose allocations memcheck cannot follow, so it checks kelo_orv_dynamic:
# the same objects linked against the shared glibc (one more link step).
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target kelo_orv_dynamic fake_peer
echo "-- valgrind build: $((SECONDS - start)) s"

program=$PWD/build/release/tests/kelo_orv_dynamic
peer=$PWD/build/release/tests/fake_peer
work=$(mktemp -d)
peer_pid=
cleanup() {
  [[ -n $peer_pid ]] && kill "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Every path runs with its own HOME and nothing else from the caller's
# environment, so the socket paths are the test's own.
environment=(env -i "PATH=$PATH" "HOME=$work/home" "KELO_SOCKET_DIR=$work/sockets")
memcheck=(valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect,possible
  --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=1 --track-fds=no)
mkdir -p "$work/home" "$work/sockets/kelo_proc"

failed=0
# expect <name> <status> <command...>: runs it and checks its exit status.
expect() {
  local name=$1 want=$2
  shift 2
  local got=0
  "$@" >"$work/$name.out" 2>"$work/$name.err" || got=$?
  if [[ $got -ne $want ]]; then
    echo "FAILED $name: status $got, expected $want"
    sed 's/^/  | /' "$work/$name.err"
    failed=1
  else
    echo "ok     $name (status $got)"
  fi
  # What the program printed, to show which way each path went.
  head -n 3 "$work/$name.out" | sed 's/^/  > /'
  return 0
}

paths_start=$SECONDS
expect help 0 "${environment[@]}" "${memcheck[@]}" "$program" --help
expect version 0 "${environment[@]}" "${memcheck[@]}" "$program" --version
expect usage_error 2 "${environment[@]}" "${memcheck[@]}" "$program" --no-such-flag

# The backend mode until SIGINT, sent once it has announced itself.
"${environment[@]}" "${memcheck[@]}" "$program" >"$work/backend.out" 2>"$work/backend.err" &
backend=$!
for _ in $(seq 300); do
  grep -q 'placeholder' "$work/backend.out" 2>/dev/null && break
  sleep 0.1
done
kill -INT "$backend"
expect backend_sigint 0 wait "$backend"

# The fake peer plays the process manager: the start sequence sees its
# service running at once; the stop sequence sees it running, asks it to
# stop, and sees it exited on the first poll.
socket=$work/sockets/kelo_proc/rpc.sock
"$peer" --socket "$socket" \
  --result 'action.set={"ok":true}' \
  --result 'service.set={"ok":true}' \
  --result 'service.restart={"job_id":1,"ok":true}' \
  --result 'service.stop={"cancelled":0,"ok":true}' \
  --result 'service.status={"state":"running","pid":42}' \
  --result 'service.status={"state":"running","pid":42}' \
  --result 'service.status={"state":"exited"}' >"$work/peer.out" 2>&1 &
peer_pid=$!
for _ in $(seq 100); do
  [[ -S $socket ]] && break
  sleep 0.1
done
expect start 0 "${environment[@]}" "${memcheck[@]}" "$program" --start
expect stop 0 "${environment[@]}" "${memcheck[@]}" "$program" --stop
echo "-- valgrind paths: $((SECONDS - paths_start)) s"

exit $failed
