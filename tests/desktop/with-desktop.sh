#!/usr/bin/env bash
# Runs a command inside a small desktop made of real parts: a private session bus, an X server
# without a screen (Xvfb), a tray host (trayer) and a notification service (dunst). Every Notify
# call on the bus is recorded (dbus-monitor) into the file named by TAL_NOTIFY_LOG, which the
# command reads to see what the user was shown.
# With TAL_NO_NOTIFICATIONS=1 the desktop has no notification service.
#   with-desktop.sh <notify-log> <command> [arguments...]
set -euo pipefail

# Once, on a bus of its own. The bus starts no service on demand: the notification service is
# there only when this script starts it.
if [ "${TAL_DESKTOP_BUS:-}" != 1 ]; then
  export TAL_DESKTOP_BUS=1
  config=$(mktemp --suffix=.conf)
  cat > "$config" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  status=0
  dbus-run-session --config-file="$config" -- "$0" "$@" || status=$?
  rm -f "$config"
  exit "$status"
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
# TAL_NO_NOTIFICATIONS=1: a desktop without a notification service.
if [ "${TAL_NO_NOTIFICATIONS:-}" = 1 ]; then
  sleep 0.5
  "$@"
  exit $?
fi
dunst >/dev/null 2>&1 &
helpers+=($!)
# The notification service is up once it owns its name.
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
       grep -q "boolean true"; then
    break
  fi
  sleep 0.1
done
"$@"
