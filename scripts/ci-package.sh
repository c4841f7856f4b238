#!/usr/bin/env bash
# CI step of the Debian package, run as root: builds the package, checks it
# with lintian and against the file list below, installs it with apt as a
# user would, checks the installed programs, manual pages and completion,
# runs the end-to-end start and stop test against the installed programs,
# then removes the package and checks that nothing of it is left behind.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every file the package ships; anything more or less is a fault.
expected_files="\
/usr/bin/kelo_orv
/usr/bin/kelo_orv_ui
/usr/bin/kelo_proc_dev
/usr/share/bash-completion/completions/kelo_orv
/usr/share/doc/kelo-orv/README.md
/usr/share/doc/kelo-orv/changelog.gz
/usr/share/doc/kelo-orv/copyright
/usr/share/man/man1/kelo_orv.1.gz
/usr/share/man/man1/kelo_orv_ui.1.gz
/usr/share/man/man1/kelo_proc_dev.1.gz"
programs=(/usr/bin/kelo_orv /usr/bin/kelo_orv_ui /usr/bin/kelo_proc_dev)

step() { printf '\n== ci-package: %s\n' "$*"; }
fail() {
  echo "ci-package: FAILED: $*" >&2
  exit 1
}
installed() { dpkg-query -W -f='${Status}' kelo-orv 2>/dev/null | grep -q ' installed$'; }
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

[ "$(id -u)" -eq 0 ] || fail "needs root: it installs and removes a package"

cleanup() {
  if installed; then
    apt-get remove -y -q kelo-orv >/dev/null || true
  fi
}
trap cleanup EXIT

step "building the package"
bash scripts/package.sh
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
deb=$PWD/build/package/kelo-orv_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "$deb was not built"

step "checking $(basename "$deb")"
lintian --fail-on error,warning --display-info "$deb" || fail "lintian reports errors or warnings"
shipped=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\.||' | sort)
if [ "$shipped" != "$(sort <<<"$expected_files")" ]; then
  diff <(sort <<<"$expected_files") <(echo "$shipped") >&2 || true
  fail "the package's files differ from the expected list (< expected, > shipped)"
fi

step "installing with apt"
if installed; then
  echo "kelo-orv is still installed from an earlier run; removing it first"
  apt-get remove -y -q kelo-orv
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb"
installed || fail "kelo-orv is not installed after apt-get install"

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

step "starting and stopping the product with the installed programs"
# The end-to-end test of the build, pointed at /usr/bin: the installed
# kelo_proc_dev runs what the installed kelo_orv --start registers.
KELO_E2E_BIN_DIR=/usr/bin ctest --preset release -R '^EndToEnd\.' --output-on-failure
leftover=$(running_programs)
[ -z "$leftover" ] || fail "processes of the package still run after the test: $leftover"

step "removing the package"
apt-get remove -y -q kelo-orv
installed && fail "kelo-orv is still installed"
dpkg-query -W -f='${db:Status-Abbrev}\n' kelo-orv 2>/dev/null | grep -q '^c' &&
  fail "kelo-orv left configuration files behind"
while read -r file; do
  [ ! -e "$file" ] || fail "$file is left after removing the package"
done <<<"$expected_files"
[ ! -e /usr/share/doc/kelo-orv ] || fail "/usr/share/doc/kelo-orv is left after removing the package"
leftover=$(running_programs)
[ -z "$leftover" ] || fail "processes of the package still run: $leftover"

step "passed"
