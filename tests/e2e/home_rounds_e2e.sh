#!/usr/bin/env bash
# `kiv daemon stop` returns once the home is free, so a `kiv daemon run` right
# after it always serves: 20 rounds, none refused.
set -euo pipefail
kiv=$1
. "$(dirname "$0")/home_lib.sh"
export KIV_MESH_BIND=loopback KIV_NTP_SERVER=off KIV_RELAYS=off KIV_LOCAL_DISCOVERY=off
kv() { KIV_HOME=$home "$kiv" "$@"; }

# ---- stop then run at once: every round serves ------------------------------------------------
for round in $(seq 20); do
  kv daemon run 2>"$scratch/run-$round.log" &
  await_pong
  kv daemon stop 2>"$scratch/stop.log" || fail "round $round: stop failed: $(cat "$scratch/stop.log")"
  wait $! || fail "round $round: the daemon exited with $?: $(cat "$scratch/run-$round.log")"
  grep -q DAEMON_ALREADY_RUNNING "$scratch/run-$round.log" && fail "round $round: refused"
done
rm -f "$scratch"/run-*.log

echo "1 passed, 0 failed"
