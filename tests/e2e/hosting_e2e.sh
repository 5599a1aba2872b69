#!/usr/bin/env bash
# The brain's hosting against the real daemon:
# - a brain killed by the psyche's first act, once the psyche's record names
#   it: the next brain ends that psyche (its identity was on disk first) and
#   one psyche runs, with no stray child;
# - a psyche that signs off (a block in its signoff file) and kills the brain
#   before any tick: the next brain folds the block into the agent's branch
#   before it sweeps the file;
# - an echo that fails on every run: it runs again, and the failure is one
#   log line however many ticks fail;
# - a psyche whose status write alone fails: it ends with its child, and
#   once the write can be made the next pass hosts one psyche.
set -euo pipefail
kiv=$1
. "$(dirname "$0")/home_lib.sh"

# Waits for a line of the daemon's log matching $1.
await_log() { await "no log line $1" grep -q "$1" "$scratch/log"; }

# The live processes of this home whose arguments hold $1.
procs_with_arg() {
  local p
  for p in $(home_pids); do
    tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | grep -qx -- "$1" && echo "$p"
  done
  return 0
}

start_daemon() {
  KIV_HOME=$home "$kiv" daemon run 2>>"$scratch/log" &
  daemon_pid=$!
  await_pong
}

stop_daemon() {
  [[ $(seed stop) == stopping ]] || fail "stop was not acknowledged"
  local status=0
  wait "$daemon_pid" || status=$?
  [[ $status == 0 ]] || fail "daemon exited with $status after stop"
}

# ---- a brain killed once the psyche's record names it ---------------------------------------
# The psyche's first act (first start only): wait until its record names its
# pid, then kill its parent, the brain.
cat >"$scratch/psyche-a.sh" <<'EOF'
if mkdir "$KIV_HOME/../first-a" 2>/dev/null; then
  for _ in $(seq 2000); do grep -q "\"pid\":$$[,}]" "$2/info.json" 2>/dev/null && break; sleep 0.005; done
  kill -KILL "$PPID"
fi
sleep 600 &
wait
EOF
register_adapter "$home" a harness "[session.psyche_init]
command = '/bin/sh $scratch/psyche-a.sh {id} {psyche_dir}'"
# No tick within the test: the signoff below is folded by the next brain.
echo '{"pulse_period_ms":60000}' >"$home/daemon.json"
live_agent "$home" agent-a a
start_daemon
await_log "^LIVEHOST_PSYCHE_REAPED:agent-a pid="
await "one psyche of agent-a after the next pass" eval '[[ $(procs_with_arg agent-a-psyche | wc -l) == 1 ]]'
# A further round (every 5 s) hosts nothing more, and nothing stray runs.
sleep 6
[[ $(procs_with_arg agent-a-psyche | wc -l) == 1 ]] || fail "psyches of agent-a: $(procs_with_arg agent-a-psyche | tr '\n' ' ')"
sleeps=0
for p in $(home_pids); do [[ $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) == "sleep 600 " ]] && sleeps=$((sleeps + 1)); done
[[ $sleeps == 1 ]] || fail "children of psyches: $sleeps, not 1"

# ---- a signoff left by a psyche whose brain died before a tick ------------------------------
mkdir -p "$home/signoff"
cat >"$scratch/psyche-s.sh" <<'EOF'
if mkdir "$KIV_HOME/../first-s" 2>/dev/null; then
  printf '<live-context>signed off before the crash</live-context>' >"$KIV_HOME/signoff/agent-s-signoff.md"
  kill -KILL "$PPID"
fi
sleep 600 &
wait
EOF
register_adapter "$home" s harness "[session]
signoff_dir = \"$home/signoff\"
[session.psyche_init]
command = '/bin/sh $scratch/psyche-s.sh {id} {psyche_dir}'"
live_agent "$home" agent-s s
head_has_block() {
  git --git-dir="$home/tracked/.seed.git" show a-agent-s:live-context.md 2>/dev/null | grep -q "signed off before the crash"
}
await "the signoff's block in the agent branch's HEAD" head_has_block
[[ ! -e $home/signoff/agent-s-signoff.md ]] || fail "the signoff file is still there"
stop_daemon

# ---- an echo that fails on every run -----------------------------------------------------------
rm -rf "$home/zezava/agent-a" "$home/zezava/agent-s"
cat >"$scratch/echo-e.sh" <<'EOF'
echo run >>"$KIV_HOME/../echo-runs"
exit 3
EOF
register_adapter "$home" e harness "[session]
commune_dir = \"$home/commune\"
[session.psyche_init]
command = '/usr/bin/python3 -c \"import time; time.sleep(600)\" {id}'
[session.echo_commune]
command = '/bin/sh $scratch/echo-e.sh'"
echo '{"pulse_period_ms":100}' >"$home/daemon.json"
live_agent "$home" agent-e e
touch "$home/zezava/agent-e/.more-done"
start_daemon
echo_runs() { cat "$scratch/echo-runs" 2>/dev/null | wc -l; }
await "the failing echo ran three times" eval '[[ $(echo_runs) -ge 3 ]]'
# Many ticks later: still one line, and the echo's request still stands.
sleep 2
lines=$(grep -c "^PULSE_TICK_FAIL:agent-e: " "$scratch/log" || true)
[[ $lines == 1 ]] || fail "PULSE_TICK_FAIL lines: $lines"
[[ -e $home/zezava/agent-e/.more-done ]] || fail "the echo gate was dropped"
stop_daemon

# ---- only the psyche's status write fails ----------------------------------------------------------
# The psyche's folder is a file system of two pages: the psyche's identity and
# its first record fit, the temporary file of the status update does not. The
# psyche started for that pass ends with its child; once there is room, the
# next pass hosts one psyche and nothing stray runs.
rm -rf "$home/zezava/agent-e"
psyche_dir=$home/zezava/agent-f/nested/agent-f-psyche
mkdir -p "$psyche_dir"
on_cleanup() { umount -l "$psyche_dir" 2>/dev/null || true; }
if [[ $(id -u) == 0 ]] && mount -t tmpfs -o size=8k,mode=700 kiv-status-fault "$psyche_dir" 2>/dev/null; then
  register_adapter "$home" f harness "[session.psyche_init]
command = '/bin/sh -c \"sleep 602 & wait\" {id}'"
  echo '{"pulse_period_ms":60000}' >"$home/daemon.json"
  live_agent "$home" agent-f f
  sleeps_602() {
    local p
    for p in $(home_pids); do [[ $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) == "sleep 602 " ]] && echo "$p"; done
    return 0
  }
  start_daemon
  await_log "^LIVEHOST_PSYCHE_FAIL:agent-f: mark psyche online: "
  # The failed start took its psyche and the psyche's child with it.
  await "a psyche of agent-f outlived its failed status write" eval '[[ -z $(procs_with_arg agent-f-psyche) && -z $(sleeps_602) ]]'
  mount -o remount,size=1m "$psyche_dir"
  await "one psyche of agent-f once its status can be written" eval '[[ $(procs_with_arg agent-f-psyche | wc -l) == 1 ]]'
  # A further round (every 5 s) hosts nothing more.
  sleep 6
  [[ $(procs_with_arg agent-f-psyche | wc -l) == 1 ]] || fail "psyches of agent-f: $(procs_with_arg agent-f-psyche | tr '\n' ' ')"
  [[ $(sleeps_602 | wc -l) == 1 ]] || fail "children of agent-f's psyches: $(sleeps_602 | tr '\n' ' ')"
  stop_daemon
  umount "$psyche_dir"
else
  echo "(a failing status write needs root to mount a small file system: skipped)"
fi

echo "1 passed, 0 failed"
