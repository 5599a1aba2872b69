#!/usr/bin/env bash
# The brain hosts each online live agent with one psyche: `kiv daemon run` in
# a fresh home folder with one registered adapter and one live agent perch
# starts the psyche; when the `kiv daemon brain` child is killed, the next
# brain ends the psyche its predecessor left (its identity matched) and hosts
# one new one; a stop leaves no process of the home folder behind.
set -euo pipefail
kiv=$1
. "$(dirname "$0")/home_lib.sh"

# The pid in brain.ready once it differs from $1.
brain_pid_after() {
  local pid
  for _ in $(seq 3000); do
    if [[ -f $home/brain.ready ]]; then
      pid=$(grep -o '"pid":[0-9]*' "$home/brain.ready" | cut -d: -f2 || true)
      if [[ -n $pid && $pid != "$1" ]]; then echo "$pid"; return 0; fi
    fi
    sleep 0.02
  done
  fail "no new brain came up"
}

# Waits for a line of the daemon's log matching $1 (the brain logs from a
# thread of its own, a moment after the fact).
await_log() { await "no log line $1" grep -q "$1" "$scratch/log"; }

psyche_perch=$home/zezava/agent-a/nested/agent-a-psyche

# The psyche pid its perch records once it runs and differs from $1.
psyche_pid_after() {
  local pid
  for _ in $(seq 3000); do
    pid=$(grep -o '"pid":[0-9]*' "$psyche_perch/info.json" 2>/dev/null | cut -d: -f2 || true)
    if [[ -n $pid && $pid != "$1" ]] && alive "$pid" && [[ -f $psyche_perch/psyche.ident ]]; then
      echo "$pid"
      return 0
    fi
    sleep 0.02
  done
  fail "no psyche came up (after $1)"
}

# The live processes of this home whose arguments hold "agent-a-psyche".
psyches() {
  local p
  for p in $(home_pids); do
    tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | grep -qx "agent-a-psyche" && echo "$p"
  done
  return 0
}

# ---- one adapter whose psyche is an interpreter, one live agent ------------------------------
register_adapter "$home" h harness "$(cat <<'EOF'
[session.psyche_init]
command = '/usr/bin/python3 -c "import time; time.sleep(600)" {id}'
EOF
)"
live_agent "$home" agent-a h

KIV_HOME=$home "$kiv" daemon run 2>"$scratch/log" &
daemon_pid=$!
await_pong
brain=$(brain_pid_after 0)
first=$(psyche_pid_after 0)
first_start=$(started "$first") || true
await_log "^LIVEHOST_PSYCHE:agent-a pid=$first\$"
grep -q '"image":"python3"' "$psyche_perch/psyche.ident" || fail "ident: $(cat "$psyche_perch/psyche.ident")"
grep -q '"status":"online"' "$psyche_perch/info.json" || fail "psyche perch not online"
[[ $(psyches) == "$first" ]] || fail "psyches after the start: $(psyches | tr '\n' ' ')"

# ---- a brain that dies leaves its psyche; the next one ends it and hosts anew ----------------
kill -KILL "$brain"
brain=$(brain_pid_after "$brain")
second=$(psyche_pid_after "$first")
second_start=$(started "$second") || true
for _ in $(seq 1000); do alive "$first" "$first_start" || break; sleep 0.02; done
alive "$first" "$first_start" && fail "the old psyche $first still runs"
await_log "^LIVEHOST_PSYCHE_REAPED:agent-a pid=$first\$"
# One more round of the loop (every 5 s) hosts nothing more.
sleep 6
[[ $(psyches) == "$second" ]] || fail "psyches after the restart: $(psyches | tr '\n' ' ')"

# ---- a stop ends the brain and its psyche -------------------------------------------------------
[[ $(seed stop) == stopping ]] || fail "stop was not acknowledged"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
[[ $status == 0 ]] || fail "daemon exited with $status after stop"
for _ in $(seq 500); do alive "$second" "$second_start" || break; sleep 0.02; done
alive "$second" "$second_start" && fail "the psyche $second outlived the daemon"
left=$(home_pids)
[[ -z $left ]] || fail "processes left: $left"

echo "1 passed, 0 failed"
