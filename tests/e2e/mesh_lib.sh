# Sourced by the end-to-end scripts that run several `kiv daemon run` on
# loopback, each with a home of its own (`$work/<name>`) under one scratch
# folder and one private runtime folder. The script sets `name` (how its
# failures begin) before sourcing. On exit every process of those homes
# ends (each carries its `KIV_HOME` in its environment: the daemons, their
# brains and whatever they started) and the folder is removed.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
declare -A daemon

. "$here/fixtures_lib.sh"

# The processes of these homes that have not ended, one pid a line.
mesh_pids() { home_pids_under "$work"; }

# A script that leaves more behind defines `on_cleanup`.
cleanup() {
  end_watch
  if declare -F on_cleanup >/dev/null; then on_cleanup; fi
  for pid in $(mesh_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 124' TERM
watch_over "$work"
export XDG_RUNTIME_DIR=$work/run KIV_MESH_BIND=loopback KIV_NTP_SERVER=off KIV_RELAYS=off KIV_LOCAL_DISCOVERY=off
mkdir -m 700 "$XDG_RUNTIME_DIR"

fail() { echo "$name: $*" >&2; exit 1; }

# make_home NAME SEED [EPOCH [PREVIOUS SEED]]: a home holding the subnet
# "home" with the seed of 40 hex digits SEED, at EPOCH (1 unless given), and
# the seed it replaced when given.
make_home() {
  mkdir -p -m 700 "$work/$1/identity"
  local prev=${4:+\"prev_seed_hex\":\"$4\",}
  printf '{"subnets":[{"name":"home","seed_hex":"%s","epoch":%s,%s"created":"0","hide_new_endpoints":false}]}' \
    "$2" "${3:-1}" "$prev" >"$work/$1/identity/subnet.json"
}

# start_daemon NAME: `kiv daemon run` for home NAME in the background (its
# error stream in $work/stderr-NAME); waits (bounded) for its broker socket.
start_daemon() {
  KIV_HOME=$work/$1 "$kiv" daemon run 2>"$work/stderr-$1" &
  daemon[$1]=$!
  local socket
  socket=$(python3 "$here/broker_client.py" "$XDG_RUNTIME_DIR" "$work/$1" names)
  for _ in $(seq 600); do
    [[ -S $socket ]] && return 0
    kill -0 "${daemon[$1]}" 2>/dev/null || fail "daemon $1 ended early: $(cat "$work/stderr-$1")"
    sleep 0.1
  done
  fail "daemon $1: no socket at $socket"
}

# stop_daemons NAME...: SIGTERM to each, and each must end with status 0.
stop_daemons() {
  local h status
  for h in "$@"; do
    kill -TERM "${daemon[$h]}"
    status=0
    wait "${daemon[$h]}" || status=$?
    [[ $status == 0 ]] || fail "daemon $h ended with status $status: $(cat "$work/stderr-$h")"
  done
}
