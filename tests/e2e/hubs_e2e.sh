#!/usr/bin/env bash
# `kiv daemon run` serves the shells' drive and tunnel hubs on the sockets
# named after its home folder: a shell binds by its token and takes its
# drive frame once, a clear empties the slot, silent and bad clients are
# dropped (a bad request logged), and both sockets go with the daemon.
set -euo pipefail
kiv=$1
. "$(dirname "$0")/home_lib.sh"
client() { python3 "$here/hub_client.py" "$XDG_RUNTIME_DIR" "$home" "$@"; }
mapfile -t sockets < <(client names)

# Without a daemon nothing answers on either socket.
client absent

KIV_HOME=$home "$kiv" daemon run 2>"$scratch/log" &
daemon=$!
for _ in $(seq 600); do
  [[ -S ${sockets[0]} && -S ${sockets[1]} ]] && break
  kill -0 "$daemon" 2>/dev/null || fail "the daemon ended early: $(cat "$scratch/log")"
  sleep 0.1
done
[[ -S ${sockets[0]} && -S ${sockets[1]} ]] || fail "no hub sockets at ${sockets[*]}"

# Waits (bounded) for a line of the daemon's log: lines are written behind.
logged() {
  for _ in $(seq 300); do
    grep -q "$1" "$scratch/log" && return 0
    sleep 0.1
  done
  fail "no line $1 in: $(cat "$scratch/log")"
}

client drive
logged "^DRIVE_HUB_BAD_REQUEST: unknown request kind drive_pour"
logged "^TUNNEL_HUB_BAD_REQUEST: unknown request kind tunnel_open"

kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=""
[[ $status == 0 ]] || fail "the daemon ended with status $status: $(cat "$scratch/log")"
client absent
[[ ! -e ${sockets[0]} && ! -e ${sockets[1]} ]] || fail "a hub socket outlived the daemon"
echo "1 passed, 0 failed"
