#!/usr/bin/env bash
# Two `kiv daemon run` on loopback whose homes share the subnet "home" (one
# seed, both in each roster), with the peer pump's periods shortened in
# daemon.json. A hosts agent-a. The pumps carry A's registry rows to B and
# each node's notifications to the other: a notification raised on A
# reaches B, B dismisses it and A's copy becomes dismissed; heartbeats rise
# and B keeps the address it saw A at. With A's registry period at an hour,
# only the advertise-now marker brings a new endpoint of A to B. A peer
# killed under A's pump gives one PUMP_PEER_FAIL line and is dialled afresh
# once it is back; once A stops, its rows leave B after B's silence window.
set -euo pipefail
kiv=$1
name=pump_e2e
. "$(dirname "$0")/mesh_lib.sh"
# A failed check shows what each daemon's pump said.
check() {
  python3 "$here/pump_e2e.py" "$@" && return 0
  local h
  for h in a b; do
    echo "---- $h said:" >&2
    grep -E "PUMP|PEER|NOTIF_FEED|REGISTRY|STREAM" "$work/stderr-$h" | tail -40 >&2 || true
  done
  fail "check $1 failed"
}

seed=6565656565656565656565656565656565656565
make_home a "$seed"
make_home b "$seed"
mkdir -p "$work/a/zezava/agent-a"
printf '{"id":"agent-a","started":"epoch-ms:0","pid":1,"session_id":"s1","state":"agent","status":"online"}' \
  >"$work/a/zezava/agent-a/info.json"

# settings HOME REGISTRY_MS EVICT_MS: the pump's periods of a home.
settings() {
  printf '{"registry_pump_period_ms":%s,"registry_evict_after_ms":%s,"notif_pump_period_ms":500}' "$2" "$3" \
    >"$work/$1/daemon.json"
}

# The node ids come from a first start without the pump; then each roster
# lists both members.
for h in a b; do
  printf '{"peer_pump":false}' >"$work/$h/daemon.json"
  start_daemon "$h"
done
a_id=$(check id "$XDG_RUNTIME_DIR" "$work/a")
b_id=$(check id "$XDG_RUNTIME_DIR" "$work/b")
stop_daemons a b
for h in a b; do
  printf '{"members":[%s,%s]}' \
    "{\"pubkey_hex\":\"$a_id\",\"subnet\":\"home\",\"label\":\"a\",\"machine_id\":\"a\",\"last_seen\":\"0\",\"lease_epoch\":1}" \
    "{\"pubkey_hex\":\"$b_id\",\"subnet\":\"home\",\"label\":\"b\",\"machine_id\":\"b\",\"last_seen\":\"0\",\"lease_epoch\":1}" \
    >"$work/$h/identity/roster.json"
done

# ---- both pumps running ----------------------------------------------------------------------
settings a 500 3600000
settings b 500 3600000
start_daemon b
start_daemon a
check raise "$work/a" "$a_id:1"
check notif "$work/b" "$a_id:1" 0
check dismiss "$work/b" "$a_id:1"
check notif "$work/a" "$a_id:1" 1
check row "$work/b" agent-a "$a_id" present
check heartbeat-rises "$work/a"
check heartbeat-rises "$work/b"
check peer-addr "$work/b" "$a_id"

# ---- A's registry period an hour: only the marker advertises -------------------------------
stop_daemons a
settings a 3600000 3600000
# A's first round of the new run advertises at once: agent-a3, made while
# A was down, shows that round has reached B.
mkdir -p "$work/a/zezava/agent-a3"
printf '{"id":"agent-a3","started":"epoch-ms:0","pid":1,"session_id":"s3","state":"agent","status":"online"}' \
  >"$work/a/zezava/agent-a3/info.json"
start_daemon a
check row "$work/b" agent-a3 "$a_id" present
mkdir -p "$work/a/zezava/agent-a2"
printf '{"id":"agent-a2","started":"epoch-ms:0","pid":1,"session_id":"s2","state":"agent","status":"online"}' \
  >"$work/a/zezava/agent-a2/info.json"
check row-absent-for "$work/b" agent-a2 "$a_id" 3
: >"$work/a/identity/advertise-now"
check row "$work/b" agent-a2 "$a_id" present

# ---- B killed under A's pump, then back with a short silence window --------------------------
stop_daemons a
settings a 500 3600000
# B is killed once A's pump holds a connection to it: once a batch of A's
# rows from this run has reached B (before it, A has none to lose).
batches() { grep -c "^REGISTRY_FEED:$a_id: " "$work/stderr-b" || true; }
before=$(batches)
start_daemon a
for _ in $(seq 1200); do
  (($(batches) > before)) && break
  sleep 0.1
done
(($(batches) > before)) || fail "A's pump never reached B after A's restart"
python3 - "$work/b" <<'PY'
import os, signal, sys
entry = ("KIV_HOME=" + sys.argv[1]).encode()
for pid in os.listdir("/proc"):
    if not pid.isdigit():
        continue
    try:
        env = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
    except OSError:
        continue
    if entry in env:
        os.kill(int(pid), signal.SIGKILL)
PY
wait "${daemon[b]}" 2>/dev/null || true
# A send on a connection whose peer died still goes out; the step fails
# once the connection is found dead, at the latest by its 60 s idle time-out.
check line "$work/stderr-a" "PUMP_PEER_FAIL:$b_id:" 240
settings b 500 4000
start_daemon b
check raise "$work/a" "$a_id:2"
check notif "$work/b" "$a_id:2" 0
check row "$work/b" agent-a "$a_id" present
fails=$(grep -c "^PUMP_PEER_FAIL:$b_id:" "$work/stderr-a" || true)
[[ $fails == 1 ]] || fail "A logged $fails PUMP_PEER_FAIL lines for B: $(grep PUMP_PEER_FAIL "$work/stderr-a")"

# ---- A stops: its rows leave B once they fall silent ------------------------------------------
stop_daemons a
check row "$work/b" agent-a "$a_id" absent
check line "$work/stderr-b" "REGISTRY_EVICT:home:"
stop_daemons b
for h in a b; do
  if grep -E "PEER_PUMP_(PANIC|FAIL|EXIT)" "$work/stderr-$h"; then fail "the pump of $h died"; fi
done
echo "1 passed, 0 failed"
