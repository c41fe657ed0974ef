#!/usr/bin/env bash
# The headless program's memory: at rest (resident set, split into the program's own pages and
# the pages of the libraries it maps), then its peak while outside clients attack the HTTP
# service one way after another: wrong passwords from eight clients, logins in a loop, more
# connections than the table holds each trickling a body, eight 1 MiB bodies nested deep, user
# names of 8 KB from any page, Admin's 1 MiB nested bodies to the accounts table, and pages
# calling Connect in a loop. Each attack's own peak is measured (the peak is reset before it),
# and the resident set after it. Measures; never passes or fails. Needs python3 for the clients
# and build/bench/bench_signed_attack for the signed ones.
#   bench/memory_under_attack.sh [taljscard] [seconds per attack]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/taljscard}
seconds=${2:-5}

work=$(mktemp -d)
chmod 700 "$work"
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port=$((20000 + ($$ + 29) % 12000))
XDG_RUNTIME_DIR="$work" "$program" --headless --port "$port" --store "$work/test.json" \
  --log "$work/Logfile.log" 2>>"$work/err" &
pid=$!
sleep 3

field() { awk -v name="$1:" '$1 == name {print $2}' "/proc/$pid/status"; }
echo "at rest: VmRSS $(field VmRSS) kB = RssAnon $(field RssAnon) kB + RssFile $(field RssFile) kB" \
  "(+ RssShmem $(field RssShmem) kB), threads $(field Threads)"

attack() {
  python3 - "$port" "$seconds" "$1" <<'PY'
import socket, sys, threading, time
port, seconds, kind = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
until = time.time() + seconds

def request(text, body=b""):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(text.encode() + body)
    try:
        s.settimeout(5)
        while s.recv(65536):
            pass
    except OSError:
        pass
    s.close()

def logins(password):
    while time.time() < until:
        try:
            request("GET /TalCard/Auth?UserName=User&Password=%s&ClientNonce=00 HTTP/1.0\r\n"
                    "Host: localhost\r\n\r\n" % password)
        except OSError:
            pass

if kind == "guess":
    threads = [threading.Thread(target=logins, args=("wrong%d" % i,)) for i in range(8)]
elif kind == "login":
    threads = [threading.Thread(target=logins, args=("synopse",)) for i in range(2)]
elif kind == "slow":
    head = ("POST /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\n"
            "Content-Length: 100000\r\n\r\n").encode()
    sockets = []
    for i in range(530):
        try:
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(head)
            sockets.append(s)
        except OSError:
            pass
    def trickle():
        while time.time() < until:
            for s in sockets:
                try:
                    s.send(b"[")
                except OSError:
                    pass
            time.sleep(0.5)
    threads = [threading.Thread(target=trickle)]
elif kind == "names":
    def names(start):
        i = start
        while time.time() < until:
            try:
                request("GET /TalCard/Auth?UserName=%s%d&Password=%s&ClientNonce=%s HTTP/1.0\r\n"
                        "Host: localhost\r\n\r\n" % ("n" * 8192, i, "0" * 64, "1" * 40))
            except OSError:
                pass
            i += 8
    threads = [threading.Thread(target=names, args=(i,)) for i in range(8)]
elif kind == "nested":
    body = b"[" * (1 << 20)
    head = ("POST /TalCard/TalCard.GetData HTTP/1.1\r\nHost: localhost\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
    threads = [threading.Thread(target=request, args=(head, body)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
PY
}

signed_attack=$root/build/bench/bench_signed_attack
for kind in guess login slow nested names table connect; do
  echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true # the peak from here on
  case $kind in
    table | connect) "$signed_attack" "$port" "$seconds" "$kind" ;;
    *) attack "$kind" ;;
  esac
  sleep 1
  echo "after $kind: VmRSS $(field VmRSS) kB (RssAnon $(field RssAnon) kB), peak during it" \
    "(VmHWM) $(field VmHWM) kB"
done
echo "log: $(stat -c %s "$work/Logfile.log") bytes"
kill -TERM "$pid"
start=$(date +%s%N)
wait "$pid" 2>/dev/null || true
pid=
echo "quit after the attacks: $(( ($(date +%s%N) - start) / 1000000 )) ms"
