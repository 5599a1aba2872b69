#!/usr/bin/env bash
# Three `kiv daemon run` on loopback. A and B share the seed of "home"; C
# holds only B's previous seed of it, so B admits C's connection nowhere.
# Streams A opens on B reach B's components through its stream router: a
# rest request (B hosts agent-1, visible in "home") and a shell-link request
# judged by A's proven id, a first line sent in three pieces, and file
# pushes (10 MiB in shuffled chunks into B's xfer/<A>/, a replay, and every
# way a push is refused with nothing committed). Streams that fit no
# handler, a silent one, and C's are stopped and logged once each.
set -euo pipefail
kiv=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$work/run KIV_MESH_BIND=loopback KIV_NTP_SERVER=off KIV_RELAYS=off KIV_LOCAL_DISCOVERY=off
mkdir -m 700 "$XDG_RUNTIME_DIR"

fail() { echo "router_e2e: $*" >&2; exit 1; }

seed1=1111111111111111111111111111111111111111
seed2=2222222222222222222222222222222222222222
# make_home <name> <epoch> <seed> [<previous seed>]: a home holding "home".
make_home() {
  mkdir -p -m 700 "$work/$1/identity"
  local prev=${4:+\"prev_seed_hex\":\"$4\",}
  printf '{"subnets":[{"name":"home","seed_hex":"%s","epoch":%s,%s"created":"0","hide_new_endpoints":false}]}' \
    "$3" "$2" "$prev" >"$work/$1/identity/subnet.json"
}
make_home a 2 "$seed2"
make_home b 2 "$seed2" "$seed1"
make_home c 1 "$seed1"
mkdir -p "$work/b/zezava/agent-1"
printf '%s' '{"id":"agent-1","started":"epoch-ms:0","pid":1,"session_id":"s1","state":"agent"}' \
  >"$work/b/zezava/agent-1/info.json"

declare -A daemon
start_daemon() {
  KIV_HOME=$work/$1 "$kiv" daemon run 2>"$work/stderr-$1" &
  daemon[$1]=$!
  pids+=("$!")
  local socket
  socket=$(python3 "$here/broker_client.py" "$XDG_RUNTIME_DIR" "$work/$1" names)
  for _ in $(seq 600); do
    [[ -S $socket ]] && return 0
    kill -0 "${daemon[$1]}" 2>/dev/null || fail "daemon $1 ended early: $(cat "$work/stderr-$1")"
    sleep 0.1
  done
  fail "daemon $1: no socket at $socket"
}
for h in a b c; do start_daemon "$h"; done

# B keeps C as a member of "home": a peer that proves only the previous
# seed is re-seeded, not admitted.
c_id=$(python3 - "$XDG_RUNTIME_DIR" "$work/c" "$here" <<'PY'
import sys
sys.path.insert(0, sys.argv[3])
import broker_client as bc
path = bc.socket_of(sys.argv[1], sys.argv[2])
print(bc.request(bc.connected(path), "net-status", None, "net-status-reply")["node_id_hex"])
PY
)
printf '{"members":[{"pubkey_hex":"%s","subnet":"home","label":"c","machine_id":"c","last_seen":"0","lease_epoch":1}]}' \
  "$c_id" >"$work/b/identity/roster.json"

python3 "$here/router_e2e.py" "$XDG_RUNTIME_DIR" "$work/a" "$work/b" "$work/c" "$work/stderr-b" ||
  fail "router checks failed; B said: $(tail -50 "$work/stderr-b")"

for h in a b c; do
  kill -TERM "${daemon[$h]}"
  status=0
  wait "${daemon[$h]}" || status=$?
  [[ $status == 0 ]] || fail "daemon $h ended with status $status: $(cat "$work/stderr-$h")"
done
echo "1 passed, 0 failed"
