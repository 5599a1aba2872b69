#!/usr/bin/env bash
# The real daemon's sessions under programs that stop reading or flood: the
# input queue is bounded in bytes, the endpoint "" reaches no session, a
# paste does not freeze a program's output, a flood of key commands is held
# back, and translation programs that never read hold no connection and do
# not keep the daemon from stopping on SIGTERM.
set -euo pipefail
kiv=$1
source "$(dirname "$0")/home_lib.sh"
export KIV_HOME=$home KIV_MESH_BIND=loopback KIV_NTP_SERVER=off KIV_RELAYS=off KIV_LOCAL_DISCOVERY=off
# The flood's injection sleeps 3 s before its commit.
export KIV_INJECT_COMMIT_DEADLINE_MS=30000

"$kiv" daemon run 2>"$scratch/log" &
daemon=$!
await_pong
check() { python3 "$here/session_bounds.py" "$XDG_RUNTIME_DIR" "$home" "$scratch" "$@"; }

for row in queue endpoint paste keyflood; do
  check "$row" || fail "$row"
done
pids=$(check deaf) || fail deaf
socket=$(python3 "$here/broker_client.py" "$XDG_RUNTIME_DIR" "$home" names)
[[ -S $socket ]] || fail "no broker socket at $socket"

# SIGTERM ends the daemon, its sockets and every program it ran.
# (The faulted translation program has ended already.)
declare -A since
for pid in $pids; do
  if alive "$pid"; then since[$pid]=$(started "$pid"); fi
done
kill -TERM "$daemon"
eventually eval '! alive "$daemon"' || fail "the daemon did not stop on SIGTERM"
wait "$daemon" || fail "the daemon ended with status $? on SIGTERM"
[[ ! -e $socket ]] || fail "the broker socket outlived the daemon"
for pid in "${!since[@]}"; do
  eventually eval '! alive "$pid" "${since[$pid]}"' || fail "program $pid outlived the daemon"
done
echo "1 passed, 0 failed"
