#!/usr/bin/env bash
# CI: the whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer
# (halting on the first report, leaks included; clang, in the tree the fuzz
# targets are built in, which the asan build makes too); the transport and
# client tests under AddressSanitizer built by g++, the compiler the programs
# ship from, whose coroutines can end a temporary's life too early where
# clang's do not; then those tests under ThreadSanitizer (g++). Only
# what each step runs is built, at -O1 with line tables (the sanitizers
# preset; test code at -O0).
#
#   scripts/ci-sanitizers.sh [asan|asan-gcc|tsan]...     (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
steps=("$@")
[[ ${#steps[@]} -eq 0 ]] && steps=(asan asan-gcc tsan)

timed() {
  local name=$1
  shift
  local start=$SECONDS
  "$@"
  echo "-- $name: $((SECONDS - start)) s"
}

# The test executables of the transport (openrpc) and of the client library
# (kelo_proc_sdk), as the build of a preset knows them.
client_test_targets() {
  ninja -C "build/$1" -t targets all |
    sed -n 's/^\(\(openrpc\|kelo_proc_sdk\)_[a-z0-9_]*_test\): phony$/\1/p' | sort -u
}

# Builds and runs only the transport's and client's tests of a preset. Its
# test preset runs only the tests of the executables built here: the others
# show up as *_NOT_BUILT, and the packaging checks need files this skips.
client_tests() {
  local preset=$1
  timed "$preset configure" cmake --preset "$preset"
  mapfile -t targets < <(client_test_targets "$preset")
  if [[ ${#targets[@]} -eq 0 ]]; then
    echo "no transport or client tests found" >&2
    exit 1
  fi
  timed "$preset build" cmake --build --preset "$preset" -j"$jobs" --target "${targets[@]}"
  timed "$preset tests" scripts/ctest.sh "$preset"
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
    asan-gcc | tsan)
      client_tests "$step"
      ;;
    *)
      echo "unknown step: $step (asan, asan-gcc or tsan)" >&2
      exit 2
      ;;
  esac
done
