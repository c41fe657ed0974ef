#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: installs the packages, builds with warnings as
# errors, runs the whole suite (unit, then the integration tests against a real pcscd with the
# virtual readers, which the tests start themselves), then the address+undefined-behaviour
# build (with the hex-text fuzzer) and the thread-sanitizer build; clang-tidy checks the sources,
# the Debian package is built, checked with lintian and installed, and the Windows build's unit
# tests run under Wine.
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the plain build only
set -euo pipefail

cd "$(dirname "$0")/.."
quick=false
[ "${1:-}" = "--quick" ] && quick=true

bash scripts/install-deps.sh

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j2
  # Unit tests in parallel; integration tests share the virtual readers and run one at a time.
  ctest --test-dir "$dir" -L unit -j2 --output-on-failure
  ctest --test-dir "$dir" -LE unit --output-on-failure
}

echo "== build and test (RelWithDebInfo)"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== clang-tidy (the checks of .clang-tidy)"
bash scripts/tidy.sh build
echo "== the Debian package: lintian, installed on this machine"
bash scripts/package-check.sh build
echo "== the Windows build (mingw-w64): its unit tests under Wine, its card path under Wine 10"
bash scripts/windows-test.sh build-win build

if [ "$quick" = false ]; then
  echo "== address + undefined behaviour sanitizers, with the fuzzer (clang)"
  CC=clang CXX=clang++ run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTAL_SANITIZE=address \
    -DTAL_FUZZ=ON
  # clang here too: GCC refuses the memory fences of Asio under -fsanitize=thread (-Wtsan).
  echo "== thread sanitizer (clang)"
  CC=clang CXX=clang++ TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=0" \
    run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DTAL_SANITIZE=thread
fi
echo "All test suites passed."
