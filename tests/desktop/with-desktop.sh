#!/usr/bin/env bash
# Runs a command inside a small desktop made of real parts: a private session bus, an X server
# without a screen (Xvfb), a tray host (trayer) and a notification service (dunst). Every Notify
# call on the bus is recorded (dbus-monitor) into the file named by TAL_NOTIFY_LOG, which the
# command reads to see what the user was shown.
#   with-desktop.sh <notify-log> <command> [arguments...]
set -euo pipefail

# Once, on a bus of its own.
if [ "${TAL_DESKTOP_BUS:-}" != 1 ]; then
  export TAL_DESKTOP_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi

export TAL_NOTIFY_LOG="$1"
shift
: > "$TAL_NOTIFY_LOG"
helpers=()
cleanup() {
  for pid in "${helpers[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number on the descriptor it is given.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
helpers+=($!)
for _ in $(seq 100); do
  [ -s "$display_file" ] && break
  sleep 0.1
done
display_number=$(head -n1 "$display_file")
rm -f "$display_file"
if [ -z "$display_number" ]; then
  echo "with-desktop.sh: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$display_number"
export QT_QPA_PLATFORM=xcb

dbus-monitor "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
  > "$TAL_NOTIFY_LOG" 2>/dev/null &
helpers+=($!)
trayer --edge top --align right --widthtype pixel --width 96 --heighttype pixel --height 24 \
  --SetDockType true --transparent false --tint 0x303030 >/dev/null 2>&1 &
helpers+=($!)
dunst >/dev/null 2>&1 &
helpers+=($!)
# The tray host and the notification service are up once they own their names and selections.
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
       grep -q "boolean true"; then
    break
  fi
  sleep 0.1
done
"$@"
