#!/usr/bin/env bash
# The card path of the Windows build: its download tool, under Wine 10 in a Debian 13 chroot where
# Wine forwards winscard to a pcscd 2.3, downloads emulated cards; the Linux build downloads the
# same cards through this machine's pcscd; the images must be equal byte for byte, and the
# Windows builds must find them verified against the cards' test roots. The emulator
# (on this machine) replays each card's recorded signatures, so both downloads see the same
# answers. Needs root (the chroot), and the virtual readers' ports free (no pcscd running).
#   tests/windows/card-path.sh LINUX-BUILD WINDOWS-BUILD [CHROOT]
# The chroot is made on the first run (debootstrap, then Wine and pcscd in it) and kept.
set -euo pipefail
linux_build=$(cd "$1" && pwd)
windows_build=$(cd "$2" && pwd)
chroot_dir=${3:-/var/cache/taljscard/trixie-chroot}
simulator=$linux_build/tacho-card-sim

if pgrep -x pcscd >/dev/null; then
  echo "card-path: a pcscd runs already; its virtual readers hold the ports this test needs" >&2
  exit 1
fi

chroot_ready() {
  [ -x "$chroot_dir/bin/sh" ] &&
    chroot "$chroot_dir" /bin/sh -c 'command -v wine && command -v pcscd' >/dev/null 2>&1
}
if ! chroot_ready; then
  echo "== making the Debian 13 chroot with Wine and pcscd in $chroot_dir"
  mkdir -p "$(dirname "$chroot_dir")"
  debootstrap --variant=minbase trixie "$chroot_dir" http://deb.debian.org/debian >/dev/null
  echo "deb http://deb.debian.org/debian trixie main" >"$chroot_dir/etc/apt/sources.list"
  chroot "$chroot_dir" /bin/sh -c 'export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends wine64 wine pcscd \
      vsmartcard-vpcd libpcsclite1' >/dev/null
fi

work=$(mktemp -d)
mounted=()
children=()
cleanup() {
  for pid in "${children[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  pkill -f "^pcscd --foreground --disable-polkit" 2>/dev/null || true
  wait 2>/dev/null || true
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}" || true
  done
  rm -rf "$work" "$chroot_dir/tmp/card-path"
}
trap cleanup EXIT
for folder in proc dev; do
  if ! mountpoint -q "$chroot_dir/$folder"; then
    if [ "$folder" = proc ]; then mount -t proc proc "$chroot_dir/proc"; else mount --bind /dev "$chroot_dir/dev"; fi
    mounted+=("$chroot_dir/$folder")
  fi
done
mkdir -p "$chroot_dir/run/pcscd" "$chroot_dir/tmp/card-path"
cp "$windows_build/taljscard-download.exe" "$windows_build/taljscard.exe" \
  "$windows_build"/*.dll "$chroot_dir/tmp/card-path/"

# Waits until a process's log says the card is in the reader.
wait_for_insertion() {
  for _ in $(seq 100); do
    grep -q "card inserted" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$1" >&2
  return 1
}

# The emulator holding one card in the first virtual reader, from its recorded image.
insert() {
  "$simulator" --image "$work/$1.img" >"$work/$1.sim.log" 2>&1 &
  children+=($!)
  wait_for_insertion "$work/$1.sim.log"
}
pull_out() {
  kill "${children[-1]}"
  wait "${children[-1]}" 2>/dev/null || true
  unset 'children[-1]'
  # The reader reports the card gone once the driver notices the emulator went: the next card's
  # download must not start on the last one's presence.
  sleep 1
}

declare -A cards=(
  [driver-g1]="--generate driver"
  [workshop-g1]="--generate workshop"
  [driver-g2]="--generate driver --generation 2"
  [workshop-g2]="--generate workshop --generation 2"
)

echo "== the Windows build under Wine 10, through the chroot's pcscd"
chroot "$chroot_dir" /bin/sh -c 'pcscd --foreground --disable-polkit >/tmp/card-path/pcscd.log 2>&1 &'
sleep 2
for card in "${!cards[@]}"; do
  # The card's image with its signatures, recorded once, replayed for both builds.
  # shellcheck disable=SC2086
  "$simulator" ${cards[$card]} --write-image "$work/$card.img" --write-roots "$work/$card.roots" \
    >"$work/$card.record.log" 2>&1 &
  children+=($!)
  wait_for_insertion "$work/$card.record.log"
  pull_out
  rm -rf "$chroot_dir/tmp/card-path/$card.roots"
  cp -r "$work/$card.roots" "$chroot_dir/tmp/card-path/"
  insert "$card"
  start=$(date +%s%N)
  # Checked as it is downloaded, against the roots of the card's test PKI: status 4 if not.
  chroot "$chroot_dir" /bin/sh -c "cd /tmp/card-path && WINEDEBUG=-all HOME=/root \
    timeout 180 wine taljscard-download.exe --timeout 60 --out $card.windows.ddd \
      --verify --roots $card.roots" \
    >"$work/$card.windows.log" 2>&1 || { tr '\r' '\n' <"$work/$card.windows.log" >&2; exit 1; }
  echo "$card: $(tr '\r' '\n' <"$work/$card.windows.log" | grep '^Written')," \
    "$(tr -d '\r' <"$work/$card.windows.log" | grep '^Téléchargement')" \
    "in $((($(date +%s%N) - start) / 1000000)) ms"
  pull_out
  cp "$chroot_dir/tmp/card-path/$card.windows.ddd" "$work/"
done

echo "== the web session through the Windows program under Wine 10: the Linux page client"
# The resident program serves the page on a port of its own; the page client (on this machine)
# logs in, connects, follows the status and saves the card's image when it is offered.
web_port=18897
chroot "$chroot_dir" /bin/sh -c "cd /tmp/card-path && WINEDEBUG=-all HOME=/root \
  exec wine taljscard.exe --port $web_port --store web-test.json --log web-test.log \
    --roots driver-g2.roots" \
  >"$work/program.windows.log" 2>&1 &
children+=($!)
for _ in $(seq 300); do
  curl -s -m 2 "http://127.0.0.1:$web_port/TalCard/Timestamp" >/dev/null && break
  sleep 0.2
done
mkdir -p "$work/web"
TALJSCARD_PAGE_PASSWORD=synopse "$linux_build/taljscard-page" --server "127.0.0.1:$web_port" \
  --count 1 --timeout 120 --out "$work/web" >"$work/page.log" 2>&1 &
page=$!
sleep 2
insert driver-g2
wait "$page" || { cat "$work/page.log" >&2; tr '\r' '\n' <"$work/program.windows.log" >&2; exit 1; }
pull_out
kill "${children[-1]}" 2>/dev/null || true
wait "${children[-1]}" 2>/dev/null || true
unset 'children[-1]'
if ! grep -q "^vérification : Téléchargement vérifié" "$work/page.log"; then
  echo "web session: the Windows program did not say the image verified" >&2
  cat "$work/page.log" >&2
  exit 1
fi
saved=$(find "$work/web" -type f | head -1)
if [ -z "$saved" ] || ! cmp "$saved" "$work/driver-g2.windows.ddd"; then
  echo "web session: the image the page saved differs from the download tool's" >&2
  cat "$work/page.log" >&2
  exit 1
fi
echo "web session: the page logged in, followed the status, was told the image verified and" \
  "saved driver-g2's image,"\
  "$(stat -c %s "$saved") bytes, equal to the download tool's"
chroot "$chroot_dir" /bin/sh -c 'wineserver -k' 2>/dev/null || true
pkill -f "^pcscd --foreground --disable-polkit"
sleep 1

echo "== the Linux build, through this machine's pcscd"
pcscd --foreground >"$work/pcscd.log" 2>&1 &
children+=($!)
sleep 2
failed=0
for card in "${!cards[@]}"; do
  insert "$card"
  "$linux_build/taljscard-download" --timeout 60 --out "$work/$card.linux.ddd" \
    >"$work/$card.linux.log" 2>&1 || { tr '\r' '\n' <"$work/$card.linux.log" >&2; exit 1; }
  pull_out
  if cmp "$work/$card.linux.ddd" "$work/$card.windows.ddd"; then
    echo "$card: equal, $(stat -c %s "$work/$card.linux.ddd") bytes," \
      "sha256 $(sha256sum <"$work/$card.linux.ddd" | cut -c1-16)"
  else
    echo "$card: the Windows build's image differs from the Linux build's" >&2
    failed=1
  fi
done
exit "$failed"
