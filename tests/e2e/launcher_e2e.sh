#!/usr/bin/env bash
# `kiv daemon start` starts `kiv daemon run --detached` through the launcher:
# it answers "ping" once the start returns, a second start starts nothing,
# and `kiv daemon stop` ends the daemon, its brain, its guardian and every
# process of its reap job (checked through /proc). A daemon that is killed
# instead takes its brain and the job's members along too.
set -euo pipefail
kiv=$1
. "$(dirname "$0")/home_lib.sh"
# The direct rung, whatever this machine offers; no user manager is asked.
export KIV_FORCE_LAUNCH_RUNG=breakaway
export KIV_LAUNCH_RUNG_MARKER=$scratch/rung
mkdir "$scratch/bin"
printf '#!/bin/sh\nexit 1\n' >"$scratch/bin/systemctl"
chmod +x "$scratch/bin/systemctl"
export PATH=$scratch/bin:$PATH

kivh() { KIV_HOME=$home "$kiv" "$@"; }

# The job marker of the running brain, once it is up.
brain_job() {
  local brain
  eventually eval '[[ -f $home/brain.ready ]]' || fail "no brain came up"
  brain=$(grep -o '"pid":[0-9]*' "$home/brain.ready" | cut -d: -f2)
  tr '\0' '\n' <"/proc/$brain/environ" | grep '^KIV_REAP_JOB=' || fail "the brain runs in no reap job"
}

# A process of the daemon's reap job that is nobody's child here.
start_member() {
  env KIV_HOME="$home" "$1" setsid sleep 300 </dev/null >/dev/null 2>&1 &
  eventually eval '[[ -n $(member_pid) ]]' || fail "the member did not start"
}
member_pid() {
  for pid in $(home_pids); do
    [[ $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) == "sleep 300 " ]] && echo "$pid"
  done
  true
}

# ---- start, a second start, stop -----------------------------------------------
kivh daemon start 2>"$scratch/start.log" || fail "the launcher failed"
[[ $(seed ping) == pong ]] || fail "the started daemon does not answer ping"
[[ $(cat "$scratch/rung") == BREAKAWAY ]] || fail "rung marker: $(cat "$scratch/rung")"
daemon=$(sed -n 's/^DAEMON_LAUNCH_VIA_BREAKAWAY: pid \([0-9]*\)$/\1/p' "$scratch/start.log")
[[ -n $daemon ]] || fail "no launch line"
[[ $(tr '\0' ' ' <"/proc/$daemon/cmdline") == "$kiv daemon run --detached " ]] || fail "pid $daemon is not the daemon"
[[ $(awk '{print $4}' "/proc/$daemon/stat") != "$$" ]] || fail "the daemon is the launcher's child"

before=$(home_pids | sort)
kivh daemon start 2>"$scratch/second.log" || fail "the second launcher failed"
grep -q DAEMON_LAUNCH_VIA "$scratch/second.log" && fail "the second launcher started a daemon"
[[ $(home_pids | sort) == "$before" ]] || fail "the second launcher changed the processes of the home"

job=$(brain_job) && [[ -n $job ]] || fail "no reap job marker on the brain"
start_member "$job"
member=$(member_pid)

kivh daemon stop 2>"$scratch/stop.log" || fail "stop failed"
eventually eval '[[ -z $(home_pids) ]]' || fail "left running after stop: $(home_pids)"
kill -0 "$member" 2>/dev/null && fail "the reap job's member survived the stop"
compgen -G "$sockets/*.sock" >/dev/null && fail "socket files left: $(ls "$sockets")"
kivh daemon stop 2>"$scratch/stop2.log" || fail "a stop without a daemon failed"
grep -q "DAEMON_LAUNCH: no daemon runs for $home" "$scratch/stop2.log" || fail "stop without a daemon: $(cat "$scratch/stop2.log")"

# ---- a daemon that is killed takes its brain and its job along ------------------
rm -f "$home/brain.ready"
kivh daemon start 2>"$scratch/restart.log" || fail "the launcher failed the second time"
daemon=$(sed -n 's/^DAEMON_LAUNCH_VIA_BREAKAWAY: pid \([0-9]*\)$/\1/p' "$scratch/restart.log")
job=$(brain_job) && [[ -n $job ]] || fail "no reap job marker on the brain"
start_member "$job"
member=$(member_pid)
kill -KILL "$daemon"
eventually eval '[[ -z $(home_pids) ]]' || fail "left running after the daemon was killed: $(home_pids)"
kill -0 "$member" 2>/dev/null && fail "the reap job's member survived the daemon"
echo "PASS"
