#!/usr/bin/env bash
# The session broker beside a terminal multiplexer (tmux in control mode):
# the same programs in the same terminals, read by the same number of
# clients, through `kiv daemon run` and through `tmux -C`. Prints one JSON
# line per figure (scenario, figure, kiv, tmux, ratio, nproc) on standard
# output; progress goes to standard error.
#
# Everything lives in one temporary folder: the daemon's home and socket
# folder, tmux's server socket, the programs' go pipes. On the way out, also
# when interrupted, the tmux server and the daemon are stopped and the folder
# is removed.
#
# KIV_MUX_MIB sets the throughput payload (64 MiB by default); KIV_MUX_ONLY
# a comma-separated list of scenarios to run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIV_BENCH_BUILD:-$root/build/bench}
driver=$build/bench/kiv-broker-mux
kiv=$build/kiv-daemon/kiv
for f in "$driver" "$kiv"; do
  [[ -x $f ]] || { echo "broker_mux_bench: $f not built (scripts/bench builds it)" >&2; exit 1; }
done
command -v tmux >/dev/null || { echo "broker_mux_bench: tmux is not installed (scripts/deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-mux.XXXXXX")
driver_pid=
cleanup() {
  if [[ -n $driver_pid ]] && kill -0 "$driver_pid" 2>/dev/null; then
    kill "$driver_pid" 2>/dev/null || true
    wait "$driver_pid" 2>/dev/null || true
  fi
  # A tmux server with control clients that were left behind does not
  # always exit on kill-server; its clients end with it.
  [[ -S $work/tmux.sock ]] && tmux -S "$work/tmux.sock" kill-server 2>/dev/null || true
  stop_pid "$work/tmux.pid" "$work/tmux.sock"
  stop_pid "$work/daemon.pid" "daemon run"
  rm -rf "$work"
}
# stop_pid FILE TEXT: ends the process FILE names, only while its command
# line still holds TEXT (so a reused pid is left alone): TERM, then KILL.
stop_pid() {
  [[ -f $1 ]] || return 0
  local pid i
  pid=$(cat "$1")
  for i in $(seq 50); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$2" || return 0
    ((i == 1)) && kill "$pid" 2>/dev/null
    ((i == 30)) && kill -9 "$pid" 2>/dev/null
    sleep 0.1
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -m 700 "$work/home" "$work/run"
args=(--kiv "$kiv" --work "$work")
[[ -n ${KIV_MUX_MIB:-} ]] && args+=(--mib "$KIV_MUX_MIB")
[[ -n ${KIV_MUX_ONLY:-} ]] && args+=(--only "$KIV_MUX_ONLY")
echo "broker_mux: nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
KIV_HOME=$work/home XDG_RUNTIME_DIR=$work/run \
  KIV_NTP_SERVER=off KIV_RELAYS=off KIV_LOCAL_DISCOVERY=off \
  "$driver" "${args[@]}" &
driver_pid=$!
wait "$driver_pid"
