#!/usr/bin/env bash
# The Windows build, cross-compiled with mingw-w64, and its unit tests under Wine (in a Wine
# prefix of the build folder, made on the first run).
#   scripts/windows-test.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win}
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2
# One at a time: the first test to start makes the Wine prefix.
ctest --test-dir "$build" -L windows --output-on-failure
