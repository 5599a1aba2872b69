#!/usr/bin/env bash
# Nothing the daemon or its brain started runs on once the daemon has ended,
# by SIGKILL or by `kiv daemon stop`: broker sessions (one ignoring SIGHUP and
# SIGTERM, one whose program cleared its environment, one that also left its
# session), a translation program, the child a live agent's psyche runs
# behind a wrapper, a shell started directly by a wake; each writes its pid
# (a cleared environment drops KIV_HOME). After the next start the shell that
# ended with its job reads "offline".
set -euo pipefail
kiv=$1
. "$(dirname "$0")/home_lib.sh"
export KIV_FORCE_LAUNCH_RUNG=breakaway

# Does this daemon keep its jobs as control groups?
cgroup_jobs() { grep -q "jobs are control groups below" "$home/daemon.log"; }

# ---- the home: a live agent whose psyche runs behind a wrapper, a shell a wake starts -----------
cat >"$home/daemon.json" <<EOF
{
  "pulse_period_ms": 200
}
EOF
register_adapter "$home" h harness "[session.psyche_init]
command = '/bin/sh -c \"sleep 601 & echo \$! > $scratch/p-psyche.tmp; mv $scratch/p-psyche.tmp $scratch/p-psyche; wait\" {id}'"
live_agent "$home" agent-a h

agent_perch "$home" a1 ',"rest_state":"dormant","dormant_since_ms":1'
shell_instance "$perch" Waker Waker-1
# The first wake command asks for a launch; every later one waits.
register_adapter "$home" Waker shell "[shell]
spawn = '/bin/sh -c \"echo \$\$ > $scratch/s-shell.tmp; mv $scratch/s-shell.tmp $scratch/s-shell; exec sleep 603\"'
wake_command = '/bin/sh -c \"if [ -e $scratch/woken ]; then exec sleep 600; fi; touch $scratch/woken; exit 86\"'"

# The translation program: records its pid, then reads its input until it ends.
cat >"$scratch/translate" <<EOF
#!/bin/sh
echo \$\$ > $scratch/m-translation.tmp && mv $scratch/m-translation.tmp $scratch/m-translation
exec cat >/dev/null
EOF
chmod +x "$scratch/translate"

# Every member a round starts. The shell is started once, by the first
# wake; later rounds find it from its pid file.
start_members() {
  rm -f "$scratch"/m-*
  spawn_session "echo \$\$ > $scratch/m-plain.tmp && mv $scratch/m-plain.tmp $scratch/m-plain; exec sleep 1001" "$scratch/translate"
  spawn_session "trap '' HUP TERM INT; echo \$\$ > $scratch/m-deaf.tmp && mv $scratch/m-deaf.tmp $scratch/m-deaf; while :; do sleep 1; done"
  spawn_session "sh -c 'echo \$\$ > $scratch/m-bare.tmp && mv $scratch/m-bare.tmp $scratch/m-bare; exec env -i sleep 1002' & wait"
  spawn_session "setsid sh -c 'echo \$\$ > $scratch/m-away.tmp && mv $scratch/m-away.tmp $scratch/m-away; exec env -i sleep 1003' & wait"
  members=()
  note_members m-plain m-translation m-deaf m-bare m-away p-psyche
}

# ---- start, SIGKILL: nothing runs on --------------------------------------------------------------
rm -f "$scratch/p-psyche"
kv daemon start 2>"$scratch/start.log" || fail "start failed: $(cat "$scratch/start.log")"
await_pong
await "the shell was never launched" test -s "$scratch/s-shell"
start_members
note_members s-shell
# The shell binds as a started shell would: its record reads "online".
python3 - "$instance/info.json" <<'PY'
import json, sys
record = json.load(open(sys.argv[1])); record["status"] = "online"
open(sys.argv[1], "w").write(json.dumps(record))
PY
daemon=$(lock_holder_pid)
if cgroup_jobs; then
  kill -KILL "$daemon"
  eventually none_alive || fail_running "members outlived the daemon's SIGKILL"
else
  # Without a control group, a member that left its session and cleared its
  # environment is found only by an orderly stop.
  echo "(the setsid + env -i row after SIGKILL needs jobs kept as control groups; this daemon has none: skipped)"
  kill -KILL "$(cat "$scratch/m-away")"
  kill -KILL "$daemon"
  eventually none_alive || fail_running "members outlived the daemon's SIGKILL"
fi

# ---- the next start: the shell that ended reads "offline"; a stop ends every member -------------
kv daemon stop 2>"$scratch/stop.log" || fail "stop after SIGKILL: $(cat "$scratch/stop.log")"
[[ -z $(home_pids) ]] || fail "processes of the home left after SIGKILL: $(home_pids)"
rm -f "$scratch/p-psyche"
kv daemon start 2>"$scratch/start.log" || fail "second start failed: $(cat "$scratch/start.log")"
await_pong
await "the ended shell does not read offline" grep -Eq '"status": *"offline"' "$instance/info.json"
[[ ! -e $instance/shell.pid ]] || fail "shell.pid names a shell that ended"
start_members
kv daemon stop 2>"$scratch/stop.log" || fail "stop failed: $(cat "$scratch/stop.log")"
none_alive || fail_running "members outlived the stop"
[[ -z $(home_pids) ]] || fail "processes of the home left after stop: $(home_pids)"

echo "1 passed, 0 failed"
