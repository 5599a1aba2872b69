#!/usr/bin/env bash
# Two `kiv daemon run` on loopback sharing "home" (A and B). B hosts a shell
# instance of agent-7 whose adapter declares "note" (no approval), "attach"
# (remembered, class "hid") and "wipe" (always); B's registry snapshot of
# "home" names A as hosting agent-7, so A's shell-link streams pass B's peer
# check and reach the act gate. Commands A sends through B's stream router:
# "attach" needs approval until B's grant store holds exactly
# (shell-act:attach, agent-7, B's node id, "hid"), and again once that row is
# gone; grants for another agent, node or class authorise nothing; "wipe"
# needs approval whatever the store holds. Only commands that ran are spooled.
set -euo pipefail
kiv=$1
name=grant_e2e
. "$(dirname "$0")/mesh_lib.sh"

make_home a 1111111111111111111111111111111111111111
make_home b 1111111111111111111111111111111111111111

# B: the owner's perch, its offline shell instance with a parked link token,
# and the registered adapter. Commands are only spooled ("relay" receipt, not
# persistent), so no command starts a program.
owner=agent-7
agent_perch "$work/b" "$owner"
shell_instance "$perch" Rover Rover-0
printf '%s' 5a0e3c9d1f7b4e2a8c6d0b9f3e1a7c5d >"$instance/link.token"
chmod 600 "$instance/link.token"
register_adapter "$work/b" Rover shell "$(cat <<'TOML'
[shell]
command_receipt = "relay"
spawn = "/bin/sh -c 'exec sleep 600'"

[shell.capabilities.note]
args = ["text"]

[shell.capabilities.attach]
args = ["busid"]
require_approval = "remembered"
class_key = "hid"

[shell.capabilities.wipe]
require_approval = "always"
TOML
)"

# B's registry snapshot is planted below; no peer pump rewrites it meanwhile.
for h in a b; do printf '{"peer_pump":false}' >"$work/$h/daemon.json"; done
for h in a b; do start_daemon "$h"; done

python3 "$here/grant_e2e.py" "$XDG_RUNTIME_DIR" "$work/a" "$work/b" "$owner" "$instance" "$work/stderr-b" ||
  fail "grant checks failed; B said: $(tail -50 "$work/stderr-b")"

stop_daemons a b
echo "1 passed, 0 failed"
