#!/usr/bin/env bash
# `kiv daemon run` watches an offline shell whose adapter has a wake command:
# the brain's sweeper starts the command (with a fresh token of its own in
# KIV_LINK_TOKEN), and when it exits with 86 the shell is relaunched with a
# new parked token, its owner left dormant, and the "SHELL_WAKE" line logged.
# The relaunched instance is still offline (it has not bound), so the next
# sweep starts a fresh watcher, which this wake command keeps waiting; a
# daemon stop ends it.
set -euo pipefail
kiv=$1
. "$(dirname "$0")/home_lib.sh"
on_cleanup() {
  if [[ -f $scratch/shell.pid ]]; then kill -KILL "$(cat "$scratch/shell.pid")" 2>/dev/null || true; fi
}

# ---- the home: a dormant owner, an offline instance, a shell adapter with a wake command ------
printf '{"pulse_period_ms": 200}' >"$home/daemon.json"
agent_perch "$home" a1 ',"rest_state":"dormant","dormant_since_ms":1'
shell_instance "$perch" Waker Waker-1
# The first wake command asks for a wake; every later one waits (it is
# ended by the stop). The shell records its token and pid, then waits.
register_adapter "$home" Waker shell "$(cat <<EOF
[shell]
spawn = '/bin/sh -c "echo \$\$ > $scratch/shell.pid; printf %s \$KIV_LINK_TOKEN > $scratch/shell.token; exec sleep 600"'
wake_command = '/bin/sh -c "printf %s \$KIV_LINK_TOKEN > $scratch/wake.token.\$\$; if [ -e $scratch/woken ]; then echo \$\$ > $scratch/waiting.pid; exec sleep 600; fi; touch $scratch/woken; exit 86"'
EOF
)"

# ---- the daemon wakes the shell -----------------------------------------------------------------
KIV_HOME=$home "$kiv" daemon run 2>"$scratch/log" &
daemon_pid=$!
await_pong
await "the shell was never relaunched" test -s "$scratch/shell.token"
await "no SHELL_WAKE line" grep -q "^SHELL_WAKE:a1/Waker-1: " "$scratch/log"

shell_pid=$(cat "$scratch/shell.pid")
line=$(grep "^SHELL_WAKE:a1/Waker-1: " "$scratch/log")
[[ $line == "SHELL_WAKE:a1/Waker-1: owner dormant (left in place); relaunched pid=$shell_pid (online at bind)" ]] ||
  fail "unexpected wake line: $line"
alive "$shell_pid" || fail "the relaunched shell $shell_pid does not run"
[[ $(cat "$instance/shell.pid") == "$shell_pid" ]] || fail "shell.pid does not name the relaunched shell"
[[ $(cat "$instance/link.token") == $(cat "$scratch/shell.token") ]] || fail "the shell did not get the parked token"
grep -q '"rest_state":"dormant"' "$perch/info.json" || fail "the owner did not stay dormant"
[[ ! -e $instance/waker.gaveup ]] || fail "a wake latched the watcher"

# The still-offline instance gets a fresh watcher, with a token of its own.
await "no second watcher" test -s "$scratch/waiting.pid"
waiting=$(cat "$scratch/waiting.pid")
waiting_start=$(started "$waiting") || true
await "waker.pid does not name the waiting wake command" eval '[[ $(cat "$instance/waker.pid" 2>/dev/null) == "$waiting" ]]'
tokens=$(for t in "$scratch"/wake.token.*; do cat "$t"; echo; done | sort -u | wc -l)
[[ $tokens == 2 ]] || fail "the two wake commands did not get two tokens"
for t in "$scratch"/wake.token.*; do
  [[ $(cat "$t") != $(cat "$instance/link.token") ]] || fail "a wake token is the parked link token"
  [[ $(cat "$t") =~ ^[0-9a-f]{32}$ ]] || fail "a wake token is not 32 hex digits"
done
[[ $(grep -c "^SHELL_WAKE" "$scratch/log") == 1 ]] || fail "more than one wake"

# ---- a stop ends the waiting wake command -------------------------------------------------------
[[ $(seed stop) == stopping ]] || fail "stop was not acknowledged"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
[[ $status == 0 ]] || fail "daemon exited with $status after stop"
await "the wake command outlived the daemon" eval '! alive "$waiting" "$waiting_start"'
echo "wake e2e: ok"
