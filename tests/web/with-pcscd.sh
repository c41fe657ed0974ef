#!/usr/bin/env bash
# Runs a command with pcscd (and its virtual readers) running: the one that runs, or one started
# here for the command's length.
set -euo pipefail
started=
if ! pgrep -x pcscd >/dev/null; then
  pcscd -f >/dev/null 2>&1 &
  started=$!
  trap 'kill "$started" 2>/dev/null; wait "$started" 2>/dev/null' EXIT
  sleep 1
fi
"$@"
