#!/usr/bin/env bash
# `kiv daemon run` in a fresh home folder answers "ping" on its seed channel
# and keeps a brain that never inherits a shell's link token; a second start is refused; "stop" (and, on a second run,
# SIGTERM) ends the daemon and its brain and removes its socket; afterwards
# no process of that home folder is left.
set -euo pipefail
kiv=$1
. "$(dirname "$0")/home_lib.sh"

# The pid in brain.ready once the brain is up.
brain_pid() {
  for _ in $(seq 3000); do
    if [[ -f $home/brain.ready ]]; then
      grep -o '"pid":[0-9]*' "$home/brain.ready" | cut -d: -f2 && return 0
    fi
    sleep 0.02
  done
  fail "no brain came up"
}

# After a stop: no socket file, no brain, no process with this home folder.
expect_nothing_left() {
  local brain=$1 brain_start=$2
  compgen -G "$sockets/*.sock" >/dev/null && fail "socket files left: $(ls "$sockets")"
  alive "$brain" "$brain_start" && fail "brain $brain still runs"
  local left
  left=$(home_pids)
  [[ -z $left ]] || fail "processes left: $left"
  return 0
}

# ---- start, ping, refuse a second start, stop --------------------------------------------------
KIV_HOME=$home "$kiv" daemon run 2>"$scratch/log" &
daemon_pid=$!
await_pong
[[ $(stat -c %a "$sockets") == 700 ]] || fail "socket folder is not private"
brain=$(brain_pid)
brain_start=$(started "$brain") || true
[[ -e /proc/$brain ]] || fail "brain $brain is not running"

if KIV_HOME=$home "$kiv" daemon run 2>"$scratch/second"; then fail "a second daemon started"; fi
grep -q "^DAEMON_ALREADY_RUNNING: " "$scratch/second" || fail "no refusal message: $(cat "$scratch/second")"
[[ $(seed ping) == pong ]] || fail "the first daemon stopped answering"

[[ $(seed stop) == stopping ]] || fail "stop was not acknowledged"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
[[ $status == 0 ]] || fail "daemon exited with $status after stop"
expect_nothing_left "$brain" "$brain_start"

# ---- a termination signal takes the same way out ---------------------------------------------
# Started from inside a shell, the daemon keeps that shell's link token to itself.
rm -f "$home/brain.ready"
KIV_HOME=$home KIV_LINK_TOKEN=0123456789abcdef0123456789abcdef "$kiv" daemon run 2>"$scratch/log" &
daemon_pid=$!
await_pong
brain=$(brain_pid)
brain_start=$(started "$brain") || true
grep -qz "^KIV_LINK_TOKEN=" "/proc/$brain/environ" && fail "the brain inherited the link token"
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
[[ $status == 0 ]] || fail "daemon exited with $status after SIGTERM"
grep -q "DAEMON: stopping (SIGTERM)" "$scratch/log" || fail "no stop line for SIGTERM"
expect_nothing_left "$brain" "$brain_start"

echo "1 passed, 0 failed"
