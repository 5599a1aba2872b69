#!/usr/bin/env bash
# A stdin shell under the real daemon: launched by a wake into a broker
# session, it receives stamped frames byte for byte whatever their length
# and content (the shell sets no terminal mode of its own), and none of them
# shows in the session's output. Then a bind that meets a close in another
# process (this one, holding the instance lock as a close does) binds
# nothing, and the closed instance stays "offline".
set -euo pipefail
kiv=$1
. "$(dirname "$0")/home_lib.sh"

# ---- the home: an owner, an offline stdin shell whose first wake asks for a launch -------------
printf '{"pulse_period_ms": 200}' >"$home/daemon.json"
agent_perch "$home" a1
shell_instance "$perch" Lines Lines-0
register_adapter "$home" Lines shell "$(cat <<EOF
[shell]
command_receipt = "stdin"
spawn = '/bin/sh -c "exec cat >> $scratch/lines"'
wake_command = '/bin/sh -c "if [ -e $scratch/woken ]; then exec sleep 600; fi; touch $scratch/woken; exit 86"'
EOF
)"

KIV_HOME=$home "$kiv" daemon run 2>"$scratch/log" &
daemon_pid=$!
await_pong
await "the shell was never launched" grep -q "^SHELL_WAKE:a1/Lines-0: " "$scratch/log"
grep -q "^SHELL_WAKE:a1/Lines-0: relaunched pid=" "$scratch/log" || fail "the wake did not launch the shell"

# ---- frames reach the shell whole and stay out of the session's output ---------------------------
python3 - "$here" "$XDG_RUNTIME_DIR" "$home" "$instance" "$scratch/lines" <<'PY' || fail "delivery"
import base64, hashlib, hmac, os, sys, time
sys.path.insert(0, sys.argv[1])
from broker_client import Client, Session, fail, socket_of
runtime, home, instance, lines_file = sys.argv[2:6]

token = open(os.path.join(instance, "link.token")).read().strip()
key = hashlib.sha256(token.encode()).digest()

def stamp(frame):
    return hmac.new(key, frame.encode(), hashlib.sha256).hexdigest() + " " + frame

def command(op, arg):
    return '<EVENT type="shell_cmd" from="a1" op="%s">{"args":{"text":"%s"}}</EVENT>' % (op, arg)

short = command("ping", "")
short = command("ping", "p" * (163 - len(short)))
cases = [("163 bytes", short), ("a 5,000-character argument", command("say", "y" * 5000)),
         ("a DEL", command("say", "before\x7fafter"))]
if len(cases[0][1]) != 163:
    fail("the short frame is %d bytes" % len(cases[0][1]))

client = Client(socket_of(runtime, home))
client.hello()
seen = Session(client)
client.send("sessions")
seen.until(lambda: seen.first("sessions-reply") is not None, "the sessions listing")
rows = [r for r in seen.first("sessions-reply")["sessions"] if r["endpoint"] == "a1/shells/Lines-0"]
if len(rows) != 1:
    fail("no one session for the shell: %r" % seen.first("sessions-reply"))
sid = rows[0]["session_id"]
client.send("subscribe", {"session_id": sid, "from_seq": 0, "intent": "viewer"})
seen.until(lambda: seen.first("subscribed") is not None, "the subscription")

for op_id, (name, frame) in enumerate(cases, 1):
    client.send("input", {"session_id": sid, "data_b64": base64.b64encode((stamp(frame) + "\n").encode()).decode(),
                          "op_id": op_id})
    seen.until(lambda: any(e["kind"] == "applied" and e["payload"]["op_id"] == op_id for e in seen.events),
               "the frame with %s applied" % name)

deadline = time.monotonic() + 60
while True:
    got = open(lines_file, "rb").read() if os.path.exists(lines_file) else b""
    if got.count(b"\n") >= len(cases) or time.monotonic() > deadline:
        break
    time.sleep(0.02)
lines = got.decode().split("\n")
if lines[-1] != "" or len(lines) != len(cases) + 1:
    fail("the shell read %d bytes in %d lines, wanted %d lines" % (len(got), got.count(b"\n"), len(cases)))
for (name, frame), line in zip(cases, lines):
    if line != stamp(frame):
        fail("the frame with %s arrived as %d bytes, not its %d" % (name, len(line), len(stamp(frame))))
    mac, _, body = line.partition(" ")
    if not hmac.compare_digest(mac, hmac.new(key, body.encode(), hashlib.sha256).hexdigest()):
        fail("the frame with %s does not verify under the parked token" % name)

# Whatever the shell printed has come before the listing's answer; the
# stamps are not in it.
client.send("sessions")
before = len(seen.events)
seen.until(lambda: any(e["kind"] == "sessions-reply" for e in seen.events[before:]), "a second listing")
output = seen.output.get(sid, b"")
for name, frame in cases:
    if stamp(frame)[:64].encode() in output or frame[:40].encode() in output:
        fail("the frame with %s shows in the session's output" % name)

# Nor in a file of the home that others may read, nor in the daemon's log.
macs = [stamp(frame)[:64].encode() for _, frame in cases]
readable = [os.path.join(folder, name) for folder, _, names in os.walk(home) for name in names]
readable = [path for path in readable if os.path.isfile(path) and os.stat(path).st_mode & 0o044]
for path in readable + [os.path.join(os.path.dirname(lines_file), "log")]:
    data = open(path, "rb").read()
    if any(mac in data for mac in macs):
        fail("a stamped frame is in %s" % path)
PY

# ---- a bind against a close in another process ----------------------------------------------------
python3 - "$here" "$XDG_RUNTIME_DIR" "$home" "$instance" <<'PY' || fail "bind against close"
import fcntl, json, os, sys, threading, time
sys.path.insert(0, sys.argv[1])
from broker_client import fail
from hub_client import socket_path
from broker_client import connected, request as answer
runtime, home, instance = sys.argv[2:5]
lock_path = instance + ".lock"
token = open(os.path.join(instance, "link.token")).read().strip()

# The close's first step: the instance lock (gate byte 0, lock byte 1, gate
# let go), as every holder takes it.
fd = os.open(lock_path, os.O_RDWR | os.O_CREAT, 0o600)
fcntl.lockf(fd, fcntl.LOCK_EX, 1, 0)
fcntl.lockf(fd, fcntl.LOCK_EX, 1, 1)
fcntl.lockf(fd, fcntl.LOCK_UN, 1, 0)

bound = {}
def bind():
    bound["answer"] = answer(connected(socket_path(runtime, home, "drive")), "shell_bind", {"token": token},
                             "shell_bound")
binder = threading.Thread(target=bind)
binder.start()

# The daemon's bind has found the instance and waits on its lock.
def waiting():
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd_name in os.listdir("/proc/%s/fd" % pid):
                if os.readlink("/proc/%s/fd/%s" % (pid, fd_name)) == lock_path and int(pid) != os.getpid():
                    return True
        except OSError:
            pass
    return False
deadline = time.monotonic() + 4
while not waiting():
    if time.monotonic() > deadline:
        fail("the bind never waited for the instance lock")
    time.sleep(0.005)

# The rest of the close: the token retired, the record "offline", the lock let go.
os.remove(os.path.join(instance, "link.token"))
with open(os.path.join(instance, "info.json")) as f:
    record = json.load(f)
record["status"] = "offline"
with open(os.path.join(instance, "info.json"), "w") as f:
    json.dump(record, f)
os.close(fd)

binder.join(30)
if bound.get("answer") != {"owner": None, "shell_id": None}:
    fail("the bind answered %r during the close" % bound.get("answer"))
with open(os.path.join(instance, "info.json")) as f:
    if json.load(f)["status"] != "offline":
        fail("the closed instance is not offline")
PY

[[ $(seed stop) == stopping ]] || fail "stop was not acknowledged"
status=0
wait "$daemon_pid" || status=$?
[[ $status == 0 ]] || fail "daemon exited with $status after stop"
echo "shell e2e: ok"
