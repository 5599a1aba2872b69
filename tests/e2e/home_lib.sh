# Sourced by the end-to-end scripts that run a daemon for a home folder of
# their own. Sets up a scratch folder holding the home (`$home`) and a private
# runtime folder (`XDG_RUNTIME_DIR`, the daemon's sockets in `$sockets`), and
# on exit ends every process of that home (the daemon, its brain and whatever
# they started: each carries `KIV_HOME=$home` in its environment) and removes
# the folder. The daemon's error stream is expected in `$scratch/log` (or
# `$scratch/*.log`), which `fail` shows.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scratch=$(mktemp -d)
home=$scratch/home
mkdir "$home"
export XDG_RUNTIME_DIR=$scratch/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
sockets=$XDG_RUNTIME_DIR/kiv-core

. "$here/fixtures_lib.sh"
# Every daemon of these scripts keeps its mesh endpoint on loopback and asks
# nothing of the network.
export KIV_MESH_BIND=loopback KIV_NTP_SERVER=off KIV_RELAYS=off KIV_LOCAL_DISCOVERY=off

# The processes of this home that have not ended, one pid a line.
home_pids() { home_pids_under "$home"; }

# A kiv command for this home. The home goes to each command alone: exported,
# it would make every helper of the script count as a process of the home.
kv() { KIV_HOME=$home "$kiv" "$@"; }

# A script that leaves more behind defines `on_cleanup`.
cleanup() {
  end_watch
  if declare -F on_cleanup >/dev/null; then on_cleanup; fi
  for pid in $(home_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 124' TERM
watch_over "$scratch"

fail() {
  echo "FAIL: $*" >&2
  cat "$scratch"/log "$scratch"/*.log >&2 2>/dev/null || true
  exit 1
}

# True while the process runs (a zombie has ended).
# The fields of /proc/<pid>/stat after the command name (which may hold
# blanks and parentheses): [0] is the state, [19] the start time.
stat_fields() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  echo "${stat##*) }"
}

# The start time of a running process: with its pid, what tells it apart from
# a later process that takes the same pid once it is gone.
started() {
  local -a f
  read -ra f <<<"$(stat_fields "$1")" || return 1
  echo "${f[19]}"
}

# alive <pid> [<start time>]: the process runs (a zombie does not count); given
# its start time, only while the pid still names that same process.
alive() {
  local -a f
  read -ra f <<<"$(stat_fields "$1")" || return 1
  [[ ${#f[@]} -gt 19 && ${f[0]} != Z ]] || return 1
  [[ -z ${2:-} || ${f[19]} == "$2" ]]
}

# One request on the seed channel; prints the reply's kind.
seed() { python3 "$here/seed_client.py" "$sockets" "$1"; }

# spawn_session <script> [<translation program>]: a broker session running
# `sh -c <script>`, asked for as the brain; returns once it is spawned.
spawn_session() { python3 "$here/spawn_sessions.py" "$XDG_RUNTIME_DIR" "$home" 1 "$1" "${2:-}"; }

# eventually <command...>: waits (60 s at most) until the command succeeds;
# false when it never did.
eventually() {
  for _ in $(seq 3000); do
    "$@" && return 0
    sleep 0.02
  done
  return 1
}

# await <what> <command...>: as `eventually`, failing with <what>.
await() {
  local what=$1
  shift
  eventually "$@" || fail "$what"
}

await_pong() { await "the daemon never answered ping" eval '[[ $(seed ping 2>/dev/null || true) == pong ]]'; }

# The pid the home lock names as its holder.
lock_holder_pid() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$home/daemon.lock"; }

# Processes a script expects to end with the daemon, each as
# "<name>:<pid>:<start time>".
members=()
# note_members <file>...: records the process whose pid each file of the
# scratch folder holds (waiting until the file is written), named by the file.
note_members() {
  local f pid
  for f in "$@"; do
    await "no pid in $f" test -s "$scratch/$f"
    pid=$(cat "$scratch/$f")
    members+=("$f:$pid:$(started "$pid")")
  done
}
# The members still running, by their files' names.
running_members() {
  local m rest
  for m in "${members[@]}"; do
    rest=${m#*:}
    alive "${rest%%:*}" "${rest##*:}" && echo "${m%%:*}"
  done
  return 0
}
none_alive() { [[ -z $(running_members) ]]; }
fail_running() { fail "$1: $(running_members | tr '\n' ' ')"; }
