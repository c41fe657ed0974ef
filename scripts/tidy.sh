#!/usr/bin/env bash
# Runs clang-tidy with the project's checks (.clang-tidy) over the program's and the tools'
# sources, using the compile commands of a configured build folder (default: build).
#   scripts/tidy.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json" >&2; exit 2; }
run-clang-tidy-14 -quiet -p "$build" -j 2 "$PWD/(src|tools)/.*\.cpp$"
