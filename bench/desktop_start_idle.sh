#!/usr/bin/env bash
# The desktop program on a small real desktop (tests/desktop/with-desktop.sh: Xvfb, trayer,
# dunst, a private session bus): the time from its start to its icon being embedded in the
# tray, over several starts; then, for one run, its resident memory with the tray and the CPU
# time it takes over a quiet minute (no page, no card). Uses the running pcscd, or starts one
# with the virtual readers for the run.
#   bench/desktop_start_idle.sh [build folder] [starts]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
starts=${2:-7}

if [ "${TAL_IN_DESKTOP:-}" != 1 ]; then
  export TAL_IN_DESKTOP=1
  started_pcscd=
  if ! pgrep -x pcscd >/dev/null; then
    pcscd -f >/dev/null 2>&1 &
    started_pcscd=$!
    sleep 1
  fi
  status=0
  "$root/tests/desktop/with-desktop.sh" "$(mktemp)" "$0" "$build" "$starts" || status=$?
  [ -n "$started_pcscd" ] && kill "$started_pcscd"
  exit "$status"
fi

work=$(mktemp -d)
chmod 700 "$work"
port=$((20000 + $$ % 12000))
program=

stop_program() {
  if [ -n "$program" ]; then
    kill "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    program=
  fi
}
trap 'stop_program; rm -rf "$work"' EXIT

start_program() {
  XDG_RUNTIME_DIR="$work" "$build/taljscard" --port "$port" --store "$work/test.json" \
    --log "$work/Logfile.log" 2>>"$work/program.err" &
  program=$!
}

# Whether the tray host holds the program's icon window (a child of trayer's panel).
icon_embedded() {
  xwininfo -root -tree 2>/dev/null | awk '/"panel": \("panel" "trayer"\)/ {inside=1; next}
    inside && /"taljscard": \("taljscard" "taljscard"\)/ {found=1} END {exit !found}'
}

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

echo "start to icon embedded (ms), $starts starts:"
times=()
for _ in $(seq "$starts"); do
  begin=$(now_ms)
  start_program
  until icon_embedded; do
    sleep 0.01
  done
  times+=($(( $(now_ms) - begin )))
  stop_program
done
printf '  %s\n' "${times[*]}"
printf '  median %s\n' "$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')"

start_program
until icon_embedded; do sleep 0.05; done
sleep 5
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$program/stat"; }
before=$(cpu)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$program/status")
sleep 60
after=$(cpu)
echo "resident memory with the tray: $rss kB"
echo "CPU over a quiet minute: $(( (after - before) * 1000 / ticks )) ms ($(awk -v t=$((after - before)) -v h="$ticks" 'BEGIN {printf "%.3f", 100 * t / h / 60}') %)"
echo "threads: $(awk '/^Threads/ {print $2}' "/proc/$program/status")"
