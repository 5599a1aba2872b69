#!/usr/bin/env bash
# The daemon's memory under session programs that do not keep up: its
# resident set at rest, after 150 inputs of 4 MiB to a program that never
# reads its terminal, and after 8 s of a translation program printing key
# commands without end. Runs the real `kiv daemon run` in a temporary home;
# prints one JSON line per figure (scenario, binary, rss_mib, rest_mib,
# ratio_to_rest) on standard output, progress on standard error.
#
# KIV_BENCH_BEFORE names a second `kiv` binary (an older build) measured the
# same way; its lines come first, and a last line per scenario gives the
# ratio of the two.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIV_BENCH_BUILD:-$root/build/bench}
after=$build/kiv-daemon/kiv
[[ -x $after ]] || { echo "session_rss_bench: $after not built (scripts/bench builds it)" >&2; exit 1; }
before=${KIV_BENCH_BEFORE:-}
export KIV_NTP_SERVER=off KIV_RELAYS=off KIV_LOCAL_DISCOVERY=off KIV_MESH_BIND=loopback

work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-rss.XXXXXX")
daemon=
cleanup() {
  if [[ -n $daemon ]] && kill -0 "$daemon" 2>/dev/null; then
    kill -TERM "$daemon" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$daemon" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# measure LABEL BINARY: one daemon per scenario, so each starts from rest.
measure() {
  local label=$1 binary=$2 scenario
  for scenario in inputs keyflood; do
    local run=$work/$label-$scenario
    mkdir -p "$run/home" "$run/run"
    chmod 700 "$run/run"
    KIV_HOME=$run/home XDG_RUNTIME_DIR=$run/run "$binary" daemon run 2>"$run/log" &
    daemon=$!
    echo "session_rss_bench: $label $scenario (daemon $daemon)" >&2
    python3 - "$run/run" "$run/home" "$run" "$daemon" "$label" "$scenario" <<'PY'
import base64, json, os, sys, time
sys.path.insert(0, os.path.join(os.environ["BENCH_ROOT"], "tests", "e2e"))
from broker_client import Client, socket_of

runtime, home, run, pid, label, scenario = sys.argv[1:7]
path = socket_of(runtime, home)
deadline = time.monotonic() + 60
while not os.path.exists(path):
    if time.monotonic() > deadline:
        sys.exit("no broker socket")
    time.sleep(0.05)

def rss_mib():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0

client = Client(path)
client.hello()
def until(kind):
    while True:
        event = client.recv()
        if event["kind"] == kind:
            return event["payload"]
def barrier():
    client.send("sessions")
    until("sessions-reply")

if scenario == "inputs":
    # A raw terminal: its input fills and stays full (a canonical one takes
    # and discards what does not fit a line).
    client.send("spawn", {"program": "sh", "args": ["-c", "stty raw -echo; exec sleep 1000"], "rows": 24, "cols": 80})
    sid = until("spawned")["session_id"]
    barrier()
    time.sleep(0.5)
    rest = rss_mib()
    chunk = base64.b64encode(b"q" * (4 << 20)).decode()
    for _ in range(150):
        client.send("input", {"session_id": sid, "data_b64": chunk})
    barrier()  # every input has been handled
    time.sleep(0.5)
    loaded = rss_mib()
else:
    translator = os.path.join(run, "flooder")
    with open(translator, "w") as f:
        f.write("#!/bin/sh\nexec yes '{\"text\":\"x\"}'\n")
    os.chmod(translator, 0o700)
    client.send("spawn", {"program": "sleep", "args": ["1000"], "rows": 24, "cols": 80,
                          "endpoint": "agent-flood", "translation_binary": translator})
    until("spawned")
    barrier()
    rest = rss_mib()  # the flood has begun: measured at once
    time.sleep(8)
    loaded = rss_mib()
print(json.dumps({"scenario": scenario, "binary": label, "rss_mib": round(loaded, 1),
                  "rest_mib": round(rest, 1), "ratio_to_rest": round(loaded / rest, 2)}))
PY
    kill -TERM "$daemon"
    for _ in $(seq 100); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    daemon=
  done
}

export BENCH_ROOT=$root
if [[ -n $before ]]; then
  measure before "$before" | tee "$work/before.jsonl"
fi
measure after "$after" | tee "$work/after.jsonl"
if [[ -n $before ]]; then
  python3 - "$work/before.jsonl" "$work/after.jsonl" <<'PY'
import json, sys
before = {r["scenario"]: r for r in map(json.loads, open(sys.argv[1]))}
for r in map(json.loads, open(sys.argv[2])):
    b = before[r["scenario"]]
    print(json.dumps({"scenario": r["scenario"], "figure": "rss_mib", "before": b["rss_mib"], "after": r["rss_mib"],
                      "ratio": round(r["rss_mib"] / b["rss_mib"], 3)}))
PY
fi
