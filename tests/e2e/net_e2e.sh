#!/usr/bin/env bash
# Three `kiv daemon run` with homes of their own on loopback: A and B share
# a subnet seed, C holds another. A dials B by the address B reports,
# proves the shared seed, opens a stream and sends a record that a client of
# B reads, each op id applied once; B refuses C. All three stop cleanly.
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
export XDG_RUNTIME_DIR=$work/run KIV_MESH_BIND=loopback
mkdir -m 700 "$XDG_RUNTIME_DIR"

fail() { echo "net_e2e: $*" >&2; exit 1; }

# A home holding the subnet "home" with the seed of 40 hex digits $2.
make_home() {
  mkdir -p -m 700 "$work/$1/identity"
  printf '{"subnets":[{"name":"home","seed_hex":"%s","epoch":1,"created":"0","hide_new_endpoints":false}]}' "$2" \
    >"$work/$1/identity/subnet.json"
}
make_home a 1111111111111111111111111111111111111111
make_home b 1111111111111111111111111111111111111111
make_home c 2222222222222222222222222222222222222222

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
for h in a b c; do
  grep -q "DAEMON: mesh endpoint [0-9a-f]\{64\} is up" "$work/stderr-$h" || fail "daemon $h: $(cat "$work/stderr-$h")"
done

python3 "$here/broker_client.py" "$XDG_RUNTIME_DIR" "$work/a" net "$work/b" "$work/c" ||
  fail "net check failed; B said: $(cat "$work/stderr-b")"

for h in a b c; do
  kill -TERM "${daemon[$h]}"
  status=0
  wait "${daemon[$h]}" || status=$?
  [[ $status == 0 ]] || fail "daemon $h ended with status $status: $(cat "$work/stderr-$h")"
done
echo "1 passed, 0 failed"
