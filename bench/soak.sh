#!/usr/bin/env bash
# Soak run: the program downloads card after card for as long as asked, with a page connected
# the whole time, and its resident memory, open descriptors and threads are sampled as it goes.
# A leak shows as a count that keeps climbing with the cycles. Measures; never passes or fails.
#   bench/soak.sh [cycles] [build-dir]      (default 200 cycles, build)
# Needs pcscd with the virtual readers (started here when none runs).
set -euo pipefail

cycles=${1:-200}
build=$(cd "${2:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
port=$((20000 + $$ % 12000))
children=()
trap 'kill "${children[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

if ! pgrep -x pcscd >/dev/null; then
  mkdir -p /run/pcscd
  pcscd
  sleep 1
fi

cd "$work"
# shellcheck source=bench/soak_common.sh
. "$here/soak_common.sh"
start_program_and_page

sample() {
  printf '%6d %s\n' "$1" "$(program_figures)"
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
  "$(grep -c ' téléchargée : ' "$work/Logfile.log" || true) downloads logged as finished"
