#!/usr/bin/env bash
# Starts taljscard headless on a free loopback port in a scratch folder, runs a command with
# TALJSCARD_URL and TALJSCARD_PASSWORD set for it (and TALJSCARD_PROGRAM, for a test that starts
# its own), then stops the program.
#   run-with-program.sh <taljscard> <command> [arguments...]
set -euo pipefail
program=$1
shift
work=$(mktemp -d)
chmod 700 "$work"
port=$((20000 + $$ % 12000))
XDG_RUNTIME_DIR="$work" TALJSCARD_SEED_PASSWORD=web-test-password "$program" --headless \
  --port "$port" --store "$work/test.json" --log "$work/Logfile.log" 2>"$work/program.err" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
TALJSCARD_URL="http://127.0.0.1:$port" TALJSCARD_PASSWORD=web-test-password TALJSCARD_PROGRAM="$program" \
  "$@"
