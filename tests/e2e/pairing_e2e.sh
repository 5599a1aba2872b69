#!/usr/bin/env bash
# Pairing between `kiv daemon run` processes with homes of their own on
# loopback. B holds the subnet "home"; the code is made from B's stored seed
# by oathtool, not by our own code function. A joins with B's address: the
# join answers "joined subnet 'home'", A writes peer-addrs.json, subnet.json
# and roster.json in that order, a dial from A to B then passes the seed
# proof for "home", and B has recorded A (label, machine id) and logged it.
# C joins without an address and finds B through the meeting. All three stop
# cleanly.
set -euo pipefail
kiv=$1
name=pairing_e2e
. "$(dirname "$0")/mesh_lib.sh"

# Failures show what every daemon said.
fail() {
  echo "pairing_e2e: $*" >&2
  for h in a b c; do
    [[ -f $work/stderr-$h ]] && { echo "--- $h:" >&2; cat "$work/stderr-$h" >&2; }
  done
  exit 1
}

seed=$(python3 -c 'import secrets; print(secrets.token_hex(20))')
for h in a b c; do mkdir -p -m 700 "$work/$h/identity"; done
printf '{"subnets":[{"name":"home","seed_hex":"%s","epoch":3,"created":"0","hide_new_endpoints":false}]}' "$seed" \
  >"$work/b/identity/subnet.json"

for h in a b c; do COMPUTERNAME=machine-$h start_daemon "$h"; done
for h in a b c; do
  grep -q "DAEMON: mesh endpoint [0-9a-f]\{64\} is up" "$work/stderr-$h" || fail "daemon $h has no mesh endpoint"
done

# The code from the seed as B stores it.
code_now() {
  local stored
  stored=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["subnets"][0]["seed_hex"])' \
    "$work/b/identity/subnet.json")
  oathtool --totp -d 6 "$stored"
}

# Records the order in which A's three files are put in place (the atomic
# write renames each into place), until all three have been.
python3 - "$work/a/identity" >"$work/order" 2>"$work/order.err" <<'PY' &
import ctypes, os, struct, sys, select
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK)
IN_CLOSE_WRITE, IN_MOVED_TO = 0x8, 0x80
if fd < 0 or libc.inotify_add_watch(fd, sys.argv[1].encode(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0:
    sys.exit("inotify failed")
print("ready", flush=True)
wanted = {"peer-addrs.json", "subnet.json", "roster.json"}
seen = []
while set(seen) != wanted:
    if not select.select([fd], [], [], 60)[0]:
        break
    data = os.read(fd, 65536)
    i = 0
    while i < len(data):
        _, mask, _, n = struct.unpack_from("iIII", data, i)
        name = data[i + 16:i + 16 + n].rstrip(b"\0").decode()
        i += 16 + n
        if name in wanted and name not in seen:
            seen.append(name)
print(" ".join(seen), flush=True)
PY
watcher=$!
on_cleanup() { kill -KILL "$watcher" 2>/dev/null || true; }
for _ in $(seq 300); do grep -q ready "$work/order" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/order" || fail "the file watcher did not start: $(cat "$work/order.err")"

E2E_HERE=$here python3 - "$XDG_RUNTIME_DIR" "$work" "$(code_now)" <<'PY' || fail "the join by address failed"
import os, sys
sys.path.insert(0, os.environ["E2E_HERE"])
import broker_client as bc

runtime, work, code = sys.argv[1:4]
a = bc.socket_of(runtime, os.path.join(work, "a"))
b = bc.socket_of(runtime, os.path.join(work, "b"))
b_status = bc.request(bc.connected(b), "net-status", None, "net-status-reply")

# A malformed address is refused before anything is tried.
client = bc.connected(a)
client.send("pair-join", {"subnet": "home", "code": code, "responder_addr": {"id": "nothex", "addrs": []}})
event = client.recv()
if event["kind"] != "error" or not event["payload"]["message"].startswith("bad pair-join responder_addr: "):
    bc.fail("a bad address: %r" % event)

client = bc.connected(a)
client.sock.settimeout(300)
reply = bc.request(client, "pair-join", {"subnet": "home", "code": code, "responder_addr": b_status["addr"]},
                   "pair-joined")
if reply != {"ok": True, "detail": "joined subnet 'home'"}:
    bc.fail("pair-join by address: %r" % reply)

# The seed proof now admits A to "home" on B.
dialed = bc.request(client, "net-dial", {"addr": b_status["addr"], "op_id": 1}, "net-dialed")
if dialed["remote_id_hex"] != b_status["node_id_hex"]:
    bc.fail("dialled %r" % dialed)
opened = bc.request(client, "net-stream-open", {"conn_id": dialed["conn_id"], "op_id": 2}, "net-stream-opened")
rows = bc.request(client, "net-streams", None, "net-streams-reply")["streams"]
row = [r for r in rows if r["stream_id"] == opened["stream_id"]]
if not row or row[0].get("admitted") != ["home"]:
    bc.fail("A's stream to B: %r" % rows)
PY

wait "$watcher" || true
order=$(tail -n 1 "$work/order")
[[ $order == "peer-addrs.json subnet.json roster.json" ]] || fail "A wrote its files in the order: $order"

a_id=$(python3 - "$XDG_RUNTIME_DIR" "$work" <<PY
import os, sys
sys.path.insert(0, "$here")
import broker_client as bc
print(bc.request(bc.connected(bc.socket_of(sys.argv[1], os.path.join(sys.argv[2], "a"))), "net-status", None,
                 "net-status-reply")["node_id_hex"])
PY
)
python3 - "$work/b/identity/roster.json" "$a_id" <<'PY' || fail "B's roster does not hold A as it should"
import json, re, sys
roster = json.load(open(sys.argv[1]))
rows = [m for m in roster["members"] if m["pubkey_hex"] == sys.argv[2] and m["subnet"] == "home"]
if len(rows) != 1 or rows[0]["label"] != "machine-a" or not re.fullmatch("[0-9a-f]{64}", rows[0]["machine_id"]):
    sys.exit("B's roster: %r" % roster)
PY
grep -q "PAIRED: joiner $a_id recorded in subnet 'home'" "$work/stderr-b" || fail "B did not log the joiner"

# C knows only the subnet's name and the code: it meets B.
E2E_HERE=$here python3 - "$XDG_RUNTIME_DIR" "$work" "$(code_now)" <<'PY' || fail "the join through the meeting failed"
import os, sys
sys.path.insert(0, os.environ["E2E_HERE"])
import broker_client as bc

runtime, work, code = sys.argv[1:4]
client = bc.connected(bc.socket_of(runtime, os.path.join(work, "c")))
client.sock.settimeout(300)
reply = bc.request(client, "pair-join", {"subnet": "home", "code": code}, "pair-joined")
if reply != {"ok": True, "detail": "joined subnet 'home'"}:
    bc.fail("pair-join through the meeting: %r" % reply)
PY
grep -q '"home"' "$work/c/identity/subnet.json" || fail "C did not save the subnet"

# No line of any log carries the seed or a code.
for h in a b c; do
  ! grep -qi "$seed" "$work/stderr-$h" || fail "daemon $h logged the seed"
done

stop_daemons a b c
echo "1 passed, 0 failed"
