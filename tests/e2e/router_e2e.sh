#!/usr/bin/env bash
# Three `kiv daemon run` on loopback. A and B share the seed of "home"; C
# holds only B's previous seed of it, so B admits C's connection nowhere.
# Streams A opens on B reach B's components through its stream router: a
# rest request (B hosts agent-1, visible in "home") and a shell-link request
# judged by A's proven id, a first line sent in three pieces, and file
# pushes (10 MiB in shuffled chunks into B's xfer/<A>/, a replay, and every
# way a push is refused with nothing committed). Streams that fit no
# handler, a silent one, and C's are stopped and logged once each.
set -euo pipefail
kiv=$1
name=router_e2e
. "$(dirname "$0")/mesh_lib.sh"

seed1=1111111111111111111111111111111111111111
seed2=2222222222222222222222222222222222222222
make_home a "$seed2" 2
make_home b "$seed2" 2 "$seed1"
make_home c "$seed1" 1
# No peer pump: B's would dial C, its roster member, and hand it the current
# seed before C's own connection is tried.
for h in a b c; do printf '{"peer_pump":false}' >"$work/$h/daemon.json"; done
agent_perch "$work/b" agent-1

for h in a b c; do start_daemon "$h"; done

# B keeps C as a member of "home": a peer that proves only the previous
# seed is re-seeded, not admitted.
c_id=$(python3 - "$XDG_RUNTIME_DIR" "$work/c" "$here" <<'PY'
import sys
sys.path.insert(0, sys.argv[3])
import broker_client as bc
path = bc.socket_of(sys.argv[1], sys.argv[2])
print(bc.request(bc.connected(path), "net-status", None, "net-status-reply")["node_id_hex"])
PY
)
printf '{"members":[{"pubkey_hex":"%s","subnet":"home","label":"c","machine_id":"c","last_seen":"0","lease_epoch":1}]}' \
  "$c_id" >"$work/b/identity/roster.json"

python3 "$here/router_e2e.py" "$XDG_RUNTIME_DIR" "$work/a" "$work/b" "$work/c" "$work/stderr-b" ||
  fail "router checks failed; B said: $(tail -50 "$work/stderr-b")"

stop_daemons a b c
echo "1 passed, 0 failed"
