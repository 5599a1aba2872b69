#!/usr/bin/env bash
# A member's dials under a stranger's handshake flood: two `kiv daemon run`
# on loopback sharing a seed (A, B) and `kiv-mesh-peer flood` from 127.0.0.2
# at B with 0, 100, 1,100 and 5,000 handshakes that never read (then 1,100
# that stall after the Retry). For each: A's dial success out of 20 and the
# p50 dial time (and its ratio to no attack), B's peak RSS and RSS after.
# One JSON line per case.
#
#   bench/mesh_hostile_bench.sh KIV KIV_MESH_PEER
set -euo pipefail
kiv=$1
peer=$2
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../tests/e2e
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$work/run KIV_MESH_BIND=loopback KIV_NTP_SERVER=off KIV_RELAYS=off KIV_LOCAL_DISCOVERY=off
mkdir -m 700 "$XDG_RUNTIME_DIR"
for h in a b; do
  mkdir -p -m 700 "$work/$h/identity"
  printf '{"subnets":[{"name":"home","seed_hex":"1111111111111111111111111111111111111111","epoch":1,"created":"0","hide_new_endpoints":false}]}' \
    >"$work/$h/identity/subnet.json"
  KIV_HOME=$work/$h "$kiv" daemon run 2>"$work/stderr-$h" &
  pids+=("$!")
  eval "pid_$h=$!"
  socket=$(python3 "$e2e/broker_client.py" "$XDG_RUNTIME_DIR" "$work/$h" names)
  for _ in $(seq 600); do [[ -S $socket ]] && break; sleep 0.1; done
done
E2E=$e2e python3 - "$XDG_RUNTIME_DIR" "$work/a" "$work/b" "$peer" "$pid_b" <<'PY'
import json, os, statistics, subprocess, sys, time
sys.path.insert(0, os.environ["E2E"])
import broker_client as bc
runtime, home_a, home_b, tool, pid_b = sys.argv[1:6]
a, b = bc.socket_of(runtime, home_a), bc.socket_of(runtime, home_b)
b_addr = bc.request(bc.connected(b), "net-status", None, "net-status-reply")["addr"]

def rss(field):
    for line in open("/proc/%s/status" % pid_b):
        if line.startswith(field):
            return int(line.split()[1]) // 1024
    return 0

base = None
for mode, n in (("never-read", 0), ("never-read", 100), ("never-read", 1100), ("never-read", 5000), ("stall", 1100)):
    flood = None
    if n:
        flood = subprocess.Popen([tool, "flood", mode, str(n), json.dumps(b_addr), "127.0.0.2"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        while not flood.stdout.readline().startswith("sent"):
            pass
    times, ok = [], 0
    for _ in range(20):
        c = bc.connected(a)
        t = time.monotonic()
        c.send("net-dial", {"addr": b_addr})
        ev = c.recv()
        if ev["kind"] == "net-dialed":
            ok += 1
            times.append(time.monotonic() - t)
    p50 = statistics.median(times) if times else None
    if base is None:
        base = p50
    peak = rss("VmHWM")
    if flood:
        flood.stdin.close()
        flood.wait()
    time.sleep(1)
    print(json.dumps({"case": "%s %d" % (mode, n), "dial_ok": "%d/20" % ok,
                      "p50_ms": round(p50 * 1000, 2) if p50 else None,
                      "ratio": round(p50 / base, 2) if p50 and base else None,
                      "b_peak_rss_mb": peak, "b_rss_after_mb": rss("VmRSS")}), flush=True)
PY
