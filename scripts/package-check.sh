#!/usr/bin/env bash
# Builds the Debian package from a configured build folder (default: build), checks it with
# lintian (no error allowed), installs it on this machine with dpkg and asks the installed
# program its version, then has it answer on a port of its own.
#   scripts/package-check.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi

(cd "$build" && rm -f taljscard_*.deb taljscard-tools_*.deb && cpack -G DEB >/dev/null)
package=$(ls "$build"/taljscard_*.deb)
tools=$(ls "$build"/taljscard-tools_*.deb)
for deb in "$package" "$tools"; do
  echo "== lintian $deb"
  lintian --fail-on error "$deb"
  # Each dependency named once.
  depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ *(.*//' | sort)
  if [ -n "$(uniq -d <<<"$depends")" ]; then
    echo "$deb names a dependency twice: $(uniq -d <<<"$depends")" >&2
    exit 1
  fi
done
# The users' package holds the program and its download tool, the tools' package the rest.
contents=$(dpkg-deb -c "$package")
for absent in usr/bin/tacho-card-sim usr/bin/taljscard-page; do
  if grep -q "$absent" <<<"$contents"; then
    echo "$package holds $absent" >&2
    exit 1
  fi
done
tools_contents=$(dpkg-deb -c "$tools")
grep -q usr/bin/tacho-card-sim <<<"$tools_contents"
echo "== dpkg -i $package"
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "$PWD/$package" >/dev/null
installed=$(/usr/bin/taljscard --version)
echo "$installed"
[ "$installed" = "taljscard 1.1.1" ]

echo "== the installed program serves"
work=$(mktemp -d)
chmod 700 "$work"
port=$((20000 + ($$ + 11) % 12000))
XDG_RUNTIME_DIR="$work" /usr/bin/taljscard --headless --port "$port" --store "$work/test.json" \
  --log "$work/Logfile.log" 2>"$work/err" &
program=$!
trap 'kill "$program" 2>/dev/null; wait "$program" 2>/dev/null; rm -rf "$work"' EXIT
answer=
for _ in $(seq 50); do
  if answer=$(curl -sf "http://127.0.0.1:$port/TalCard/Timestamp"); then
    break
  fi
  sleep 0.2
done
echo "GET /TalCard/Timestamp: $answer"
[[ "$answer" =~ ^[0-9]+$ ]]
kill "$program"
wait "$program" 2>/dev/null || true

echo "== on a display, the installed program loads its desktop module"
port=$((port + 1))
display=$((90 + $$ % 100))
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp 2>/dev/null &
xserver=$!
trap 'kill "$program" "$xserver" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
sleep 1
DISPLAY=":$display" XDG_RUNTIME_DIR="$work" /usr/bin/taljscard --port "$port" \
  --store "$work/test.json" --log "$work/Logfile.log" 2>"$work/err" &
program=$!
module=
for _ in $(seq 50); do
  if curl -sf "http://127.0.0.1:$port/TalCard/Timestamp" >/dev/null; then
    module=$(grep -o '/[^ ]*taljscard-desktop.so' "/proc/$program/maps" | sort -u || true)
    break
  fi
  sleep 0.2
done
echo "mapped: ${module:-nothing}"
expected=$(dpkg -L taljscard | grep '/taljscard/taljscard-desktop.so$')
[ -n "$module" ] && [ "$module" = "$expected" ] || {
  cat "$work/err" >&2
  exit 1
}
