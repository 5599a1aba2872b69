#!/usr/bin/env bash
# A member's dials under a stranger's handshake flood: two `kiv daemon run`
# on loopback sharing a seed (A, B) and `kiv-mesh-peer flood` from 127.0.0.2
# at B with 0, 100, 1,100 and 5,000 handshakes that never read (then 1,100
# that stall after the Retry, then 256 connections held unproven from 16
# addresses with `kiv-mesh-peer hold-unproven`). For each: A's dial success
# out of 20 and the p50 dial time (and its ratio to no attack), B's peak RSS
# and RSS after. Then a member (A) sends 400 MiB on each of 3, then 12,
# streams nobody on B reads, until the sends fail (at the op bound, when B
# holds to its budgets): what A got through, B's RSS before, at peak and
# after, and the RSS per flooded stream. One JSON line per case.
#
#   bench/mesh_hostile_bench.sh KIV KIV_MESH_PEER
#
# MESH_BENCH_STREAMS (default "3 12") names the stream counts of the member
# cases; a build without budgets holds 400 MiB per stream, so keep it small
# there.
set -euo pipefail
kiv=$1
peer=$2
name=mesh_hostile_bench
. "$(dirname "$0")/../tests/e2e/mesh_lib.sh"
for h in a b; do
  make_home "$h" 1111111111111111111111111111111111111111
  start_daemon "$h"
done
pid_b=${daemon[b]}
E2E=$here python3 - "$XDG_RUNTIME_DIR" "$work/a" "$work/b" "$peer" "$pid_b" <<'PY'
import base64, json, os, select, statistics, subprocess, sys, threading, time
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

def wait_line(proc, prefix, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if select.select([proc.stdout], [], [], 0.5)[0]:
            text = proc.stdout.readline()
            if not text:
                return False
            if text.startswith(prefix):
                return True
    return False

base = None
sixteen = ",".join("127.0.0.%d" % i for i in range(2, 18))
for mode, n in (("never-read", 0), ("never-read", 100), ("never-read", 1100), ("never-read", 5000), ("stall", 1100),
                ("unproven", 256)):
    flood = None
    held = None
    if n and mode == "unproven":
        flood = subprocess.Popen([tool, "hold-unproven", str(n), json.dumps(b_addr), sixteen],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        held = wait_line(flood, "held", 60)
    elif n:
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
    print(json.dumps({"case": "%s %d" % (mode, n), **({"all_held_at_once": held} if held is not None else {}),
                      "dial_ok": "%d/20" % ok,
                      "p50_ms": round(p50 * 1000, 2) if p50 else None,
                      "ratio": round(p50 / base, 2) if p50 and base else None,
                      "b_peak_rss_mb": peak, "b_rss_after_mb": rss("VmRSS")}), flush=True)

# A member's streams nobody on B reads: each sender stops at its first
# failed send (or after 400 MiB). Each opens as a registry feed, which B's
# stream router leaves to a broker client that never comes.
piece = base64.b64encode(b"u" * (1 << 20)).decode()
feed = base64.b64encode(b'{"subnet":"home","node":"n1","label":"bench"}\n').decode()
for count in (int(c) for c in os.environ.get("MESH_BENCH_STREAMS", "3 12").split()):
    client = bc.connected(a)
    conn = bc.request(client, "net-dial", {"addr": b_addr}, "net-dialed")["conn_id"]
    streams = [bc.request(client, "net-stream-open", {"conn_id": conn}, "net-stream-opened")["stream_id"]
               for _ in range(count)]
    for stream in streams:
        bc.request(client, "net-stream-send", {"stream_id": stream, "data_b64": feed, "op_id": 900000 + stream},
                   "net-sent")
    before = rss("VmRSS")
    sent = {}
    def flood(stream):
        sender = bc.connected(a)
        sent[stream] = 0
        while sent[stream] < 400 << 20:
            sender.send("net-stream-send", {"stream_id": stream, "data_b64": piece,
                                            "op_id": 100000 * stream + (sent[stream] >> 20)})
            if sender.recv()["kind"] != "net-sent":
                return
            sent[stream] += 1 << 20
    started = time.monotonic()
    threads = [threading.Thread(target=flood, args=(s,)) for s in streams]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - started
    after = rss("VmRSS")
    print(json.dumps({"case": "member, %d unread streams" % count,
                      "a_sent_mb": sum(sent.values()) >> 20, "seconds": round(took, 1),
                      "b_rss_before_mb": before, "b_peak_rss_mb": rss("VmHWM"), "b_rss_after_mb": after,
                      "b_rss_per_stream_mb": round((after - before) / count, 2)}), flush=True)
PY
