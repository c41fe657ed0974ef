#!/usr/bin/env bash
# Fault soak: the program downloads card after card with a page polling the whole time, while
# the smart-card service is restarted every few cycles under it. Counts the downloads expected
# and saved (every card once: none lost, none twice) and samples the program's resident memory,
# open descriptors and threads at each restart. Measures; run on demand, not in CI.
#   bench/fault_soak.sh [cycles] [restart-every] [build-dir]   (default 200, 20, build)
# Starts its own pcscd (with the virtual readers) and restarts only that one.
set -euo pipefail

cycles=${1:-200}
every=${2:-20}
build=$(cd "${3:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
port=$((20000 + $$ % 12000))
children=()
pcscd_pid=
cleanup() {
  kill "${children[@]}" 2>/dev/null || true
  [ -n "$pcscd_pid" ] && kill "$pcscd_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if pgrep -x pcscd >/dev/null; then
  echo "a pcscd this script did not start is running; stop it first" >&2
  exit 2
fi
vpcd_listens() { (exec 3<>/dev/tcp/127.0.0.1/35963) 2>/dev/null; }
start_pcscd() {
  mkdir -p /run/pcscd
  pcscd -f >>"$work/pcscd.log" 2>&1 &
  pcscd_pid=$!
  for _ in $(seq 1 100); do vpcd_listens && return 0; sleep 0.1; done
  echo "pcscd did not come up" >&2
  exit 1
}
stop_pcscd() {
  kill "$pcscd_pid"
  wait "$pcscd_pid" 2>/dev/null || true
  pcscd_pid=
}
start_pcscd

cd "$work"
# shellcheck source=bench/soak_common.sh
. "$here/soak_common.sh"
start_program_and_page

sample() {
  printf '%6d %s %9d\n' "$1" "$(program_figures)" "$restarts"
}

restarts=0
lost=0
echo " cycle    RSS(kB)    fds  threads  restarts"
sample 0
start=$(date +%s)
for cycle in $(seq 1 "$cycles"); do
  "$build/tacho-card-sim" --generate driver --seed "$cycle" --reader $((cycle % 2)) \
    2>/dev/null &
  simulator=$!
  # The page saves the image; the card then comes out.
  for _ in $(seq 1 300); do
    [ "$(ls downloads | wc -l)" -ge $((cycle - lost)) ] && break
    sleep 0.1
  done
  kill "$simulator" 2>/dev/null || true
  wait "$simulator" 2>/dev/null || true
  if [ "$(ls downloads | wc -l)" -lt $((cycle - lost)) ]; then
    echo "cycle $cycle: no download arrived" >&2
    lost=$((lost + 1))
  fi
  if [ $((cycle % every)) -eq 0 ] && [ "$cycle" -lt "$cycles" ]; then
    stop_pcscd
    sleep 1 # the program notices and logs the service gone
    start_pcscd
    restarts=$((restarts + 1))
    sample "$cycle"
  fi
done
elapsed=$(($(date +%s) - start))
sample "$cycles"
sleep 4 # the log is flushed every 3 s
saved=$(ls downloads | wc -l)
# Each cycle's card is a new one: more images than cards that arrived means a card read twice.
twice=$((saved - (cycles - lost)))
echo "$cycles cycles, $restarts service restarts, in $elapsed s"
echo "downloads: $cycles expected, $saved saved, $twice more than one a card, $lost cycles without one"
echo "log: $(grep -c ' téléchargée : ' "$work/Logfile.log" || true) downloads finished," \
  "$(grep -c 'Service carte à puce (PC/SC) arrêté' "$work/Logfile.log" || true) service gone," \
  "$(grep -c 'Service carte à puce (PC/SC) de retour' "$work/Logfile.log" || true) service back"
