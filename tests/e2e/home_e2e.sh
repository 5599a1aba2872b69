#!/usr/bin/env bash
# One daemon per home folder: the home lock refuses a second daemon whatever
# socket folder it would use, `stop` returns once the home is free (so
# `stop` then `run` always serves), a stop works without the socket file and
# with a FIFO for a settings file, the detached daemon keeps a private log
# that rotates, a failed start quotes it, and nothing the daemon started
# (sessions, one ignoring SIGHUP and SIGTERM, one that cleared its
# environment) runs on after the daemon is killed or stopped. A rollback
# starts only a regular file beside the executable (not a link to an outside
# script, nor one to the executable itself), and a de-elevated start into a
# home its user cannot create says why.
set -euo pipefail
kiv=$1
. "$(dirname "$0")/home_lib.sh"
# The launcher's own start, the one this machine has.
export KIV_FORCE_LAUNCH_RUNG=breakaway

# The sessions every round starts: a plain one, one that ignores the hang-up
# and termination signals, and one whose program cleared its environment
# (`env -i` drops KIV_HOME, so only the pid file finds it).
start_members() {
  rm -f "$scratch"/m-*
  spawn_session "echo \$\$ > $scratch/m-plain.tmp && mv $scratch/m-plain.tmp $scratch/m-plain; exec sleep 1001"
  spawn_session "trap '' HUP TERM INT; echo \$\$ > $scratch/m-deaf.tmp && mv $scratch/m-deaf.tmp $scratch/m-deaf; while :; do sleep 1; done"
  spawn_session "sh -c 'echo \$\$ > $scratch/m-bare.tmp && mv $scratch/m-bare.tmp $scratch/m-bare; exec env -i sleep 1002' & wait"
  members=()
  note_members m-plain m-deaf m-bare
}

# ---- start, SIGKILL: nothing runs on ----------------------------------------------------------
kv daemon start 2>"$scratch/start.log" || fail "start failed: $(cat "$scratch/start.log")"
await_pong
[[ $(stat -c %a "$home/daemon.lock") == 600 ]] || fail "the home lock is not private"
[[ $(stat -c %a "$home/daemon.log") == 600 ]] || fail "the daemon log is not private"
grep -q "DAEMON: serving" "$home/daemon.log" || fail "no serving line in the log: $(cat "$home/daemon.log")"
start_members
daemon=$(lock_holder_pid)
kill -KILL "$daemon"
await "a member outlived the daemon's SIGKILL" none_alive

# ---- start again, stop: nothing runs on, the home is free at once -----------------------------
# `stop` finds no daemon but waits until the guardians have let the home go.
kv daemon stop 2>"$scratch/stop.log" || fail "stop after SIGKILL: $(cat "$scratch/stop.log")"
[[ -z $(home_pids) ]] || fail "processes of the home left after SIGKILL: $(home_pids)"
kv daemon start 2>"$scratch/start.log" || fail "second start failed: $(cat "$scratch/start.log")"
await_pong
start_members
kv daemon stop 2>"$scratch/stop.log" || fail "stop failed: $(cat "$scratch/stop.log")"
none_alive || fail "a member outlived the stop"
[[ -z $(home_pids) ]] || fail "processes of the home left after stop: $(home_pids)"

# ---- two socket folders, one home: one daemon, stop from either -------------------------------
other=$scratch/run2
mkdir -m 700 "$other"
kv daemon run 2>"$scratch/first.log" &
first=$!
await_pong
dpid=$(lock_holder_pid)  # $first is the shell that runs it
if XDG_RUNTIME_DIR=$other kv daemon run 2>"$scratch/second.log"; then fail "a second daemon ran under another XDG_RUNTIME_DIR"; fi
grep -q "^DAEMON_ALREADY_RUNNING: .*pid $dpid" "$scratch/second.log" || fail "refusal: $(cat "$scratch/second.log")"
if XDG_RUNTIME_DIR=$other kv daemon start 2>"$scratch/second.log"; then fail "start from the other shell claimed success"; fi
grep -q "pid $dpid, sockets in $sockets" "$scratch/second.log" || fail "start did not say where: $(cat "$scratch/second.log")"
XDG_RUNTIME_DIR=$other kv daemon stop 2>"$scratch/stop.log" || fail "stop from the other shell: $(cat "$scratch/stop.log")"
# The home is free once the daemon let go; its process ends a moment later.
await "the daemon outlived a stop from the other shell" eval '! alive '"$dpid"
wait "$first" || true

# ---- the socket file removed: start refuses, SIGTERM and stop still end it --------------------
kv daemon run 2>"$scratch/first.log" &
first=$!
await_pong
dpid=$(lock_holder_pid)  # $first is the shell that runs it
rm -f "$sockets"/kiv-daemon-seed-*.sock
if kv daemon start 2>"$scratch/second.log"; then fail "start claimed a daemon it cannot reach"; fi
grep -q "pid $dpid, sockets in $sockets; nothing was started" "$scratch/second.log" \
  || grep -q "pid $dpid, sockets in $sockets" "$scratch/second.log" || fail "start did not say where: $(cat "$scratch/second.log")"
alive "$dpid" || fail "start after the socket file was removed ended the daemon"
kill -TERM "$dpid"
await "SIGTERM did not end a daemon without its socket file" eval '! alive '"$dpid"
wait "$first" || fail "the daemon exited with $? on SIGTERM"
kv daemon run 2>"$scratch/first.log" &
first=$!
await_pong
dpid=$(lock_holder_pid)  # $first is the shell that runs it
rm -f "$sockets"/kiv-daemon-seed-*.sock
kv daemon stop 2>"$scratch/stop.log" || fail "stop without the socket file: $(cat "$scratch/stop.log")"
await "stop left a daemon without its socket file running" eval '! alive '"$dpid"
wait "$first" || true

# ---- a FIFO for daemon.json: served on defaults, SIGTERM ends it ------------------------------
mkfifo "$home/daemon.json"
kv daemon start 2>"$scratch/start.log" || fail "start with a FIFO settings file: $(cat "$scratch/start.log")"
await_pong
grep -q "^DAEMON_CONFIG_INVALID: " "$home/daemon.log" || fail "no DAEMON_CONFIG_INVALID line: $(cat "$home/daemon.log")"
dpid=$(lock_holder_pid)
kill -TERM "$dpid"
await "SIGTERM did not end the daemon" eval '! alive '"$dpid"
kv daemon stop 2>"$scratch/stop.log" || fail "the home was not released: $(cat "$scratch/stop.log")"
rm -f "$home/daemon.json"

# ---- garbage settings, a log past its bound ---------------------------------------------------
echo '{"peer_pump": "yes", garbage' >"$home/daemon.json"
head -c $((8 * 1024 * 1024)) /dev/zero | tr '\0' 'x' >"$home/daemon.log"
kv daemon start 2>"$scratch/start.log" || fail "start with garbage settings: $(cat "$scratch/start.log")"
await_pong
[[ $(stat -c %s "$home/daemon.log.1") == $((8 * 1024 * 1024)) ]] || fail "the full log was not rotated"
grep -q "^DAEMON_CONFIG_INVALID: " "$home/daemon.log" || fail "no DAEMON_CONFIG_INVALID in the new log"
[[ $(stat -c %a "$home/daemon.log") == 600 ]] || fail "the new log is not private"
kv daemon stop 2>"$scratch/stop.log" || fail "stop: $(cat "$scratch/stop.log")"
rm -f "$home/daemon.json"

# ---- the rollback binary: only a regular file beside the executable starts ---------------------
# The daemon runs from a copy in a folder of this test's own; the applied
# state names `<exe>.old-7` beside it as the binary a rollback runs: a link
# to an outside script, a link to the executable, then a regular copy.
bin=$scratch/bin
mkdir "$bin"
cp "$kiv" "$bin/kiv"
printf '#!/bin/sh\ntouch %s/outside-ran\nexec sleep 600\n' "$scratch" >"$scratch/outside.sh"
chmod +x "$scratch/outside.sh"
mkdir -p "$home/update"
printf '{"phase":"rolled-back","quarantine_version":7,"running_version":6,"rollback_binary":"%s"}' \
  "$bin/kiv.old-7" >"$home/update/applied-state.json"
brain_pids() {
  local p
  for p in $(home_pids); do tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | grep -qx brain && echo "$p"; done
  return 0
}
for form in outside-link exe-link copy; do
  rm -f "$bin/kiv.old-7" "$home"/daemon.log*
  case $form in
    outside-link) ln -s "$scratch/outside.sh" "$bin/kiv.old-7" ;;
    exe-link) ln -s "$bin/kiv" "$bin/kiv.old-7" ;;
    copy) cp "$bin/kiv" "$bin/kiv.old-7" ;;
  esac
  KIV_HOME=$home "$bin/kiv" daemon start 2>"$scratch/start.log" || fail "start ($form): $(cat "$scratch/start.log")"
  await_pong
  if [[ $form == copy ]]; then
    await "the copy never ran as the brain" eval '[[ -n $(brain_pids) ]]'
    ran=$(readlink "/proc/$(brain_pids | head -n1)/exe")
    [[ $ran == "$bin/kiv.old-7" ]] || fail "the brain runs $ran, not the copy"
  else
    await "no refusal of the $form" grep -q "^BRAIN_SPAWN_FAIL: refusing to run $bin/kiv.old-7" "$home/daemon.log"
    [[ -z $(brain_pids) ]] || fail "a brain runs from the $form"
  fi
  kv daemon stop 2>"$scratch/stop.log" || fail "stop ($form): $(cat "$scratch/stop.log")"
  [[ ! -e $scratch/outside-ran ]] || fail "the outside script ran as the brain"
done
rm -rf "$home/update" "$bin"

# ---- a de-elevated start into a home its user cannot create ------------------------------------
# As root, a start for a home that does not exist yet runs the daemon as the
# user sudo names; that user cannot create a folder in this test's private
# scratch folder, and the start says so.
if [[ $(id -u) == 0 ]] && getent passwd 65534 >/dev/null; then
  if out=$(KIV_HOME=$scratch/nohome SUDO_UID=65534 "$kiv" daemon start 2>&1); then
    fail "a start into an uncreatable home claimed success: $out"
  fi
  grep -q "Permission denied" <<<"$out" || fail "the start did not give the permission error: $out"
  [[ ! -e $scratch/nohome ]] || fail "the home was made"
else
  echo "(the de-elevated start needs root and a user 65534: skipped)"
fi

echo "1 passed, 0 failed"
