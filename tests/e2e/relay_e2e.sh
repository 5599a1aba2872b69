#!/usr/bin/env bash
# Two `kiv daemon run` on networks that cannot reach each other, joined by a
# TURN relay. Network namespaces made here, veth pairs only: "pub" runs
# coturn on an address of its loopback device and forwards nothing; "a" and
# "b" link to "pub" only. The daemons share a subnet and the same
# relays.json. A dials B by the address B reports: the path runs through
# the relay (remote_addr is the Relay entry), the seed proof passes, a 1 MiB
# echo is byte-exact, and tcpdump in "pub" never sees a marker that was
# sent. coturn restarts and forgets the allocations: each daemon notices
# within seconds, says so once and allocates anew; A dials B at B's new
# relayed address, and B dials A back at the address it observed (recorded
# in its peer-addrs.json). Then, with a link between "a" and "b", the same
# dial goes direct and survives coturn's end. Wrong credentials give a MESH_RELAY line
# without the credential and still a direct dial; a relayed dial fails with
# why. With relays disabled coturn sees no allocation. Skipped, with the
# reason, where namespaces cannot be made or coturn is not unpacked.
set -euo pipefail
kiv=$1
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "relay_e2e: skipped: $*"; exit 0; }
fail() { echo "relay_e2e: $*" >&2; exit 1; }

cache=${KIV_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kiv-deps}
turnserver=$cache/coturn/usr/bin/turnserver
[[ -x $turnserver ]] || skip "turnserver is not unpacked in $cache (run scripts/deps.sh)"
command -v tcpdump >/dev/null || skip "tcpdump is not installed (run scripts/deps.sh)"
[[ $(id -u) == 0 ]] || skip "network namespaces need root"

tag=r$$
work=$(mktemp -d)
pids=()
spaces=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  for n in "${spaces[@]}"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
ns() { echo "kiv-$tag-$1"; }
for n in pub a b; do
  ip netns add "$(ns $n)" 2>/dev/null || skip "cannot make a network namespace"
  spaces+=("$(ns $n)")
  ip -n "$(ns $n)" link set lo up
done
in_ns() { local n=$1; shift; ip netns exec "$(ns "$n")" "$@"; }

# a 10.251.1.1 <-> pub 10.251.1.2; b 10.251.2.1 <-> pub 10.251.2.2; the
# relay listens on 10.251.0.1, an address of pub's loopback device.
relay_ip=10.251.0.1
veth() { # veth <ns1> <if1> <addr1> <ns2> <if2> <addr2>
  ip link add "$2" netns "$(ns "$1")" type veth peer name "$5" netns "$(ns "$4")" ||
    skip "cannot make a veth pair"
  ip -n "$(ns "$1")" addr add "$3/24" dev "$2"
  ip -n "$(ns "$4")" addr add "$6/24" dev "$5"
  ip -n "$(ns "$1")" link set "$2" up
  ip -n "$(ns "$4")" link set "$5" up
}
veth a "${tag}a" 10.251.1.1 pub "${tag}pa" 10.251.1.2
veth b "${tag}b" 10.251.2.1 pub "${tag}pb" 10.251.2.2
ip -n "$(ns pub)" addr add "$relay_ip/32" dev lo
ip -n "$(ns a)" route add "$relay_ip/32" via 10.251.1.2
ip -n "$(ns b)" route add "$relay_ip/32" via 10.251.2.2
in_ns pub sysctl -qw net.ipv4.ip_forward=0

# "a" cannot reach "b": a UDP probe gets nowhere.
probe() {
  in_ns a python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
try:
    s.sendto(b"probe", (sys.argv[1], 9))
    s.recvfrom(16)
    print("reached")
except OSError:
    print("unreachable")
EOF
}
[[ $(probe 10.251.2.1) == unreachable ]] || fail "a reaches b without the relay"

# coturn in pub, writing its log where the test reads it.
turn_port=3478
start_turn() {
  # Started by `ip netns exec` itself (it execs), so $! is the server.
  ip netns exec "$(ns pub)" "$turnserver" -n --listening-ip=$relay_ip --relay-ip=$relay_ip --listening-port=$turn_port \
    --realm=kiv.test --lt-cred-mech --user=kiv-e2e:relay-pw-e2e-51 --no-cli --no-tls --no-dtls \
    --no-tcp-relay --db="$work/turndb" --pidfile="$work/turn.pid" --log-file="$work/turn.log" \
    --simple-log --verbose >/dev/null 2>&1 &
  turn_pid=$!
  pids+=("$turn_pid")
  for _ in $(seq 200); do
    grep -qs "listener opened on" "$work"/turn*.log && return 0
    sleep 0.05
  done
  fail "coturn did not start: $(cat "$work"/turn*.log 2>/dev/null)"
}
stop_turn() { kill -TERM "$turn_pid" 2>/dev/null || true; wait "$turn_pid" 2>/dev/null || true; }
allocations() { cat "$work"/turn*.log 2>/dev/null | grep -c "ALLOCATE processed, success" || true; }
start_turn

# Each node has a runtime folder of its own, as on machines apart: none
# finds another through the machine-local endpoint directory.
export KIV_LOCAL_DISCOVERY=off KIV_NTP_SERVER=off KIV_RELAYS=on
run_dir() { mkdir -p -m 700 "$work/run-$1"; echo "$work/run-$1"; }
make_home() { # make_home <name> <credential>
  mkdir -p -m 700 "$work/$1/identity"
  printf '{"subnets":[{"name":"home","seed_hex":"%s","epoch":1,"created":"0","hide_new_endpoints":false}]}' \
    1111111111111111111111111111111111111111 >"$work/$1/identity/subnet.json"
  (umask 077
   printf '{"relays":[{"url":"turn:%s:%s","username":"kiv-e2e","credential":"%s"}]}' \
     "$relay_ip" "$turn_port" "$2" >"$work/$1/relays.json")
}

sock() { python3 "$here/broker_client.py" "$(run_dir "$1")" "$work/$1" names; }
declare -A daemon
start_daemon() { # start_daemon <ns> <home>
  ip netns exec "$(ns "$1")" env KIV_HOME="$work/$2" XDG_RUNTIME_DIR="$(run_dir "$2")" "$kiv" daemon run \
    2>"$work/stderr-$2" &
  daemon[$2]=$!
  pids+=("$!")
  local socket
  socket=$(sock "$2")
  for _ in $(seq 600); do
    [[ -S $socket ]] && return 0
    kill -0 "${daemon[$2]}" 2>/dev/null || fail "daemon $2 ended early: $(cat "$work/stderr-$2")"
    sleep 0.1
  done
  fail "daemon $2: no socket at $socket"
}
stop_daemon() {
  kill -TERM "${daemon[$1]}"
  local status=0
  wait "${daemon[$1]}" || status=$?
  [[ $status == 0 ]] || fail "daemon $1 ended with status $status: $(cat "$work/stderr-$1")"
}
client() { python3 "$here/relay_client.py" "$@"; }
# The node's address once it shows a Relay entry (bounded).
relayed_addr() {
  for _ in $(seq 200); do
    local s
    s=$(client status "$(sock "$1")")
    if python3 -c 'import json,sys; a=json.loads(sys.argv[1])["addr"]; sys.exit(0 if any("Relay" in x for x in a["addrs"]) else 1)' "$s"; then
      python3 -c 'import json,sys; print(json.dumps(json.loads(sys.argv[1])["addr"]))' "$s"
      return 0
    fi
    sleep 0.05
  done
  fail "$1 holds no allocation: $(cat "$work/stderr-$1")"
}
path_kind() { python3 -c 'import json,sys; print(list(json.loads(sys.argv[1])["remote_addr"]["addrs"][0])[0])' "$1"; }
# The Relay entries of an address, of a status reply or of a dial's remote
# address, as JSON.
relay_of() {
  python3 -c 'import json,sys; a=json.loads(sys.argv[1]); a=a.get("addr", a.get("remote_addr", a)); print(json.dumps([x for x in a["addrs"] if "Relay" in x]))' "$1"
}
# After a lost allocation: the node's line for the loss, then its line for
# the new allocation, and its address once it holds that one (bounded: the
# check runs every 10 s, the retry 5 s after the loss). Prints the address.
reallocated() {
  local lost="^MESH_RELAY:turn:$relay_ip:$turn_port: allocation lost: "
  local line="" relayed="" s
  for _ in $(seq 900); do
    if grep -q "$lost" "$work/stderr-$1"; then
      line=$(sed -n "/$lost/,\$p" "$work/stderr-$1" | grep "^MESH_RELAY:turn:$relay_ip:$turn_port: allocated " | tail -1 || true)
      [[ -n $line ]] && break
    fi
    sleep 0.05
  done
  [[ -n $line ]] || fail "$1 did not allocate anew: $(grep MESH_RELAY "$work/stderr-$1")"
  relayed=${line##* }
  for _ in $(seq 200); do
    s=$(client status "$(sock "$1")")
    if [[ $s == *"#$relayed\""* ]]; then
      python3 -c 'import json,sys; print(json.dumps(json.loads(sys.argv[1])["addr"]))' "$s"
      return 0
    fi
    sleep 0.05
  done
  fail "$1 does not show its new allocation $relayed: $s"
}

# ---- through the relay -----------------------------------------------------------------
make_home a relay-pw-e2e-51
make_home b relay-pw-e2e-51
start_daemon a a
start_daemon b b
b_addr=$(relayed_addr b)
relayed_addr a >/dev/null

marker=kiv-relay-marker-$RANDOM$RANDOM
ip netns exec "$(ns pub)" tcpdump -i any -U -w "$work/pub.pcap" udp >/dev/null 2>"$work/tcpdump.err" &
dump=$!
pids+=("$dump")
for _ in $(seq 200); do grep -q "listening on" "$work/tcpdump.err" && break; sleep 0.05; done
grep -q "listening on" "$work/tcpdump.err" || fail "tcpdump did not start: $(cat "$work/tcpdump.err")"
dialed=$(client dial "$(sock a)" "$b_addr")
[[ $dialed != FAILED* ]] || fail "relayed dial: $dialed; A: $(cat "$work/stderr-a")"
[[ $(path_kind "$dialed") == Relay ]] || fail "the dial did not go through the relay: $dialed"
python3 -c 'import json,sys; d=json.loads(sys.argv[1]); b=json.loads(sys.argv[2]); r=[x for x in b["addrs"] if "Relay" in x]; sys.exit(0 if d["remote_addr"]["addrs"]==r else 1)' \
  "$dialed" "$b_addr" || fail "remote_addr is not B's Relay entry: $dialed"
conn=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["conn_id"])' "$dialed")
client echo "$(sock a)" "$(sock b)" "$conn" $((1 << 20)) "$marker" >/dev/null
kill -INT "$dump"; wait "$dump" 2>/dev/null || true
[[ -s $work/pub.pcap ]] || fail "tcpdump captured nothing in pub"
if grep -qa "$marker" "$work/pub.pcap"; then fail "the relay saw the marker in clear"; fi

# ---- the relay restarts: new allocations, and the nodes find each other again ------------
a_old=$(relay_of "$(relayed_addr a)")
b_old=$(relay_of "$b_addr")
stop_turn
rm -f "$work"/turn*.log
start_turn
a_new=$(reallocated a)
b_new=$(reallocated b)
a_relay=$(relay_of "$a_new")
b_relay=$(relay_of "$b_new")
for n in a b; do
  # One line for the loss and one for the new allocation, after the first.
  [[ $(grep -c "^MESH_RELAY:" "$work/stderr-$n") == 3 ]] || fail "$n: not one line per change: $(grep MESH_RELAY "$work/stderr-$n")"
  grep -q "^MESH_RELAY:turn:$relay_ip:$turn_port: allocation lost: 437" "$work/stderr-$n" ||
    fail "$n: the loss is not the relay's 437: $(grep MESH_RELAY "$work/stderr-$n")"
  if grep -q "relay-pw-e2e-51" "$work/stderr-$n"; then fail "the credential reached $n's log"; fi
done
# One Relay entry each, the new one: the old went with its allocation.
[[ $a_relay == '[{"Relay": '*'}]' && $a_relay != "$a_old" ]] || fail "A's address after the restart: $a_new (before: $a_old)"
[[ $b_relay == '[{"Relay": '*'}]' && $b_relay != "$b_old" ]] || fail "B's address after the restart: $b_new (before: $b_old)"
dialed=$(client dial "$(sock a)" "$b_new")
[[ $dialed != FAILED* ]] || fail "relayed dial after the restart: $dialed; A: $(cat "$work/stderr-a")"
[[ $(relay_of "$dialed") == "$b_relay" ]] || fail "A did not reach B at B's new Relay entry: $dialed"
# B recorded where A came from once A proved itself: A's new relayed
# address, at which B now dials A.
seen=""
for _ in $(seq 100); do
  seen=$(python3 - "$work/b/identity/peer-addrs.json" "$a_new" "$a_relay" <<'PY'
import json, sys
want = json.loads(sys.argv[2])
try:
    seen = json.load(open(sys.argv[1]))["addrs"][want["id"]]
except (OSError, ValueError, KeyError):
    sys.exit(0)
if [x for x in seen["addrs"] if "Relay" in x] == json.loads(sys.argv[3]):
    print(json.dumps(seen))
PY
)
  [[ -n $seen ]] && break
  sleep 0.1
done
[[ -n $seen ]] || fail "B's peer-addrs.json does not hold A's new Relay entry $a_relay: $(cat "$work/b/identity/peer-addrs.json")"
back=$(client dial "$(sock b)" "$seen")
[[ $back != FAILED* ]] || fail "B's dial back to A: $back; B: $(cat "$work/stderr-b")"
[[ $(relay_of "$back") == "$a_relay" ]] || fail "B's dial back did not reach A through the relay: $back"
conn=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["conn_id"])' "$back")
client echo "$(sock b)" "$(sock a)" "$conn" 65536 "$marker-back" >/dev/null
stop_daemon a
stop_daemon b

# ---- a direct link wins and outlives the relay; wrong credentials ------------------------
veth a "${tag}ab" 10.251.3.1 b "${tag}ba" 10.251.3.2
make_home c wrong-pw-e2e-77
start_daemon a a
start_daemon b b
start_daemon a c
b_addr=$(relayed_addr b)
dialed=$(client dial "$(sock a)" "$b_addr")
[[ $(path_kind "$dialed") == Ip ]] || fail "with a link the dial did not go direct: $dialed"
conn=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["conn_id"])' "$dialed")

# C holds the wrong credential: one MESH_RELAY line without it, no Relay
# entry, a direct dial that works and a relayed one that says why not.
refusal="^MESH_RELAY:turn:$relay_ip:$turn_port: 401"
for _ in $(seq 400); do grep -q "$refusal" "$work/stderr-c" && break; sleep 0.05; done
grep -q "$refusal" "$work/stderr-c" || fail "no MESH_RELAY refusal: $(cat "$work/stderr-c")"
[[ $(grep -c "^MESH_RELAY:" "$work/stderr-c") == 1 ]] || fail "more than one MESH_RELAY line: $(cat "$work/stderr-c")"
if grep -q "wrong-pw-e2e-77" "$work/stderr-c"; then fail "the credential reached the log"; fi
c_status=$(client status "$(sock c)")
if [[ $c_status == *Relay* ]]; then fail "C shows a Relay entry: $c_status"; fi
dialed_c=$(client dial "$(sock c)" "$b_addr")
[[ $(path_kind "$dialed_c") == Ip ]] || fail "C's direct dial: $dialed_c"
relay_only=$(python3 -c 'import json,sys; a=json.loads(sys.argv[1]); a["addrs"]=[x for x in a["addrs"] if "Relay" in x]; print(json.dumps(a))' "$b_addr")
dialed_c=$(client dial "$(sock c)" "$relay_only")
[[ $dialed_c == "FAILED: net-dial failed: connect failed: no address found for endpoint "*" (no allocation on relay turn:$relay_ip:$turn_port"* ]] ||
  fail "C's relayed dial: $dialed_c"
if [[ $dialed_c == *wrong-pw-e2e-77* ]]; then fail "the credential reached an error"; fi
stop_daemon c

# The relay goes; the direct connection stays.
stop_turn
client echo "$(sock a)" "$(sock b)" "$conn" 4096 "$marker-after" >/dev/null ||
  fail "the direct connection did not outlive the relay"
stop_daemon a
stop_daemon b
ip -n "$(ns a)" link del "${tag}ab"

# ---- relays disabled, or no relays.json: no allocation -----------------------------------
rm -f "$work"/turn*.log
start_turn
make_home d relay-pw-e2e-51
printf '{"relay":"disabled"}' >"$work/d/daemon.json"
make_home e relay-pw-e2e-51
rm "$work/e/relays.json"
start_daemon a d
start_daemon b e
# A witness with relays, started after them, allocates: coturn answers, and
# the only allocation it granted is the witness's.
make_home f relay-pw-e2e-51
start_daemon a f
relayed_addr f >/dev/null
[[ $(allocations) == 1 ]] || fail "coturn granted $(allocations) allocations, wanted only the witness's"
stop_daemon d
stop_daemon e
stop_daemon f
stop_turn
echo "1 passed, 0 failed"
