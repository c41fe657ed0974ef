#!/usr/bin/env bash
# The Windows build's check of downloads (libgcrypt) against the Linux build's (OpenSSL): for
# cards of both generations on every curve the regulation allows, a link certificate, a card
# that is not genuine, a spoilt byte and the wrong roots, the Windows download tool under Wine
# and the Linux one, checking the same image against the same roots, say the same verdicts
# word for word and end with the same status; and each case's status is the one it must have.
#   tests/windows/verify-parity.sh LINUX-BUILD WINDOWS-BUILD
set -euo pipefail
linux_build=$(cd "$1" && pwd)
windows_build=$(cd "$2" && pwd)
wine=${TAL_WINE:-/usr/lib/wine/wine64}
export WINEDEBUG=-all
export WINEPREFIX=$windows_build/wine
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# name | the emulator's card options | what to do to the image | expected status (0: verified)
cases=(
  "driver-g1|--generate driver||0"
  "workshop-g1|--generate workshop||0"
  "driver-g2-p256|--generate driver --generation 2||0"
  "workshop-g2-brainpoolP256r1|--generate workshop --generation 2 --curve brainpoolP256r1||0"
  "driver-g2.2-p384-link|--generate driver --generation 2.2 --curve p384 --link-certificate||0"
  "driver-g2-brainpoolP384r1|--generate driver --generation 2 --curve brainpoolP384r1||0"
  "workshop-g2.2-brainpoolP512r1|--generate workshop --generation 2.2 --curve brainpoolP512r1||0"
  "driver-g2-p521|--generate driver --generation 2 --curve p521||0"
  "driver-g2-not-genuine|--generate driver --generation 2 --foreign-certificate||4"
  "driver-g2-spoilt-byte|--generate driver --generation 2|spoil|4"
  "driver-g2-other-roots|--generate driver --generation 2|other-roots|4"
)

# Flips one bit in the middle of the image (a data record's byte).
spoil() {
  local size middle byte
  size=$(stat -c %s "$1")
  middle=$((size / 2))
  byte=$(od -An -tu1 -j "$middle" -N1 "$1" | tr -d ' ')
  printf "$(printf '\\%03o' $((byte ^ 1)))" |
    dd of="$1" bs=1 seek="$middle" conv=notrunc status=none
}

failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name options change expected <<<"$entry"
  # shellcheck disable=SC2086
  "$linux_build/tacho-card-sim" $options --seed 7 --no-insert --write-image "$name.img" \
    --write-roots "$name.roots"
  case "$change" in
  spoil) spoil "$name.img" ;;
  other-roots)
    rm -rf "$name.roots"
    "$linux_build/tacho-card-sim" $options --seed 8 --no-insert --write-roots "$name.roots"
    ;;
  esac
  set +e
  "$linux_build/taljscard-download" --check "$name.img" --roots "$name.roots" \
    >"$name.linux.out" 2>&1
  linux_status=$?
  "$wine" "$windows_build/taljscard-download.exe" --check "$name.img" --roots "$name.roots" \
    2>&1 | tr -d '\r' >"$name.windows.out"
  windows_status=${PIPESTATUS[0]}
  set -e
  verdict=$(tail -1 "$name.linux.out")
  if ! cmp -s "$name.linux.out" "$name.windows.out"; then
    echo "$name: the Windows verdicts differ from the Linux ones" >&2
    diff "$name.linux.out" "$name.windows.out" >&2 || true
    failed=1
  elif [ "$linux_status" != "$windows_status" ] || [ "$linux_status" != "$expected" ]; then
    echo "$name: status $windows_status on Windows, $linux_status on Linux, $expected expected" >&2
    failed=1
  else
    echo "$name: the same $(wc -l <"$name.linux.out") lines, status $linux_status: $verdict"
  fi
done
exit "$failed"
