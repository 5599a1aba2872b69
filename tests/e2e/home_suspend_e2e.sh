#!/usr/bin/env bash
# A suspend that waits on a stubborn shell, against the real daemon:
# - a dormant live agent whose auto-suspend comes due suspends on its pulse,
#   and the edge's cascade gives its bound shell (started by a wake, ignoring
#   its close) the whole close grace;
# - meanwhile a second agent is hosted: no pass waits on the first one's
#   close;
# - `kiv daemon stop` cuts the cascade; after the next start the shell reads
#   "offline", no `shell.pid` names it, its program is gone and the pending
#   cascade marker was taken up;
# - a brain killed during the close of a shell on a broker terminal (which
#   outlives the brain): the next brain completes the pending close, and
#   another agent is hosted while that close waits.
set -euo pipefail
kiv=$1
. "$(dirname "$0")/home_lib.sh"
export KIV_MESH_BIND=loopback KIV_NTP_SERVER=off KIV_RELAYS=off KIV_LOCAL_DISCOVERY=off
kv() { KIV_HOME=$home "$kiv" "$@"; }
export KIV_FORCE_LAUNCH_RUNG=breakaway

# The live processes of this home whose arguments hold $1.
procs_with_arg() {
  local p
  for p in $(home_pids); do
    tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | grep -qx -- "$1" && echo "$p"
  done
  return 0
}

# set_record <perch> <python statement on `r`>: changes the perch record under
# its `.info.lock`, as the daemon's own writers do.
set_record() {
  python3 - "$1" "$2" <<'PY'
import fcntl, json, os, sys
perch, change = sys.argv[1], sys.argv[2]
with open(os.path.join(perch, ".info.lock"), "a+") as lock:
    fcntl.lockf(lock, fcntl.LOCK_EX)
    path = os.path.join(perch, "info.json")
    r = json.load(open(path))
    exec(change)
    with open(path + ".edit", "w") as f:
        f.write(json.dumps(r))
    os.rename(path + ".edit", path)
PY
}

# The shell's program, found by its script (a shell need not carry KIV_HOME).
stub_pids() { pgrep -f "^/usr/bin/python3 $scratch/stubborn.py" || true; }
on_cleanup() { for p in $(stub_pids); do kill -KILL "$p" 2>/dev/null || true; done; }

shell_status() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["status"])' "$instance/info.json"; }
rest_state() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("rest_state"))' "$perch/info.json"; }

# ---- the home ------------------------------------------------------------------------------------
echo '{"pulse_period_ms": 200}' >"$home/daemon.json"
register_adapter "$home" h harness '[session.psyche_init]
command = '"'"'/bin/sh -c "sleep 604 & wait" {id}'"'"
# stubborn.py <name>: a shell that binds by its link token on the drive
# socket, records its pid in $scratch/<name>, and then ignores its close: only
# the end of the grace ends it. Run on a terminal ("stdin" receipt), it also
# counts the close notices it reads there.
cat >"$scratch/stubborn.py" <<EOF
import os, signal, sys, time
sys.path.insert(0, "$here")
from broker_client import connected, request
from hub_client import socket_path
name = sys.argv[1]
signal.signal(signal.SIGTERM, signal.SIG_IGN)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
bound = request(connected(socket_path("$XDG_RUNTIME_DIR", "$home", "drive")), "shell_bind",
                {"token": os.environ["KIV_LINK_TOKEN"]}, "shell_bound")
with open("$scratch/%s.tmp" % name, "w") as f:
    f.write("%d %s" % (os.getpid(), bound["shell_id"]))
os.rename("$scratch/%s.tmp" % name, "$scratch/%s" % name)
if not sys.stdin.isatty():
    while True:
        time.sleep(1)
for line in sys.stdin:
    if "shell_close" in line:
        with open("$scratch/%s-closes" % name, "a") as f:
            f.write("close\\n")
while True:
    time.sleep(1)
EOF
# The first wake command asks for a launch; every later one waits.
register_adapter "$home" Stub shell "[shell]
spawn = '/usr/bin/python3 $scratch/stubborn.py shell'
close_timeout_ms = 60000
wake_command = '/bin/sh -c \"if [ -e $scratch/woken ]; then exec sleep 600; fi; touch $scratch/woken; exit 86\"'"

# dormant_agent <agent> <shell adapter>: a dormant live agent with one offline
# instance of the shell adapter; no auto-suspend yet, so its ticks leave it
# dormant. Sets `perch` and `instance`.
dormant_agent() {
  perch=$home/zezava/$1
  live_agent "$home" "$1" h ',"rest_state":"dormant","dormant_since_ms":1'
  shell_instance "$perch" "$2" "$2-1"
}
dormant_agent agent-r Stub

# ---- the wake starts the shell, which binds; then the suspend comes due ------------------------
kv daemon start 2>"$scratch/start.log" || fail "start failed: $(cat "$scratch/start.log")"
await_pong
await "agent-r was never hosted" eval '[[ -n $(procs_with_arg agent-r-psyche) ]]'
await "the shell never bound" test -s "$scratch/shell"
read -r shell_pid shell_id <"$scratch/shell" || true
[[ $shell_id == Stub-1 ]] || fail "the shell bound as $shell_id"
shell_started=$(started "$shell_pid")
await "the bound shell does not read online" eval '[[ $(shell_status) == online ]]'
[[ $(rest_state) == dormant ]] || fail "agent-r left dormant before its suspend: $(rest_state)"
set_record "$perch" 'r["auto_suspend_after_ms"] = 1'
# The edge is written with its pending cascade, whose close now waits on the
# stubborn shell.
await "agent-r never suspended" eval '[[ $(rest_state) == suspended ]]'
[[ $(cat "$perch/.rest-cascade" 2>/dev/null) == close ]] || fail "no pending close beside the suspend"

# ---- a second agent is hosted while that close waits -------------------------------------------
live_agent "$home" agent-b h
await "agent-b was not hosted while agent-r's close waited" eval '[[ -n $(procs_with_arg agent-b-psyche) ]]'
alive "$shell_pid" "$shell_started" || fail "the stubborn shell ended before agent-b was hosted: the close did not wait"
[[ -e $perch/.rest-cascade ]] || fail "the close finished before agent-b was hosted"

# ---- a stop cuts the close; the next start completes it ----------------------------------------
kv daemon stop 2>"$scratch/stop.log" || fail "stop failed: $(cat "$scratch/stop.log")"
! alive "$shell_pid" "$shell_started" || fail "the shell's program outlived the stop"
[[ -z $(home_pids) ]] || fail "processes of the home left after stop: $(home_pids)"
# What the cut left: the edge written, the close still pending.
[[ $(rest_state) == suspended ]] || fail "the suspend was not kept: $(rest_state)"
[[ -e $perch/.rest-cascade ]] || echo "(the stop let the close finish; nothing was left pending)"
kv daemon start 2>"$scratch/start.log" || fail "second start failed: $(cat "$scratch/start.log")"
await_pong
await "the shell does not read offline after the next start" eval '[[ $(shell_status) == offline ]]'
[[ ! -e $instance/shell.pid ]] || fail "shell.pid is still there: $(cat "$instance/shell.pid")"
await "the pending close was not taken up" eval '[[ ! -e $perch/.rest-cascade ]]'
[[ $(rest_state) == suspended ]] || fail "agent-r is no longer suspended: $(rest_state)"
[[ -z $(stub_pids) ]] || fail "a shell program runs after the next start: $(stub_pids)"
kv daemon stop 2>"$scratch/stop.log" || fail "stop failed: $(cat "$scratch/stop.log")"

# ---- a brain killed during the close of a terminal shell ------------------------------------------
# A shell on a broker terminal ("stdin" receipt) outlives the brain, so the
# next brain completes the pending close and waits out the grace again; a
# third agent is hosted meanwhile: that close holds up no pass either.
rm -rf "$home/zezava/agent-r" "$home/zezava/agent-b"
register_adapter "$home" StubIn shell "[shell]
spawn = '/usr/bin/python3 $scratch/stubborn.py term'
command_receipt = \"stdin\"
pre_close = \"closing\"
close_timeout_ms = 60000
wake_command = '/bin/sh -c \"if [ -e $scratch/woken-term ]; then exec sleep 600; fi; touch $scratch/woken-term; exit 86\"'"
dormant_agent agent-k StubIn
closes() { cat "$scratch/term-closes" 2>/dev/null | wc -l; }
brain_pid() {
  local p
  for p in $(home_pids); do tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | grep -qx brain && echo "$p"; done
  return 0
}
kv daemon start 2>"$scratch/start.log" || fail "third start failed: $(cat "$scratch/start.log")"
await_pong
await "the terminal shell never bound" test -s "$scratch/term"
read -r shell_pid shell_id <"$scratch/term" || true
[[ $shell_id == StubIn-1 ]] || fail "the terminal shell bound as $shell_id"
shell_started=$(started "$shell_pid")
await "the terminal shell does not read online" eval '[[ $(shell_status) == online ]]'
set_record "$perch" 'r["auto_suspend_after_ms"] = 1'
await "agent-k never suspended" eval '[[ $(rest_state) == suspended ]]'
await "the terminal shell never read its close notice" eval '[[ $(closes) == 1 ]]'
brain=$(brain_pid)
[[ -n $brain ]] || fail "no brain runs"
kill -KILL "$brain"
# The next brain takes up the pending close: the shell reads a second notice.
await "the next brain did not take up the pending close" eval '[[ $(closes) == 2 ]]'
live_agent "$home" agent-y h
# Bounded well below the close's grace of 60 s.
until_s=$((SECONDS + 20))
while [[ -z $(procs_with_arg agent-y-psyche) ]] && ((SECONDS < until_s)); do sleep 0.05; done
[[ -n $(procs_with_arg agent-y-psyche) ]] || fail "agent-y was not hosted within 20 s while agent-k's close waited"
alive "$shell_pid" "$shell_started" || fail "the terminal shell ended before agent-y was hosted: the close did not wait"
kv daemon stop 2>"$scratch/stop.log" || fail "stop failed: $(cat "$scratch/stop.log")"
! alive "$shell_pid" "$shell_started" || fail "the terminal shell outlived the stop"

echo "1 passed, 0 failed"
