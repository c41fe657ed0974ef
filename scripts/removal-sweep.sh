#!/usr/bin/env bash
# Pulls an emulated card out after every possible number of commands of a whole download and
# checks that each run ends cleanly (about one second per point). Needs a build with tests:
#   scripts/removal-sweep.sh [build-dir]     (build-asan finds leaks as well)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
TAL_REMOVAL_SWEEP=all "$build/tests/download_integration" \
  --gtest_filter='CardDownload.CardPulledOutAfterAnyCommandEndsTheSessionAndTheNextCardDownloads:CardDownload.SecondGenerationCardPulledOutAfterAnyCommandEndsTheSession'
