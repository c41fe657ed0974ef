#!/usr/bin/env bash
# The headless program at rest, with pcscd and its two virtual readers: CPU time over a quiet
# minute (no page, no card), then the time SIGTERM takes to end it, with no card and with a card
# in a reader. Starts pcscd when none runs.
#   bench/idle_shutdown.sh [taljscard] [tacho-card-sim] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/taljscard}
cardsim=${2:-$root/build/tacho-card-sim}
seconds=${3:-60}

work=$(mktemp -d)
chmod 700 "$work"
children=()
cleanup() {
  for pid in "${children[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if ! pgrep -x pcscd >/dev/null; then
  pcscd -f >/dev/null 2>&1 &
  children+=($!)
  sleep 1
fi
port=$((20000 + ($$ + 13) % 12000))
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

start() {
  XDG_RUNTIME_DIR="$work" "$program" --headless --port "$port" --store "$work/test.json" \
    --log "$work/Logfile.log" 2>>"$work/err" &
  pid=$!
  sleep 3
}
stop_timed() {
  local begin
  begin=$(now_ms)
  kill -TERM "$pid"
  wait "$pid" || true
  echo $(( $(now_ms) - begin ))
}

start
# Nanoseconds on a CPU, summed over the program's threads (the scheduler's own account, finer
# than the clock ticks of /proc/PID/stat).
cpu_ns() { cat /proc/"$pid"/task/*/schedstat | awk '{sum += $1} END {print sum}'; }
before=$(cpu_ns)
sleep "$seconds"
after=$(cpu_ns)
echo "CPU over ${seconds} quiet seconds: $(( (after - before) / 1000000 )) ms"
echo "threads: $(awk '/^Threads/ {print $2}' "/proc/$pid/status")"
echo "SIGTERM to exit, no card: $(stop_timed) ms"

"$cardsim" --generate driver --seed 3 --reader 0 2>/dev/null &
card=$!
children+=("$card")
sleep 1
start
sleep 2 # the card is read and its session waits for the removal
echo "SIGTERM to exit, a card in the reader: $(stop_timed) ms"
