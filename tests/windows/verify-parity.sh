#!/usr/bin/env bash
# The Windows build's check of downloads (libgcrypt) against the Linux build's (OpenSSL): for
# cards of both generations on every curve the regulation allows, a link certificate, a card
# that is not genuine, a spoilt byte, the wrong roots, and images forged from genuine ones (every
# signature taken away, one taken away, a file's copy appended, two cards' applications joined),
# the Windows download tool under Wine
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
  "driver-g2-signatures-stripped|--generate driver --generation 2|strip-signatures|4"
  "driver-g1-signature-removed|--generate driver|drop-signature-0504|4"
  "driver-g2-copy-appended|--generate driver --generation 2|append-copy-0520|4"
  "driver-g2-two-cards|--generate driver --generation 2|join-another-card|4"
)

# Rewrites an image record by record (5-byte heads: file, kind, length): drops every signature
# (00/01 and 02/03 records of odd kind), or the one of a file, or appends a copy of a file's
# data record, or keeps the first application and takes the second from another image.
forge() {
  python3 - "$@" <<'PY'
import sys
how, path = sys.argv[1], sys.argv[2]
def records(data):
    at, out = 0, []
    while at < len(data):
        length = int.from_bytes(data[at + 3:at + 5], "big")
        out.append(data[at:at + 5 + length])
        at += 5 + length
    return out
image = records(open(path, "rb").read())
file_of = lambda r: int.from_bytes(r[0:2], "big")
if how == "strip-signatures":
    image = [r for r in image if r[2] % 2 == 0]
elif how.startswith("drop-signature-"):
    fid = int(how.rsplit("-", 1)[1], 16)
    image = [r for r in image if not (file_of(r) == fid and r[2] == 1)]
elif how.startswith("append-copy-"):
    fid = int(how.rsplit("-", 1)[1], 16)
    copy = bytearray(next(r for r in image if file_of(r) == fid and r[2] == 0))
    copy[-1] ^= 1
    image.append(bytes(copy))
elif how == "join-another-card":
    other = records(open(sys.argv[3], "rb").read())
    image = [r for r in image if r[2] < 2] + [r for r in other if r[2] >= 2]
open(path, "wb").write(b"".join(image))
PY
}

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
  join-another-card)
    # shellcheck disable=SC2086
    "$linux_build/tacho-card-sim" $options --seed 9 --no-insert --write-image "$name.other.img" \
      --write-roots "$name.other.roots"
    forge "$change" "$name.img" "$name.other.img"
    cp "$name.other.roots/test-gen2-root.bin" "$name.roots/test-gen2-root.bin"
    ;;
  strip-signatures | drop-signature-* | append-copy-*) forge "$change" "$name.img" ;;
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
