#!/usr/bin/env bash
# CI: the whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer
# (halting on the first report, leaks included; clang, in the tree the fuzz
# targets are built in, which the asan build makes too), then the transport
# and client tests under ThreadSanitizer (g++). Only what each step runs is
# built, at -O1 with line tables (the sanitizers preset).
#
#   scripts/ci-sanitizers.sh [asan|tsan]...     (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
steps=("$@")
[[ ${#steps[@]} -eq 0 ]] && steps=(asan tsan)

timed() {
  local name=$1
  shift
  local start=$SECONDS
  "$@"
  echo "-- $name: $((SECONDS - start)) s"
}

# The test executables of the transport (openrpc) and of the client library
# (kelo_proc_sdk), as the build knows them.
client_test_targets() {
  ninja -C build/tsan -t targets all |
    sed -n 's/^\(\(openrpc\|kelo_proc_sdk\)_[a-z0-9_]*_test\): phony$/\1/p' | sort -u
}

for step in "${steps[@]}"; do
  case $step in
    asan)
      # The test preset sets ASAN_OPTIONS/UBSAN_OPTIONS to halt on the first
      # report; the build flags make every UBSan finding fatal.
      timed "asan configure" cmake --preset asan
      timed "asan build" cmake --build --preset asan -j"$jobs"
      timed "asan tests" scripts/ctest.sh asan
      ;;
    tsan)
      timed "tsan configure" cmake --preset tsan
      mapfile -t targets < <(client_test_targets)
      if [[ ${#targets[@]} -eq 0 ]]; then
        echo "no transport or client tests found" >&2
        exit 1
      fi
      timed "tsan build" cmake --build --preset tsan -j"$jobs" --target "${targets[@]}"
      # The preset runs only the tests of the executables built here: the
      # others show up as *_NOT_BUILT, and the packaging checks need files
      # this step skips.
      timed "tsan tests" scripts/ctest.sh tsan
      ;;
    *)
      echo "unknown step: $step (asan or tsan)" >&2
      exit 2
      ;;
  esac
done
