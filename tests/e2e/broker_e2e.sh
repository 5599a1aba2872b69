#!/usr/bin/env bash
# `kiv daemon run` serves the broker on the socket named after its home
# folder, answers a client written from the protocol alone, runs a shell in
# a session for it, refuses a second daemon for the same home, and stops
# cleanly on SIGTERM and on SIGINT, ending the programs it still runs.
set -euo pipefail
kiv=$1
. "$(dirname "$0")/home_lib.sh"
socket=$(python3 "$here/broker_client.py" "$XDG_RUNTIME_DIR" "$home" names)

# Starts the daemon in the background; waits (bounded) for its socket.
start_daemon() {
  KIV_HOME=$home "$kiv" daemon run 2>"$scratch/stderr-$1.log" &
  daemon=$!
  for _ in $(seq 600); do
    [[ -S $socket ]] && return 0
    kill -0 "$daemon" 2>/dev/null || fail "the daemon ended early: $(cat "$scratch/stderr-$1.log")"
    sleep 0.1
  done
  fail "no socket at $socket"
}

# Sends a signal, waits (bounded) until the daemon has ended, and returns
# its status.
stop_daemon() {
  kill -"$1" "$daemon"
  local state=""
  for _ in $(seq 600); do
    state=$(awk '{print $3}' "/proc/$daemon/stat" 2>/dev/null || echo gone)
    [[ $state == Z || $state == gone ]] && break
    sleep 0.1
  done
  # Decided on the last look only: the shell may reap the process (and its
  # /proc entry go) at any moment after it has ended.
  [[ $state == Z || $state == gone ]] || fail "the daemon did not stop on SIG$1"
  local status=0
  wait "$daemon" || status=$?
  return "$status"
}

start_daemon first
python3 "$here/broker_client.py" "$XDG_RUNTIME_DIR" "$home" session
python3 "$here/broker_client.py" "$XDG_RUNTIME_DIR" "$home" shell
# A translation program: types its own text for each message and commits.
cat >"$scratch/translator" <<'SH'
#!/bin/sh
while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*) printf '%s\n' '{"text":"typed-by-translator"}' '{"key":"enter"}' '{"commit":true}' ;;
  esac
done
SH
chmod +x "$scratch/translator"
python3 "$here/broker_client.py" "$XDG_RUNTIME_DIR" "$home" inject "$scratch/translator"

# A second daemon for the same home gets no socket and ends with an error.
if KIV_HOME=$home "$kiv" daemon run 2>"$scratch/stderr-second.log"; then fail "a second daemon ran for the same home"; fi
grep -q "^DAEMON_ALREADY_RUNNING: " "$scratch/stderr-second.log" || fail "second daemon: $(cat "$scratch/stderr-second.log")"

stop_daemon TERM || fail "the daemon ended with status $? on SIGTERM"
grep -q "DAEMON: stopping (SIGTERM)" "$scratch/stderr-first.log" || fail "no stop line: $(cat "$scratch/stderr-first.log")"
[[ ! -e $socket ]] || fail "the socket outlived the daemon"
[[ -f $home/daemon-effects.log ]] || fail "no effect journal in the home"
[[ $(stat -c %a "$home/daemon-effects.log") == 600 ]] || fail "the effect journal is not private"

# The name is free again; SIGINT stops the daemon the same way.
start_daemon again
python3 "$here/broker_client.py" "$XDG_RUNTIME_DIR" "$home" session
# A program still running when the daemon stops ends with it.
python3 - "$socket" "$scratch/orphan" <<'PY'
import json, socket, struct, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(60)
def send(kind, payload):
    body = json.dumps({"protocol_version": 1, "kind": kind, "payload": payload}).encode()
    s.sendall(struct.pack(">I", len(body)) + body)
send("hello", {"protocol_version": 1, "role": "brain"})
send("spawn", {"program": "sh", "args": ["-c", "echo $$ > %s.tmp && mv %s.tmp %s; exec sleep 1000" % ((sys.argv[2],) * 3)],
               "rows": 24, "cols": 80})
def recv_exact(n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk: sys.exit("connection ended")
        out += chunk
    return out
while True:
    (n,) = struct.unpack(">I", recv_exact(4))
    if json.loads(recv_exact(n))["kind"] == "spawned": break
PY
for _ in $(seq 600); do [[ -s $scratch/orphan ]] && break; sleep 0.1; done
orphan=$(cat "$scratch/orphan")
stop_daemon INT || fail "the daemon ended with status $? on SIGINT"
grep -q "DAEMON: stopping (SIGINT)" "$scratch/stderr-again.log" || fail "no stop line: $(cat "$scratch/stderr-again.log")"
for _ in $(seq 300); do kill -0 "$orphan" 2>/dev/null || break; sleep 0.1; done
kill -0 "$orphan" 2>/dev/null && fail "the session's program $orphan outlived the daemon"
echo "1 passed, 0 failed"
