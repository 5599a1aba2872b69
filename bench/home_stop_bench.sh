#!/usr/bin/env bash
# `kiv daemon stop` from the request until the home is released (the stop
# returned and no process of the home runs), with 0 and 50 broker sessions.
# Usage: home_stop_bench.sh <kiv binary> [rounds]. Prints one JSON line per
# session count with the median and the largest time in milliseconds.
set -euo pipefail
kiv=$1
rounds=${2:-5}
here=$(cd "$(dirname "$0")/../tests/e2e" && pwd)
. "$here/home_lib.sh"
export KIV_MESH_BIND=loopback KIV_NTP_SERVER=off KIV_RELAYS=off KIV_LOCAL_DISCOVERY=off
# The home goes to each kiv command alone: exported, it would make every
# helper of this script count as a process of the home.
kv() { KIV_HOME=$home "$kiv" "$@"; }

spawn_sessions() {
  python3 - "$XDG_RUNTIME_DIR" "$home" "$1" "$here" <<'PY'
import json, socket, struct, sys
sys.path.insert(0, sys.argv[4])
from broker_client import socket_of
s = socket.socket(socket.AF_UNIX); s.connect(socket_of(sys.argv[1], sys.argv[2])); s.settimeout(30)
def send(kind, payload):
    body = json.dumps({"protocol_version": 1, "kind": kind, "payload": payload}).encode()
    s.sendall(struct.pack(">I", len(body)) + body)
def recv_exact(n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk: sys.exit("connection ended")
        out += chunk
    return out
send("hello", {"protocol_version": 1, "role": "brain"})
for _ in range(int(sys.argv[3])):
    send("spawn", {"program": "sh", "args": ["-c", "exec sleep 600"], "rows": 24, "cols": 80})
    while True:
        (n,) = struct.unpack(">I", recv_exact(4))
        if json.loads(recv_exact(n))["kind"] == "spawned": break
PY
}

for sessions in 0 50; do
  times=()
  for _ in $(seq "$rounds"); do
    kv daemon run 2>"$scratch/log" &
    daemon=$!
    await_pong
    [[ $sessions == 0 ]] || spawn_sessions "$sessions"
    t0=$(date +%s%N)
    kv daemon stop 2>/dev/null
    while [[ -n $(home_pids) ]]; do sleep 0.001; done
    t1=$(date +%s%N)
    wait "$daemon" || true
    times+=($(((t1 - t0) / 1000000)))
  done
  sorted=($(printf '%s\n' "${times[@]}" | sort -n))
  echo "{\"bench\":\"home_stop\",\"sessions\":$sessions,\"rounds\":$rounds,\"median_ms\":${sorted[$((rounds / 2))]},\"max_ms\":${sorted[$((rounds - 1))]}}"
done
