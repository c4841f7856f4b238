#!/usr/bin/env bash
# CI step of the Debian packages, run as root: builds both packages (the
# programs' kelo-orv and the client library's libkelo-proc-sdk-dev), checks
# them with lintian and against their file lists, installs them with apt as
# a user would, checks the installed programs, manual pages, completion and
# systemd user units,
# compiles every installed header on its own, builds examples/ against the
# installed library from a clean folder (with CMake, and once with
# pkg-config) and the consumer program of every call form and completion
# token (g++ with ASan and UBSan, clang++; a designated temporary must not
# compile) and the thread_pool program that cancels and compares codes (g++
# with TSan, and with ASan and UBSan), runs them against the installed
# kelo_proc_dev, runs the
# end-to-end start and stop test against the installed programs, then removes
# the packages and checks that nothing of them is left behind.
set -euo pipefail
cd "$(dirname "$0")/.."

# Installing and removing packages changes the whole machine: two runs at
# once (two clones on one machine) would remove each other's packages
# mid-check, so each waits for the other's end.
exec 9>/var/lock/kelo-ci-package.lock
if ! flock -n 9; then
  echo "ci-package: waiting for another package check on this machine"
  flock 9
fi

programs_package=kelo-orv
dev_package=libkelo-proc-sdk-dev
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# Every file the programs' package ships; anything more or less is a fault.
expected_files="\
/usr/bin/kelo_orv
/usr/bin/kelo_orv_ui
/usr/bin/kelo_proc_dev
/usr/lib/systemd/user/kelo_proc_dev.service
/usr/lib/systemd/user/kelo_proc_dev.socket
/usr/share/bash-completion/completions/kelo_orv
/usr/share/bash-completion/completions/kelo_proc_dev
/usr/share/doc/kelo-orv/README.md
/usr/share/doc/kelo-orv/changelog.gz
/usr/share/doc/kelo-orv/copyright
/usr/share/lintian/overrides/kelo-orv
/usr/share/man/man1/kelo_orv.1.gz
/usr/share/man/man1/kelo_orv_ui.1.gz
/usr/share/man/man1/kelo_proc_dev.1.gz"
programs=(/usr/bin/kelo_orv /usr/bin/kelo_orv_ui /usr/bin/kelo_proc_dev)

# Every file of the development package: the public headers as the source
# tree has them (they are installed by folder), the archives (with kelo_log's
# whole-line write, which both link, and whose header is not installed), the
# CMake package and the pkg-config file.
libdir=/usr/lib/$multiarch
cmake_dir=$libdir/cmake/kelo_proc_sdk
expected_dev_files="\
$(find openrpc/include kelo_proc_sdk/include -name '*.hpp' | sed 's|^[^/]*/include/|/usr/include/|')
$libdir/libkelo_log_stream.a
$libdir/libkelo_proc_sdk.a
$libdir/libopenrpc.a
$cmake_dir/kelo_log_streamTargets-release.cmake
$cmake_dir/kelo_log_streamTargets.cmake
$cmake_dir/kelo_proc_sdkConfig.cmake
$cmake_dir/kelo_proc_sdkConfigVersion.cmake
$cmake_dir/kelo_proc_sdkTargets-release.cmake
$cmake_dir/kelo_proc_sdkTargets.cmake
$cmake_dir/openrpcTargets-release.cmake
$cmake_dir/openrpcTargets.cmake
$libdir/pkgconfig/kelo_proc_sdk.pc
/usr/share/doc/$dev_package/README.md
/usr/share/doc/$dev_package/changelog.gz
/usr/share/doc/$dev_package/copyright"
dev_folders=(/usr/include/openrpc /usr/include/kelo_proc_sdk "$cmake_dir" "/usr/share/doc/$dev_package")

step() { printf '\n== ci-package: %s\n' "$*"; }
fail() {
  echo "ci-package: FAILED: $*" >&2
  exit 1
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'; }
# Pids of running processes started from one of the installed programs.
running_programs() {
  local exe pid
  for pid in /proc/[0-9]*; do
    exe=$(readlink "$pid/exe" 2>/dev/null) || continue
    for program in "${programs[@]}"; do
      if [[ $exe == "$program" || $exe == "$program (deleted)" ]]; then
        echo "${pid#/proc/} $exe"
      fi
    done
  done
}
# check_files <deb> <expected list>
check_files() {
  local shipped
  shipped=$(dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sed 's|^\.||' | sort)
  if [ "$shipped" != "$(sort <<<"$2")" ]; then
    diff <(sort <<<"$2") <(echo "$shipped") >&2 || true
    fail "the files of $(basename "$1") differ from the expected list (< expected, > shipped)"
  fi
}

[ "$(id -u)" -eq 0 ] || fail "needs root: it installs and removes packages"

work=$(mktemp -d)
manager_pid=
cleanup() {
  if [ -n "$manager_pid" ]; then
    kill -KILL "$manager_pid" 2>/dev/null || true
    wait "$manager_pid" 2>/dev/null || true
  fi
  for package in "$dev_package" "$programs_package"; do
    if installed "$package"; then
      apt-get remove -y -q "$package" >/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

step "building the packages"
bash scripts/package.sh
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
arch=$(dpkg --print-architecture)
deb=$PWD/build/package/${programs_package}_${version}_$arch.deb
dev_deb=$PWD/build/package/${dev_package}_${version}_$arch.deb
for file in "$deb" "$dev_deb"; do
  [ -f "$file" ] || fail "$file was not built"
done

step "checking $(basename "$deb") and $(basename "$dev_deb")"
for file in "$deb" "$dev_deb"; do
  lintian --fail-on error,warning --display-info "$file" || fail "lintian reports errors or warnings on $file"
done
check_files "$deb" "$expected_files"
check_files "$dev_deb" "$expected_dev_files"
# kelo_orv carries glibc and the C++ runtime: the archive must know to
# rebuild the package after their fixes.
built_using=$(dpkg-deb -f "$deb" Built-Using)
[[ $built_using == *"glibc (= "* && $built_using == *"gcc-12 (= "* ]] ||
  fail "$programs_package names '$built_using' in Built-Using"
depends=$(dpkg-deb -f "$dev_deb" Depends)
[ "$depends" = "libboost1.81-dev, libboost-json1.81-dev, libfmt-dev" ] ||
  fail "$dev_package depends on '$depends'"
recommends=$(dpkg-deb -f "$deb" Recommends)
[ "$recommends" = "bash-completion" ] || fail "$programs_package recommends '$recommends'"

step "installing with apt"
for package in "$dev_package" "$programs_package"; do
  if installed "$package"; then
    echo "$package is still installed from an earlier run; removing it first"
    apt-get remove -y -q "$package"
  fi
done
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" "$dev_deb"
for package in "$programs_package" "$dev_package"; do
  installed "$package" || fail "$package is not installed after apt-get install"
done

step "checking the installed programs, manual pages and completion"
[ "$(command -v kelo_orv)" = /usr/bin/kelo_orv ] || fail "kelo_orv is not /usr/bin/kelo_orv on PATH"
[ "$(kelo_orv --version)" = "kelo_orv $version" ] || fail "kelo_orv --version printed '$(kelo_orv --version)'"
for page in kelo_orv kelo_orv_ui kelo_proc_dev; do
  [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] || fail "man does not find $page(1)"
  warnings=$(MANWIDTH=80 man --warnings -E UTF-8 "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man --warnings $page: $warnings"
done
bash --norc --noprofile packaging/tests/completion_test.sh \
  /usr/share/bash-completion/completions/kelo_orv
bash --norc --noprofile packaging/tests/proc_dev_completion_test.sh \
  /usr/share/bash-completion/completions/kelo_proc_dev /usr/bin/kelo_proc_dev

step "checking the installed systemd user units"
# As systemd reads them, with the installed program and manual page.
bash packaging/tests/systemd_units_test.sh /usr/lib/systemd/user
exec_start=$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/user/kelo_proc_dev.service)
[ "$exec_start" = /usr/bin/kelo_proc_dev ] || fail "the service runs '$exec_start'"

step "compiling each installed header on its own (g++ and clang++)"
# A header that needs another one first, or reaches a private header of
# src/ (which is not installed), fails here. Compiled away from the source
# tree, so that nothing but the installed headers can be found.
headers=$(cd /usr/include && find openrpc kelo_proc_sdk -name '*.hpp' | sort)
quoted=$(cd /usr/include && grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' $headers || true)
[ -z "$quoted" ] || fail "installed headers include by quotes (a private header?): $quoted"
# shellcheck disable=SC2016 # expanded by the inner shell
(cd "$work" && printf '%s\n' $headers | xargs -P "$(nproc)" -I{} sh -c '
  for compiler in g++ clang++; do
    echo "#include <$1>" | $compiler -std=c++20 -Wall -Wextra -Werror -fsyntax-only -x c++ - ||
      { echo "ci-package: $1 does not compile on its own with $compiler" >&2; exit 1; }
  done' sh {}) || fail "an installed header does not compile on its own"

step "building examples/ against the installed library"
# A clean folder away from the source tree and the build tree: only the
# installed package can be found.
cp -r examples "$work/src"
cmake -S "$work/src" -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
found=$(sed -n 's/^kelo_proc_sdk_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
[ "$found" = "$cmake_dir" ] || fail "find_package found kelo_proc_sdk in '$found', not $cmake_dir"
# The imported targets name only what a consumer links: no entry that the
# export emptied.
if grep -l 'LINK_ONLY:>' "$cmake_dir"/*Targets.cmake; then
  fail "an exported target carries an empty \$<LINK_ONLY:> entry"
fi
# A component the package does not have is not found.
mkdir "$work/component"
printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(c LANGUAGES CXX)' \
  'find_package(kelo_proc_sdk 0.5 REQUIRED COMPONENTS nonesuch)' >"$work/component/CMakeLists.txt"
if cmake -S "$work/component" -B "$work/component/build" -G Ninja >"$work/component/log" 2>&1; then
  fail "find_package(kelo_proc_sdk COMPONENTS nonesuch) succeeds"
fi
grep -q "has the components kelo_proc_sdk and openrpc, not nonesuch" "$work/component/log" ||
  fail "find_package of a missing component says: $(cat "$work/component/log")"
cmake --build "$work/cmake"
# One compile with pkg-config alone; the headers are C++20.
mkdir "$work/pkg-config"
echo "pkg-config --cflags --libs kelo_proc_sdk: $(pkg-config --cflags --libs kelo_proc_sdk)"
# shellcheck disable=SC2046 # the flags are words
g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$work/pkg-config/service_status" \
  "$work/src/service_status.cpp" $(pkg-config --cflags --libs kelo_proc_sdk)
examples=("$work/cmake/service_status" "$work/pkg-config/service_status"
  "$work/cmake/service_status_callback")

step "building the consumer program against the installed package"
# One translation unit of every call form and completion token, from a clean
# folder with the installed package's flags alone: with g++ under ASan and
# UBSan (-O0: g++ 12 warns falsely inside use_future at -O1 with sanitizers,
# and the fault with braced temporaries in coroutines shows at any level) and
# with clang++, C++20; checked to compile as C++23 with both; and once with
# a designated temporary of a record, which must fail to compile at that
# very line.
mkdir "$work/consumer"
cp packaging/tests/client_consumer.cpp packaging/tests/pool_consumer.cpp \
  packaging/tests/pool_consumer.tsan.supp "$work/consumer/"
consumer=$work/consumer/client_consumer.cpp
designated_line=$(grep -n 'ActionSpec{\.name' "$consumer" | cut -d: -f1)
[ -n "$designated_line" ] || fail "client_consumer.cpp has no designated temporary to refuse"
# Each line: what to check, the program, then the compiler and its options.
# The thread_pool program is built under TSan and under ASan with UBSan, with
# the two g++ 12 warnings that the library's guide says to turn off (both
# come from Asio's headers).
# shellcheck disable=SC2016 # expanded by the inner shell
printf '%s\n' \
  'build client_consumer.cpp g++ -std=c++20 -O0 -g1 -fsanitize=address,undefined -fno-sanitize-recover=all -o gcc-asan' \
  'build client_consumer.cpp clang++ -std=c++20 -O1 -o clang' \
  'build pool_consumer.cpp g++ -std=c++20 -O1 -g1 -fsanitize=thread -Wno-tsan -Wno-mismatched-new-delete -o pool-tsan' \
  'build pool_consumer.cpp g++ -std=c++20 -O2 -g1 -fsanitize=address,undefined -fno-sanitize-recover=all -Wno-mismatched-new-delete -o pool-asan' \
  'compiles client_consumer.cpp g++ -std=c++2b' \
  'compiles client_consumer.cpp clang++ -std=c++2b' \
  'refused client_consumer.cpp g++ -std=c++20 -DKELO_CONSUMER_DESIGNATED' |
  (cd "$work/consumer" && xargs -P "$(nproc)" -I{} sh -c '
    set -- $1
    check=$1
    source=$2
    shift 2
    warnings="-Wall -Wextra -Werror"
    case $check in
      build)
        "$@" $warnings "$source" $(pkg-config --cflags --libs kelo_proc_sdk) ||
          { echo "ci-package: $source does not build with: $*" >&2; exit 1; } ;;
      compiles)
        "$@" $warnings -fsyntax-only "$source" $(pkg-config --cflags kelo_proc_sdk) ||
          { echo "ci-package: $source does not compile with: $*" >&2; exit 1; } ;;
      refused)
        if LC_ALL=C "$@" $warnings -fsyntax-only "$source" $(pkg-config --cflags kelo_proc_sdk) \
          >refused.log 2>&1; then
          echo "ci-package: a designated temporary of a record compiles" >&2
          exit 1
        fi
        # Refused for being designated, at that line and nowhere else: any
        # other failure (a missing compiler or header, a renamed member) is
        # no proof of the refusal.
        if ! grep -q "^client_consumer.cpp:$0:[0-9]*: error: designated initializers cannot be used with a non-aggregate type" refused.log ||
          grep "error" refused.log | grep -qv "client_consumer.cpp:$0:"; then
          cat refused.log >&2
          echo "ci-package: the designated temporary is not refused as such on line $0 alone" >&2
          exit 1
        fi ;;
    esac' "$designated_line" {}) || fail "the consumer program does not build as it must"
consumers=("$work/consumer/gcc-asan" "$work/consumer/clang" "$work/consumer/pool-tsan"
  "$work/consumer/pool-asan")

step "running the examples and the consumer program against the installed kelo_proc_dev"
# A private home and socket directory: nothing of the user's is touched, and
# the manager's files (socket, lock, logs, anything it keeps) stay in them.
mkdir -p "$work/run/home" "$work/run/sockets"
on_private_socket=(env -u KELO_PROC_SOCKET HOME="$work/run/home" KELO_SOCKET_DIR="$work/run/sockets")
socket=$work/run/sockets/kelo_proc/rpc.sock
"${on_private_socket[@]}" /usr/bin/kelo_proc_dev >"$work/run/manager.log" 2>&1 &
manager_pid=$!
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  sleep 0.1
done
[ -S "$socket" ] || fail "kelo_proc_dev did not create $socket within 10 s: $(cat "$work/run/manager.log")"
"${on_private_socket[@]}" kelo_orv --start
for example in "${examples[@]}"; do
  status_line=$("${on_private_socket[@]}" "$example" kelo_orv) || fail "$example kelo_orv failed"
  echo "$example kelo_orv: $status_line"
  [[ $status_line =~ ^kelo_orv:\ running\ \(pid\ ([0-9]+)\)$ ]] ||
    fail "$example printed '$status_line', not the running service and its pid"
  kill -0 "${BASH_REMATCH[1]}" 2>/dev/null || fail "the pid $example printed is not a running process"
done
for consumer in "${consumers[@]}"; do
  echo "$consumer:"
  "${on_private_socket[@]}" ASAN_OPTIONS=detect_leaks=1 \
    TSAN_OPTIONS="halt_on_error=1 suppressions=$work/consumer/pool_consumer.tsan.supp" "$consumer" ||
    fail "$consumer: a call form or completion token did not come out as expected"
done
"${on_private_socket[@]}" kelo_orv --stop
status_line=$("${on_private_socket[@]}" "${examples[0]}" kelo_orv) || fail "the example failed after the stop"
echo "after kelo_orv --stop: $status_line"
kill -TERM "$manager_pid"
for _ in $(seq 200); do
  kill -0 "$manager_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$manager_pid" 2>/dev/null && fail "kelo_proc_dev did not exit within 20 s of SIGTERM"
wait "$manager_pid" || fail "kelo_proc_dev exited with status $?: $(cat "$work/run/manager.log")"
manager_pid=
# Without a manager: a clear error and status 1; without a service: usage, 2.
set +e
unreachable=$(KELO_PROC_SOCKET="$work/run/none.sock" "${examples[0]}" kelo_orv 2>&1)
unreachable_status=$?
"${examples[0]}" >/dev/null 2>&1
usage_status=$?
set -e
echo "without a manager: $unreachable"
[ "$unreachable_status" -eq 1 ] || fail "the example exits with $unreachable_status without a manager"
[[ $unreachable == "service_status: failed to connect to default socket $work/run/none.sock: "* ]] ||
  fail "the example's error without a manager is '$unreachable'"
set +e
unreachable=$(KELO_PROC_SOCKET="$work/run/none.sock" "${examples[2]}" kelo_orv 2>&1)
unreachable_status=$?
set -e
[ "$unreachable_status" -eq 1 ] || fail "the callback example exits with $unreachable_status without a manager"
[[ $unreachable == "service_status_callback: failed to connect to default socket $work/run/none.sock: "* ]] ||
  fail "the callback example's error without a manager is '$unreachable'"
[ "$usage_status" -eq 2 ] || fail "the example exits with $usage_status without a service name"

step "starting and stopping the product with the installed programs"
# The end-to-end test of the build, pointed at /usr/bin: the installed
# kelo_proc_dev runs what the installed kelo_orv --start registers.
KELO_E2E_BIN_DIR=/usr/bin ctest --preset release -R '^EndToEnd\.' --output-on-failure
leftover=$(running_programs)
[ -z "$leftover" ] || fail "processes of the package still run after the test: $leftover"

step "removing the packages"
apt-get remove -y -q "$dev_package" "$programs_package"
for package in "$programs_package" "$dev_package"; do
  installed "$package" && fail "$package is still installed"
  dpkg-query -W -f='${db:Status-Abbrev}\n' "$package" 2>/dev/null | grep -q '^c' &&
    fail "$package left configuration files behind"
done
while read -r file; do
  [ ! -e "$file" ] || fail "$file is left after removing the packages"
done <<<"$expected_files
$expected_dev_files"
for folder in /usr/share/doc/kelo-orv "${dev_folders[@]}"; do
  [ ! -e "$folder" ] || fail "$folder is left after removing the packages"
done
leftover=$(running_programs)
[ -z "$leftover" ] || fail "processes of the package still run: $leftover"

step "passed"
