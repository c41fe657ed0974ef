#!/usr/bin/env bash
# The demonstration page in a real browser (Debian's Chromium, headless), served from another
# origin than the program's: an emulated driver card waits in the first virtual reader, the page
# connects, takes the card's image and shows its holder and number, as a clerk would see them.
# Run inside run-with-program.sh (TALJSCARD_URL, TALJSCARD_PASSWORD); needs pcscd with the
# virtual readers (started here when none runs).
#   demo-in-chromium.sh <chromium> <tacho-card-sim> <web folder> <dump file>
set -euo pipefail
chromium=$1
cardsim=$2
web=$3
dump=$4

work=$(mktemp -d)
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
"$cardsim" --generate driver --seed 7 --reader 0 2>"$work/cardsim.err" &
children+=($!)

page_port=${TAL_PAGE_PORT:-$((20000 + ($$ + 7) % 12000))}
python3 -m http.server --bind 127.0.0.1 --directory "$web" "$page_port" >/dev/null 2>&1 &
children+=($!)
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$page_port") 2>/dev/null && break
  sleep 0.1
done

# Virtual time stands still while a request is under way, so the page's polls see the program's
# real progress; the budget only bounds the page's own timers.
# TAL_CHROMIUM_FLAGS: more switches, for measuring how the browser treats the page.
# shellcheck disable=SC2086
"$chromium" --headless=new --no-sandbox --disable-gpu --no-first-run ${TAL_CHROMIUM_FLAGS:-} \
  --user-data-dir="$work/profile" --virtual-time-budget=600000 --dump-dom \
  "http://127.0.0.1:$page_port/demo/index.html?server=$TALJSCARD_URL&connect=1#password=$TALJSCARD_PASSWORD" \
  > "$dump" 2>"$work/chromium.err" || { cat "$work/chromium.err" >&2; exit 1; }

status=0
check() {
  if ! grep -qE "$1" "$dump"; then
    echo "demo-in-chromium: the page does not show $2" >&2
    status=1
  fi
}
check '<strong id="number">[A-Z0-9 ]{16}</strong>' "the card's number"
check '<strong id="holder">[^<?]+</strong>' "the holder's name"
check '<span id="fileName">C_[0-9]{8}_[0-9]{4}_[A-Za-z0-9_]+\.DDD</span>' "a file name for the image"
check '<p id="error" role="alert"></p>' "no error"
if [ "$status" -ne 0 ]; then
  grep -E 'id="(state|error|holder|number)"' "$dump" >&2 || true
fi
exit "$status"
