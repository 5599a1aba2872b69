#!/usr/bin/env bash
# `kiv daemon run` bounds what stuck and hostile local clients cost it: one
# table of such clients against the broker, the seed channel and the drive
# hub (see stuck_clients.py), each row ending with the daemon still serving;
# then, with stuck clients of every kind open, SIGTERM ends it.
# `stuck_e2e.sh <kiv> [<mesh peer tool> [<row>...]]` runs the rows named (all
# by default); the second argument is the tool every e2e script is given.
set -euo pipefail
kiv=$1
shift $(($# < 2 ? $# : 2))
rows=("$@")
[[ ${#rows[@]} -gt 0 ]] || rows=(never_hello big_frames seed_idle seed_put hub_trickle drive_write viewers)
. "$(dirname "$0")/home_lib.sh"
export KIV_HOME=$home KIV_MESH_BIND=loopback KIV_NTP_SERVER=off KIV_RELAYS=off KIV_LOCAL_DISCOVERY=off

"$kiv" daemon run 2>"$scratch/log" &
daemon_pid=$!
await_pong
await "no drive hub socket" eval 'compgen -G "$sockets/kiv-daemon-drive-*.sock" >/dev/null'
await "no broker socket" eval 'compgen -G "$sockets/kiv-daemon-broker-*.sock" >/dev/null'

for row in "${rows[@]}"; do
  python3 "$here/stuck_clients.py" "$XDG_RUNTIME_DIR" "$home" "$daemon_pid" check "$row" "$scratch/log" ||
    fail "row $row"
  alive "$daemon_pid" || fail "the daemon ended during row $row"
  [[ $(seed ping) == pong ]] || fail "the daemon stopped answering after row $row"
  echo "stuck_e2e: $row held"
done

python3 "$here/stuck_clients.py" "$XDG_RUNTIME_DIR" "$home" "$daemon_pid" check sigterm || fail "row sigterm"
status=0
wait "$daemon_pid" || status=$?
[[ $status == 0 ]] || fail "the daemon ended with status $status on SIGTERM"
compgen -G "$sockets/*.sock" >/dev/null && fail "socket files left: $(ls "$sockets")"
echo "${#rows[@]} passed, 0 failed"
