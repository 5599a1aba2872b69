#!/usr/bin/env bash
# Two `kiv daemon run` on loopback sharing the subnet "home": B rotates its
# seed, and A, on B's roster, is re-seeded by its next dial; the dial after
# that admits both ways and B's roster rows, with their addresses, reach A.
set -euo pipefail
kiv=$1
name=gossip_e2e
. "$(dirname "$0")/mesh_lib.sh"

make_home a 1111111111111111111111111111111111111111
make_home b 1111111111111111111111111111111111111111
for h in a b; do start_daemon "$h"; done

python3 "$here/gossip_e2e.py" "$XDG_RUNTIME_DIR" "$work/a" "$work/b" "$work/stderr-a" ||
  fail "gossip check failed; A said: $(cat "$work/stderr-a"); B said: $(cat "$work/stderr-b")"

stop_daemons a b
echo "1 passed, 0 failed"
