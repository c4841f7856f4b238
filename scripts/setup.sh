#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, only those
# that are missing. Needs root or sudo when something has to be installed.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang
  # links kelo_orv with its hot functions together (kelo_orv/symbol_order.txt)
  lld
  libboost1.81-dev libboost-json1.81-dev
  libspdlog-dev libfmt-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # manual pages: written for scdoc, checked with man
  scdoc man-db
)
# Extra groups: "setup.sh bench" adds the tools of bench/, "setup.sh ci" those
# that the CI run needs beyond the build (valgrind, sanitizer runtimes, ...),
# "setup.sh package" those that building and checking the .deb needs.
for group in "$@"; do
  case "$group" in
    bench) packages+=(hyperfine curl time python3 linux-perf valgrind strace) ;;
    # systemd: its tools check the user units and run a user manager in a test
    ci) packages+=(valgrind libclang-rt-14-dev python3 clang-format clang-tidy systemd strace) ;;
    package) packages+=(dpkg-dev file lintian pkgconf systemd) ;;
    *) echo "setup.sh: unknown package group '$group' (known: bench, ci, package)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "setup.sh: these packages are missing and installing them needs root or sudo:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi

echo "setup.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
