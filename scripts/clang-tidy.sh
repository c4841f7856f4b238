#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over the product's libraries and programs as the
# clang preset compiles them: its compile commands, its unity files and its
# precompiled headers, so that a run costs the checks and little parsing.
# Any warning fails the run. The test code is left out. Run it after
# `cmake --build --preset clang`.
#
#   scripts/clang-tidy.sh [build tree]      (default: build/clang)
set -euo pipefail
cd "$(dirname "$0")/.."

tree=$PWD/${1:-build/clang}
if [[ ! -f $tree/compile_commands.json ]]; then
  echo "clang-tidy.sh: no compile_commands.json in $tree (build the clang preset first)" >&2
  exit 2
fi
run-clang-tidy -quiet -j "$(nproc)" -p "$tree" \
  "^$tree/(openrpc|kelo_proc_sdk|kelo_orv|kelo_orv_ui|kelo_log|kelo_log/stream|tools/kelo_proc_dev)/CMakeFiles/"
