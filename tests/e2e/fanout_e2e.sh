#!/usr/bin/env bash
# The real daemon's output fan-out with clients that stop reading for a
# moment while a program prints (see fanout_clients.py): a viewer or a
# controller that pauses keeps its place and gets every chunk in order; a
# viewer paused past the ring is evicted with "viewer_evicted".
# `fanout_e2e.sh <kiv> [<mesh peer tool> [<row>...]]` runs the rows named
# (all by default).
set -euo pipefail
kiv=$1
shift $(($# < 2 ? $# : 2))
rows=("$@")
[[ ${#rows[@]} -gt 0 ]] || rows=(viewer_pause controller_pause past_ring)
. "$(dirname "$0")/home_lib.sh"
export KIV_HOME=$home KIV_MESH_BIND=loopback KIV_NTP_SERVER=off KIV_RELAYS=off KIV_LOCAL_DISCOVERY=off

"$kiv" daemon run 2>"$scratch/log" &
daemon_pid=$!
await_pong
await "no broker socket" eval 'compgen -G "$sockets/kiv-daemon-broker-*.sock" >/dev/null'

failed=0
for row in "${rows[@]}"; do
  if python3 "$here/fanout_clients.py" "$XDG_RUNTIME_DIR" "$home" "$row"; then
    echo "fanout_e2e: $row held"
  else
    echo "fanout_e2e: $row FAILED" >&2
    failed=$((failed + 1))
  fi
  alive "$daemon_pid" || fail "the daemon ended during row $row"
done
[[ $failed == 0 ]] || fail "$failed of ${#rows[@]} rows failed"
echo "${#rows[@]} passed, 0 failed"
