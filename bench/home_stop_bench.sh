#!/usr/bin/env bash
# `kiv daemon stop` from the request until the home is released (the stop
# returned and no process of the home runs), with 0 and 50 broker sessions.
# Usage: home_stop_bench.sh <kiv binary> [rounds]. Prints one JSON line per
# session count with the median and the largest time in milliseconds.
set -euo pipefail
kiv=$1
rounds=${2:-5}
here=$(cd "$(dirname "$0")/../tests/e2e" && pwd)
. "$here/home_lib.sh"
export KIV_MESH_BIND=loopback KIV_NTP_SERVER=off KIV_RELAYS=off KIV_LOCAL_DISCOVERY=off
# The home goes to each kiv command alone: exported, it would make every
# helper of this script count as a process of the home.
kv() { KIV_HOME=$home "$kiv" "$@"; }

for sessions in 0 50; do
  times=()
  for _ in $(seq "$rounds"); do
    kv daemon run 2>"$scratch/log" &
    daemon=$!
    await_pong
    [[ $sessions == 0 ]] || python3 "$here/spawn_sessions.py" "$XDG_RUNTIME_DIR" "$home" "$sessions" "exec sleep 600"
    t0=$(date +%s%N)
    kv daemon stop 2>/dev/null
    while [[ -n $(home_pids) ]]; do sleep 0.001; done
    t1=$(date +%s%N)
    wait "$daemon" || true
    times+=($(((t1 - t0) / 1000000)))
  done
  sorted=($(printf '%s\n' "${times[@]}" | sort -n))
  echo "{\"bench\":\"home_stop\",\"sessions\":$sessions,\"rounds\":$rounds,\"median_ms\":${sorted[$((rounds / 2))]},\"max_ms\":${sorted[$((rounds - 1))]}}"
done
