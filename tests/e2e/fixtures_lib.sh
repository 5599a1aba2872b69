# Sourced by home_lib.sh and mesh_lib.sh: what the end-to-end scripts put in
# a home, and how they find the processes a home's daemon left running.

# home_pids_under <folder>: the processes that have not ended and whose
# KIV_HOME is the folder or lies below it, one pid a line. Each process a
# daemon starts (its brain, sessions, shells, psyches) inherits KIV_HOME.
home_pids_under() {
  python3 - "$1" <<'PY'
import os, sys
home = "KIV_HOME=" + sys.argv[1].rstrip("/")
exact, below = home.encode(), (home + "/").encode()
for pid in os.listdir("/proc"):
    if not pid.isdigit():
        continue
    try:
        env = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
        state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
    except OSError:
        continue
    if state not in ("Z", "X") and any(e == exact or e.startswith(below) for e in env):
        print(pid)
PY
}

# register_adapter <home> <name> <kind> <manifest body>: an active adapter in
# the home's registry; the body follows the manifest's [adapter] table.
register_adapter() {
  local dir=$1/adapters/$2
  mkdir -p "$dir"
  printf '[adapter]\nname = "%s"\nkind = "%s"\nversion = "1"\nmin_kiv_core_version = "0"\n\n%s\n' \
    "$2" "$3" "$4" >"$dir/manifest.toml"
  cat >"$dir/record.toml" <<TOML
name = "$2"
kind = "$3"
mode = "copy"
source_dir = "$dir"
registered_at_ms = 1
active = true
TOML
}

# agent_perch <home> <agent> [<more fields>]: an agent's perch; the fields,
# as `,"key":value...`, are added to its record. Sets `perch`.
agent_perch() {
  perch=$1/zezava/$2
  mkdir -p "$perch"
  printf '{"id":"%s","started":"2024-05-01T10:00:00Z","pid":1,"session_id":"s","state":"agent"%s}' \
    "$2" "${3:-}" >"$perch/info.json"
}

# live_agent <home> <agent> <adapter> [<more fields>]: an online live agent's
# perch (in <home>/zezava/<agent>), hosted by the harness adapter.
live_agent() {
  mkdir -p "$1/zezava/$2"
  printf '{"id":"%s","started":"epoch-ms:0","pid":1,"session_id":"s-%s","state":"live_agent","status":"online","adapter":"%s"%s}\n' \
    "$2" "$2" "$3" "${4:-}" >"$1/zezava/$2/info.json"
}

# shell_instance <perch> <adapter> <instance>: an offline shell instance of
# the adapter, owned by the perch's agent. Sets `instance`.
shell_instance() {
  instance=$1/shells/$3
  mkdir -p "$instance"
  printf '{"type":"Shell","owner":"%s","adapter_name":"%s","status":"offline"}' "$(basename "$1")" "$2" \
    >"$instance/info.json"
}

# watch_over <folder>: a script that runs past $E2E_LIMIT seconds (840
# unless set: under the test runner's ceiling of 900) fails with what was
# running then (the script's own children and the processes of the homes in
# the folder), rather than being ended without a word. Its children are
# ended first, so a step blocked in one returns and the script's clean-up
# runs.
watch_over() {
  local limit=${E2E_LIMIT:-840} folder=$1 script=$$
  (
    sleep "$limit" </dev/null >/dev/null 2>&1
    {
      echo "TIMED OUT after ${limit} s; the script's children and the processes of its homes:"
      ps -o pid=,ppid=,stat=,etimes=,args= --ppid "$script"
      for pid in $(home_pids_under "$folder"); do ps -o pid=,ppid=,stat=,etimes=,args= -p "$pid"; done
    } >&2
    kill -TERM "$script"
    pkill -TERM -P "$script"
  ) &
  watchdog=$!
}

# Ends the watchdog and its timer; the clean-up of each library calls it.
end_watch() {
  [[ -n ${watchdog:-} ]] || return 0
  local timer
  timer=$(pgrep -P "$watchdog" || true)
  kill -KILL "$watchdog" 2>/dev/null || true
  [[ -z $timer ]] || kill -KILL $timer 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
}
