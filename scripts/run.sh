#!/usr/bin/env bash
# Sets up a fresh machine and runs the program: installs the packages, starts pcscd when none
# runs, builds, and starts taljscard (headless) in the current folder, where it keeps test.json.
#   scripts/run.sh [taljscard options]           the program
#   scripts/run.sh --demo [taljscard options]    the same with an emulated driver card inserted
#                                                into the first virtual reader
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
demo=false
if [ "${1:-}" = "--demo" ]; then
  demo=true
  shift
fi

bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" -j2 --target taljscard tacho-card-sim

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
if ! pgrep -x pcscd >/dev/null; then
  echo "Starting pcscd"
  "${as_root[@]}" mkdir -p /run/pcscd
  "${as_root[@]}" pcscd
  sleep 1
fi

if [ "$demo" = true ]; then
  "$here/build/tacho-card-sim" --generate driver --seed 7 --delay-ms 5 &
  simulator=$!
  trap 'kill $simulator 2>/dev/null || true' EXIT
  echo "An emulated driver card is in the first virtual reader."
fi
echo "taljscard serves http://localhost:8889/TalCard (Ctrl+C quits)"
"$here/build/taljscard" --headless "$@"
