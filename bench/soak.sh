#!/usr/bin/env bash
# Soak run: the program downloads card after card for as long as asked, with a page connected
# the whole time, and its resident memory, open descriptors and threads are sampled as it goes.
# A leak shows as a count that keeps climbing with the cycles. Measures; never passes or fails.
#   bench/soak.sh [cycles] [build-dir]      (default 200 cycles, build)
# Needs pcscd with the virtual readers (started here when none runs).
set -euo pipefail

cycles=${1:-200}
build=$(cd "${2:-build}" && pwd)
work=$(mktemp -d)
port=$((30000 + $$ % 20000))
children=()
trap 'kill "${children[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

if ! pgrep -x pcscd >/dev/null; then
  mkdir -p /run/pcscd
  pcscd
  sleep 1
fi

cd "$work"
"$build/taljscard" --headless --address 127.0.0.1 --port "$port" --log "$work/Logfile.log" \
  2>"$work/program.err" &
program=$!
children+=("$program")
for _ in $(seq 1 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.2
done
mkdir -p downloads
"$build/taljscard-page" --server "127.0.0.1:$port" --out downloads 2>"$work/page.err" &
children+=("$!")
sleep 1

sample() {
  local rss fds threads
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$program/status")
  fds=$(ls "/proc/$program/fd" | wc -l)
  threads=$(awk '/^Threads/ {print $2}' "/proc/$program/status")
  printf '%6d %10d %6d %8d\n' "$1" "$rss" "$fds" "$threads"
}

echo " cycle    RSS(kB)    fds  threads"
sample 0
start=$(date +%s)
for cycle in $(seq 1 "$cycles"); do
  "$build/tacho-card-sim" --generate driver --seed "$cycle" --reader $((cycle % 2)) \
    2>/dev/null &
  simulator=$!
  # The page saves the image; the card then comes out.
  for _ in $(seq 1 300); do
    [ "$(ls downloads | wc -l)" -ge "$cycle" ] && break
    sleep 0.1
  done
  kill "$simulator"
  wait "$simulator" 2>/dev/null || true
  if [ "$(ls downloads | wc -l)" -lt "$cycle" ]; then
    echo "cycle $cycle: no download arrived" >&2
  fi
  if [ $((cycle % 25)) -eq 0 ]; then
    sample "$cycle"
  fi
done
elapsed=$(($(date +%s) - start))
sleep 4 # the log is flushed every 3 s
echo "$cycles cycles in $elapsed s; $(ls downloads | wc -l) images saved," \
  "$(grep -c 'Lecture terminée' "$work/Logfile.log" || true) downloads logged as finished"
