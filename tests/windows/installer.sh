#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of its own: a silent install puts the two
# programs in Program Files\Korvane\TalJsCard, the start-menu entry and the logon entry; the
# installed program answers the page on its port; a silent uninstall takes all of it away.
#   tests/windows/installer.sh SETUP-EXE
set -euo pipefail
setup=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
wine=${TAL_WINE:-/usr/lib/wine/wine64}
export WINEPREFIX
WINEPREFIX=$(mktemp -d)
export WINEDEBUG=-all
port=18896
program=""
cleanup() {
  [ -n "$program" ] && kill "$program" 2>/dev/null
  "${wine%/*}/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
fail() {
  echo "installer: $*" >&2
  exit 1
}

"$wine" wineboot --init >/dev/null 2>&1
start=$(date +%s%N)
"$wine" "$setup" /S
folder="$WINEPREFIX/drive_c/Program Files/Korvane/TalJsCard"
for file in taljscard.exe taljscard-download.exe libgcrypt-20.dll libgpg-error-0.dll uninstall.exe; do
  [ -f "$folder/$file" ] || fail "$file is not installed"
done
run=$("$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Run' /v TalJsCard 2>/dev/null | tr -d '\r')
grep -q 'Korvane\\TalJsCard\\taljscard.exe' <<<"$run" || fail "no logon entry: $run"
[ -f "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/TalJsCard.lnk" ] ||
  fail "no start-menu entry"
echo "installed silently in $((($(date +%s%N) - start) / 1000000)) ms: the programs, the" \
  "start-menu entry and the logon entry"

"$wine" "C:\\Program Files\\Korvane\\TalJsCard\\taljscard.exe" --port "$port" >"$WINEPREFIX/run.log" 2>&1 &
program=$!
answer=""
for _ in $(seq 150); do
  answer=$(curl -s -m 2 "http://127.0.0.1:$port/TalCard/Timestamp" || true)
  [ -n "$answer" ] && break
  sleep 0.2
done
[[ "$answer" =~ ^[0-9]+$ ]] || { tr '\r' '\n' <"$WINEPREFIX/run.log" >&2; fail "the installed program does not answer"; }
echo "the installed program answers on port $port (time stamp $answer)"
kill "$program"
wait "$program" 2>/dev/null || true
program=""
"${wine%/*}/wineserver" -w 2>/dev/null || true

"$wine" "C:\\Program Files\\Korvane\\TalJsCard\\uninstall.exe" /S
# The uninstaller copies itself aside and returns at once: its work ends a moment later.
for _ in $(seq 50); do
  [ -e "$folder/taljscard.exe" ] || break
  sleep 0.2
done
[ ! -e "$folder" ] || fail "the program's folder is left: $(ls "$folder")"
if "$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Run' /v TalJsCard >/dev/null 2>&1; then
  fail "the logon entry is left"
fi
[ ! -e "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/TalJsCard.lnk" ] ||
  fail "the start-menu entry is left"
echo "uninstalled silently: nothing of the program is left"
