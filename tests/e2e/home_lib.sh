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

# The processes of this home that have not ended, one pid a line.
home_pids() {
  python3 - "$home" <<'PY'
import os, sys
entry = ("KIV_HOME=" + sys.argv[1]).encode()
for pid in os.listdir("/proc"):
    if not pid.isdigit():
        continue
    try:
        env = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
        state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
    except OSError:
        continue
    if state not in ("Z", "X") and entry in env:
        print(pid)
PY
}

# A script that leaves more behind defines `on_cleanup`.
cleanup() {
  if declare -F on_cleanup >/dev/null; then on_cleanup; fi
  for pid in $(home_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  cat "$scratch"/log "$scratch"/*.log >&2 2>/dev/null || true
  exit 1
}

# True while the process runs (a zombie has ended).
alive() { [[ -e /proc/$1 ]] && [[ $(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) != Z ]]; }

# One request on the seed channel; prints the reply's kind.
seed() { python3 "$here/seed_client.py" "$sockets" "$1"; }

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
