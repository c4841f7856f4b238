#!/usr/bin/env bash
# Builds the Debian packages from a fresh clone: installs the missing build and
# packaging tools (Debian packages), builds the release preset and lets CPack
# make the two packages of its install rules in build/package/:
# kelo-orv_<version>_<arch>.deb (the programs) and
# libkelo-proc-sdk-dev_<version>_<arch>.deb (the client library).
#   bash scripts/package.sh
# Install them with  apt-get install ./build/package/kelo-orv_*.deb
# (and ./build/package/libkelo-proc-sdk-dev_*.deb to build on the library).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh package
cmake --preset release
cmake --build --preset release -j"$(nproc)"
cpack --preset deb
