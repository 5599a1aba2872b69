#!/usr/bin/env bash
# `kiv update apply` against the real daemon, run from a copy of kiv in a
# folder of its own (the seat), with releases signed by signify-openbsd under
# a key that release-keys.json trusts and stamped for this platform:
# - v7, the same kiv bytes, applies while a session runs: the seat holds the
#   artifact and is executable, <seat>.old-7 the old bytes, the session's
#   program runs on untouched, the brain restarts with reason update from the
#   seat and is promoted (applied 7, applied.json 7);
# - v8, a build that exits at once: three exits before ready, rolled back to
#   v7 run from <seat>.old-8, one rollback notification; v8 again is
#   quarantined; a broker-breaking v10 is refused and noted for peers;
# - v9, a good build again: <seat>.old-9 is the good build, not the
#   quarantined one, and v9 is promoted.
set -euo pipefail
kiv=$1
. "$(dirname "$0")/home_lib.sh"
export KIV_HOME=$home KIV_MESH_BIND=loopback

if ! command -v signify-openbsd >/dev/null; then
  echo "signify-openbsd is not installed (scripts/deps.sh installs it)" >&2
  exit 1
fi

platform=$(uname -m)-unknown-linux-gnu
seat=$scratch/bin/kiv
mkdir -p "$scratch/bin" "$home/identity" "$home/update"
cp "$kiv" "$seat"
# A subnet, so the rollback notification has somewhere to go.
printf '{"subnets":[{"name":"home","seed_hex":"%s","epoch":1,"created":"0","hide_new_endpoints":false}]}' \
  1111111111111111111111111111111111111111 >"$home/identity/subnet.json"

# The release key, trusted by the home's trust file.
signify-openbsd -G -n -p "$scratch/rel.pub" -s "$scratch/rel.sec"
key_hex=$(python3 -c 'import base64, sys; print(base64.b64decode(open(sys.argv[1]).read().splitlines()[1])[10:].hex())' \
  "$scratch/rel.pub")
printf '{"keys":{"e2e-2026":"%s"}}' "$key_hex" >"$home/release-keys.json"

# stage <version> <artifact file> [<broker resource abi>]: a single release of
# the artifact, signed and stamped for this platform, as the fetcher stages it.
stage() {
  python3 - "$1" "$2" "${3:-1}" "$scratch/meta.json" <<'PY'
import hashlib, json, sys
version, artifact, abi, out = sys.argv[1:5]
meta = {"version": int(version), "channel": "stable", "expires_at_ms": 4102444800000, "key_id": "e2e-2026",
        "artifact_sha256": hashlib.sha256(open(artifact, "rb").read()).hexdigest(), "brain_ipc_version": 1,
        "broker_resource_abi": int(abi), "product_version": "0.%s.0" % version}
open(out, "w").write(json.dumps(meta, separators=(",", ":")))
PY
  signify-openbsd -S -s "$scratch/rel.sec" -m "$scratch/meta.json" -x "$scratch/meta.sig"
  rm -f "$home/update/platform.json"
  cp "$2" "$home/update/artifact.bin"
  python3 - "$scratch/meta.json" "$scratch/meta.sig" "$home/update" "$platform" <<'PY'
import base64, json, sys
meta, sig, folder, platform = sys.argv[1:5]
signature = base64.b64decode(open(sig).read().splitlines()[1])[10:].hex()
open(folder + "/release.json", "w").write(json.dumps({"metadata_json": open(meta).read(), "signature_hex": signature}))
open(folder + "/platform.json", "w").write(json.dumps({"platform": platform}))
PY
}

# apply: runs `kiv update apply` (not the seat: the daemon named the seat);
# sets $applied to its output and $status to its exit status.
apply() {
  status=0
  applied=$("$kiv" update apply 2>>"$scratch/apply.log") || status=$?
}

# record_is <key=value>...: the applied-state record holds each.
record_is() {
  python3 - "$home/update/applied-state.json" "$@" <<'PY' 2>/dev/null
import json, sys
record = json.load(open(sys.argv[1]))
sys.exit(0 if all(str(record.get(k)) == v for k, v in (a.split("=", 1) for a in sys.argv[2:])) else 1)
PY
}

# The live processes of this home whose command line is exactly the words given.
procs_running() {
  local p want
  want=$(printf '%s\n' "$@")
  for p in $(home_pids); do
    [[ $(tr '\0' '\n' 2>/dev/null <"/proc/$p/cmdline") == "$want" ]] && echo "$p"
  done
  return 0
}

# A brain whose image is the file <exe> (a rollback binary starts through its
# descriptor, so its first argument does not name it) and whose start reason
# is <reason> runs.
brain_from() {
  local p
  for p in $(home_pids); do
    local -a args
    mapfile -d '' -t args 2>/dev/null <"/proc/$p/cmdline" || continue
    [[ $(readlink "/proc/$p/exe" 2>/dev/null) == "$1" && ${#args[@]} -eq 7 && ${args[2]} == brain &&
      ${args[6]} == "$2" ]] && return 0
  done
  return 1
}

rollback_notifs() {
  python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM notifs WHERE kind = ?", ("rollback",)).fetchone()[0])' \
    "$home/identity/notifs.db"
}

"$seat" daemon run 2>>"$scratch/log" &
daemon_pid=$!
await_pong
await "the daemon recorded no seat" test -s "$home/update/seat"
await "no first brain ready" test -s "$home/brain.ready"

spawn_session "exec sleep 86400"
await "the session's program never ran" eval '[[ -n $(procs_running sleep 86400) ]]'
session_pid=$(procs_running sleep 86400)
session_started=$(started "$session_pid")

# ---- v7: the same bytes, applied in place --------------------------------------------------
stage 7 "$kiv"
apply
[[ $status == 0 && $applied == 'AppliedPending { version: 7, product_version: "0.7.0", restart_honored: true }' ]] ||
  fail "v7: status $status, $applied"
cmp -s "$seat" "$kiv" || fail "the seat does not hold the v7 artifact"
[[ -x $seat ]] || fail "the seat is not executable"
cmp -s "$seat.old-7" "$kiv" || fail "$seat.old-7 is not the previous executable"
[[ $(cat "$home/update/last-outcome.json") == '{"outcome":"apply-pending"}' ]] || fail "no apply-pending note"
await "v7 was not promoted" record_is phase=applied version=7
await "no brain started from the seat for the update" brain_from "$seat" update
[[ $(cat "$home/update/applied.json") == '{"version":7}' ]] || fail "applied.json: $(cat "$home/update/applied.json")"
grep -q "BRAIN_PROMOTED: candidate v7" "$scratch/log" || fail "no promotion logged"
alive "$session_pid" "$session_started" || fail "the session's program did not outlive the update"
[[ $(procs_running sleep 86400) == "$session_pid" ]] || fail "the session's program changed"

# ---- v8: a build that never comes up ---------------------------------------------------------
printf '#!/bin/sh\nexit 3\n' >"$scratch/v8"
stage 8 "$scratch/v8"
apply
[[ $status == 0 && $applied == 'AppliedPending { version: 8, product_version: "0.8.0", restart_honored: true }' ]] ||
  fail "v8: status $status, $applied"
cmp -s "$seat.old-8" "$kiv" || fail "$seat.old-8 is not the v7 build"
await "v8 was not rolled back" record_is phase=rolled-back quarantine_version=8 running_version=7 \
  "rollback_binary=$seat.old-8"
[[ $(grep -c "BRAIN_TRIAL_EXIT: candidate exited pre-ready" "$scratch/log") == 3 ]] ||
  fail "not three exits before ready: $(grep BRAIN_TRIAL_EXIT "$scratch/log")"
await "no brain runs the rollback binary" brain_from "$seat.old-8" crash
[[ $(rollback_notifs) == 1 ]] || fail "rollback notifications: $(rollback_notifs)"
alive "$session_pid" "$session_started" || fail "the session's program did not outlive the rollback"

apply
[[ $status == 2 && $applied == 'Quarantined { version: 8 }' ]] || fail "v8 again: status $status, $applied"

# A broker-breaking release is refused, and the refusal is noted for peers.
stage 10 "$scratch/v8" 2
apply
[[ $status == 2 && $applied == 'RefusedClass(BrokerBreaking)' ]] || fail "v10: status $status, $applied"
[[ $(cat "$home/update/last-outcome.json") == '{"outcome":"rejected:RefusedClass(BrokerBreaking)"}' ]] ||
  fail "the refusal was not noted: $(cat "$home/update/last-outcome.json")"
cmp -s "$seat" "$scratch/v8" || fail "a refusal touched the seat"

# ---- v9: the good build again -----------------------------------------------------------------
stage 9 "$kiv"
apply
[[ $status == 0 && $applied == 'AppliedPending { version: 9, product_version: "0.9.0", restart_honored: true }' ]] ||
  fail "v9: status $status, $applied"
cmp -s "$seat.old-9" "$kiv" || fail "$seat.old-9 is not the good build"
cmp -s "$seat" "$kiv" || fail "the seat does not hold the v9 artifact"
await "v9 was not promoted" record_is phase=applied version=9
await "no brain started from the seat for v9" brain_from "$seat" update
[[ $(cat "$home/update/applied.json") == '{"version":9}' ]] || fail "applied.json: $(cat "$home/update/applied.json")"
[[ $(rollback_notifs) == 1 ]] || fail "rollback notifications after v9: $(rollback_notifs)"
alive "$session_pid" "$session_started" || fail "the session's program did not outlive the updates"

[[ $(seed stop) == stopping ]] || fail "stop was not acknowledged"
wait "$daemon_pid" || fail "the daemon exited with $?"
echo "update_apply_e2e: passed"
