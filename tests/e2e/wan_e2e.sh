#!/usr/bin/env bash
# Two `kiv daemon run` on loopback: A holds "home", B holds "home" and
# "work" (A is admitted by B to "home" only). What A sends B through B's
# stream router is judged by A's proven id: messages for B's endpoints pass
# B's access list or are refused and logged, a "user-msg" is restamped
# unless A advertises a gateway, pushes ask the list of "xfer", and the
# serving probe answers for "home" only while B serves it. Nothing in this
# daemon sends such messages, so the test writes B's outbound rows itself
# (plain JSON the gate reads afresh on every message).
set -euo pipefail
kiv=$1
name=wan_e2e
. "$(dirname "$0")/mesh_lib.sh"

seed=3333333333333333333333333333333333333333
make_home a "$seed"
make_home b "$seed"
printf '{"subnets":[{"name":"home","seed_hex":"%s","epoch":1,"created":"0","hide_new_endpoints":false},%s]}' \
  "$seed" '{"name":"work","seed_hex":"4444444444444444444444444444444444444444","epoch":1,"created":"0","hide_new_endpoints":false}' \
  >"$work/b/identity/subnet.json"
for e in agent-e agent-f; do
  mkdir -p "$work/b/zezava/$e"
  printf '{"id":"%s","started":"epoch-ms:0","pid":1,"session_id":"s1","state":"agent"}' "$e" \
    >"$work/b/zezava/$e/info.json"
done

# B's registry snapshot is planted by the checks; no peer pump rewrites it meanwhile.
for h in a b; do printf '{"peer_pump":false}' >"$work/$h/daemon.json"; done
for h in a b; do start_daemon "$h"; done

python3 "$here/wan_e2e.py" "$XDG_RUNTIME_DIR" "$work/a" "$work/b" "$work/stderr-b" ||
  fail "checks failed; B said: $(tail -50 "$work/stderr-b")"

stop_daemons a b
echo "1 passed, 0 failed"
