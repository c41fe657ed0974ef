#!/usr/bin/env bash
# The Windows desktop under Wine on a virtual X server: Wine's own desktop (its taskbar holds the
# notification area), the driver shows the about window, an alert's balloon, the icon's menu and
# the reader dialog, and captures each as a bitmap into the given folder.
#   tests/windows/desktop-shots.sh WINDOWS-BUILD FOLDER
set -euo pipefail
build=$(cd "$1" && pwd)
mkdir -p "$2"
folder=$(cd "$2" && pwd)
wine=${TAL_WINE:-/usr/lib/wine/wine64}
export WINEPREFIX=$build/wine WINEDEBUG=-all
xvfb-run -a -s "-screen 0 1024x768x24" \
  "$wine" explorer /desktop=TalJsCard,1024x768 \
  "$build/tests/windows/desktop_shots_win.exe" "Z:${folder//\//\\}" | tr -d '\r'
status=${PIPESTATUS[0]}
"${wine%/*}/wineserver" -k 2>/dev/null || true
for view in about balloon menu reader-dialog; do
  [ -s "$folder/$view.bmp" ] || { echo "desktop-shots: no $view.bmp" >&2; exit 1; }
done
exit "$status"
