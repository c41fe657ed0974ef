#!/usr/bin/env bash
# Sets up a fresh machine and runs the program: installs the packages, starts pcscd when none
# runs, builds, and starts taljscard in the current folder, where it keeps test.json: with its
# icon in the notification area where a display answers, headless otherwise (or with --headless).
#   scripts/run.sh [taljscard options]           the program
#   scripts/run.sh --demo [taljscard options]    the same, with a page-like client that saves
#                                                every download into ./downloads and an emulated
#                                                driver card inserted into the first virtual reader
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
demo=false
if [ "${1:-}" = "--demo" ]; then
  demo=true
  shift
fi

bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" -j2 --target taljscard taljscard-desktop tacho-card-sim taljscard-page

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

port=8889
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[$i]}" = "--port" ] && port="${args[$((i + 1))]:-8889}"
done

if [ "$demo" = false ]; then
  echo "taljscard serves http://localhost:$port/TalCard (Ctrl+C quits)"
  exec "$here/build/taljscard" "$@"
fi

"$here/build/taljscard" "$@" &
program=$!
children=("$program")
trap 'kill "${children[@]}" 2>/dev/null || true; wait' EXIT
trap 'exit 0' INT TERM

for _ in $(seq 1 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.2
done

mkdir -p downloads
echo "The page-like client saves every download into $PWD/downloads"
"$here/build/taljscard-page" --server "127.0.0.1:$port" --out downloads &
children+=("$!")
sleep 1
"$here/build/tacho-card-sim" --generate driver --seed 7 --delay-ms 5 &
children+=("$!")
echo "An emulated driver card is in the first virtual reader (Ctrl+C quits)."
wait "$program"
