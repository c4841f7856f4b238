#!/usr/bin/env bash
# Builds the Debian package from a fresh clone: installs the missing build and
# packaging tools (Debian packages), builds the release preset and lets CPack
# make build/package/kelo-orv_<version>_<arch>.deb of its install rules.
#   bash scripts/package.sh
# Install the result with  apt-get install ./build/package/kelo-orv_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh package
cmake --preset release
cmake --build --preset release -j"$(nproc)"
cpack --preset deb
