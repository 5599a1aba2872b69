#!/usr/bin/env bash
# Two `kiv daemon run` on loopback sharing a subnet seed (A and B) and a
# hostile peer without a seed (`kiv-mesh-peer`, from its own loopback
# address): handshakes that never read, handshakes that stall after the
# Retry, and a peer that pushes before its proof do not keep A and B from
# dialling each other, and cost B only its bounded slots; a member's sends
# on streams nobody on B reads end at the bound once B holds its budget, and
# a subscribe from 0 then gets all of it; a send on a finished stream is
# refused every time; streams nobody answers give their
# credit back; loopback pairs read to their ends leave the listing.
set -euo pipefail
kiv=$1
peer=$2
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

fail() { echo "mesh_hostile_e2e: $*" >&2; exit 1; }

make_home() {
  mkdir -p -m 700 "$work/$1/identity"
  printf '{"subnets":[{"name":"home","seed_hex":"%s","epoch":1,"created":"0","hide_new_endpoints":false}]}' "$2" \
    >"$work/$1/identity/subnet.json"
}
make_home a 1111111111111111111111111111111111111111
make_home b 1111111111111111111111111111111111111111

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
for h in a b; do start_daemon "$h"; done

python3 "$here/mesh_hostile.py" "$XDG_RUNTIME_DIR" "$work/a" "$work/b" "$peer" "$work/stderr-b" ||
  fail "hostile checks failed; B said: $(tail -50 "$work/stderr-b")"

for h in a b; do
  kill -TERM "${daemon[$h]}"
  status=0
  wait "${daemon[$h]}" || status=$?
  [[ $status == 0 ]] || fail "daemon $h ended with status $status: $(cat "$work/stderr-$h")"
done
echo "1 passed, 0 failed"
