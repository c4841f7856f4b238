#!/usr/bin/env bash
# The README's test command: installs what is missing, builds the release
# preset and runs the whole test suite (through scripts/ctest.sh, which runs
# the tests that wait for a real time limit beside the others). Compiler
# warnings are fatal when KELO_WARNINGS_AS_ERRORS=ON is in the environment,
# as in CI (.ci/run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release
cmake --build --preset release -j"$(nproc)"
scripts/ctest.sh release
