#!/usr/bin/env bash
# The README's test command: installs what is missing, builds the release
# preset and runs the whole test suite. Compiler warnings are fatal when
# KELO_WARNINGS_AS_ERRORS=ON is in the environment, as in CI (.ci/run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release
cmake --build --preset release -j"$(nproc)"
ctest --preset release -j"$(nproc)"
