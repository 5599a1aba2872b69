#!/usr/bin/env bash
# Three `kiv daemon run` with homes of their own on loopback: A and B share
# a subnet seed, C holds another. A dials B by the address B reports,
# proves the shared seed, opens a stream and sends a record that a client of
# B reads, each op id applied once; B refuses C. All three stop cleanly.
set -euo pipefail
kiv=$1
name=net_e2e
. "$(dirname "$0")/mesh_lib.sh"

make_home a 1111111111111111111111111111111111111111
make_home b 1111111111111111111111111111111111111111
make_home c 2222222222222222222222222222222222222222

for h in a b c; do start_daemon "$h"; done
for h in a b c; do
  grep -q "DAEMON: mesh endpoint [0-9a-f]\{64\} is up" "$work/stderr-$h" || fail "daemon $h: $(cat "$work/stderr-$h")"
done

python3 "$here/broker_client.py" "$XDG_RUNTIME_DIR" "$work/a" net "$work/b" "$work/c" ||
  fail "net check failed; B said: $(cat "$work/stderr-b")"

stop_daemons a b c
echo "1 passed, 0 failed"
