#!/usr/bin/env bash
# Two `kiv daemon run` on loopback sharing a subnet seed (A and B) and a
# hostile peer without a seed (`kiv-mesh-peer`, from its own loopback
# address): handshakes that never read, handshakes that stall after the
# Retry, and a peer that pushes before its proof do not keep A and B from
# dialling each other, and cost B only its bounded slots; a member's sends
# on streams nobody on B reads end at the bound once B holds its budget, and
# a subscribe from 0 then gets all of it; a send on a finished stream is
# refused every time; streams nobody answers give their
# credit back; loopback pairs read to their ends leave the listing.
set -euo pipefail
kiv=$1
peer=$2
name=mesh_hostile_e2e
. "$(dirname "$0")/mesh_lib.sh"

make_home a 1111111111111111111111111111111111111111
make_home b 1111111111111111111111111111111111111111

for h in a b; do start_daemon "$h"; done

python3 "$here/mesh_hostile.py" "$XDG_RUNTIME_DIR" "$work/a" "$work/b" "$peer" "$work/stderr-b" ||
  fail "hostile checks failed; B said: $(tail -50 "$work/stderr-b")"

stop_daemons a b
echo "1 passed, 0 failed"
