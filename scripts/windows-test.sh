#!/usr/bin/env bash
# The Windows build, cross-compiled with mingw-w64, and its unit tests under Wine (in a Wine
# prefix of the build folder, made on the first run), its installer installed, run and
# uninstalled silently under Wine, and its desktop shown and captured under Wine on Xvfb; then,
# given the Linux build's folder, its check of downloads against the Linux build's (the same
# images, the same verdicts), and the card path: the Windows download tool under Wine 10 (in a
# Debian 13 chroot made on the first run and kept) against the Linux one, the same emulated
# cards, the images compared byte for byte and verified.
#   scripts/windows-test.sh [build-folder] [linux-build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win}
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2
# One at a time: the first test to start makes the Wine prefix.
ctest --test-dir "$build" -L windows --output-on-failure
# The installer, silently in and out under Wine, the installed program answering.
tests/windows/installer.sh "$build"/taljscard-*-setup.exe
# The desktop (icon, balloon, menu, reader dialog) under Wine on a virtual X server, captured.
tests/windows/desktop-shots.sh "$build" "$build/desktop-shots"
if [ -n "${2:-}" ]; then
  # The download check: the Windows tool's verdicts word for word as the Linux tool's.
  tests/windows/verify-parity.sh "$2" "$build"
  tests/windows/card-path.sh "$2" "$build"
fi
