#!/usr/bin/env bash
# Two `kiv daemon run` on loopback share the subnet "home" (one seed); B
# also holds "work", which A does not. Through A's broker the test opens
# registry streams on B: B's brain reads each one the router offers it and
# merges what A may say (its own rows and label, in a subnet its connection
# was admitted for, while B's roster lists it), and nothing else.
set -euo pipefail
kiv=$1
name=registry_e2e
. "$(dirname "$0")/mesh_lib.sh"

seed=5555555555555555555555555555555555555555
make_home a "$seed"
make_home b "$seed"
printf '{"subnets":[{"name":"home","seed_hex":"%s","epoch":1,"created":"0","hide_new_endpoints":false},%s]}' \
  "$seed" '{"name":"work","seed_hex":"6666666666666666666666666666666666666666","epoch":1,"created":"0","hide_new_endpoints":false}' \
  >"$work/b/identity/subnet.json"

# The test sends every registry stream itself; no peer pump adds its own.
for h in a b; do printf '{"peer_pump":false}' >"$work/$h/daemon.json"; done
for h in a b; do start_daemon "$h"; done

python3 "$here/registry_e2e.py" "$XDG_RUNTIME_DIR" "$work/a" "$work/b" "$work/stderr-b" ||
  fail "checks failed; B said: $(tail -50 "$work/stderr-b")"

stop_daemons a b
echo "1 passed, 0 failed"
