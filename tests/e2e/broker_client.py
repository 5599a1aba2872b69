#!/usr/bin/env python3
"""A client of the broker written from the protocol alone.

broker_client.py <runtime folder> <home folder> <check> [<home folder>...]
  names     print the broker socket's path (computed here, independently)
  session   run the request checks against the broker that serves the home
  shell     run a shell in a session: type a command, read its output, kill it
  inject    deliver messages to an endpoint's session, raw and through the
            translation program given as the fourth argument
  net       with two more homes B and C: the daemon of the first home (A)
            dials B, which shares a subnet seed with A, opens a stream and
            sends a record that B's client reads; C, whose seed differs, is
            refused by B
Exits non-zero with a message on the first check that fails.
"""
import base64
import json
import os
import socket
import struct
import sys
import time

MASK = (1 << 64) - 1


def rotl(v, n):
    return ((v << n) | (v >> (64 - n))) & MASK


def rotr(v, n):
    return ((v >> n) | (v << (64 - n))) & MASK


def siphash13(data):
    v0 = 0x736F6D6570736575
    v1 = 0x646F72616E646F6D
    v2 = 0x6C7967656E657261
    v3 = 0x7465646279746573

    def sip_round():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & MASK; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & MASK; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & MASK; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & MASK; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)

    full = len(data) - len(data) % 8
    for i in range(0, full, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m
        sip_round()
        v0 ^= m
    m = int.from_bytes(data[full:], "little") | ((len(data) & 0xFF) << 56)
    v3 ^= m
    sip_round()
    v0 ^= m
    v2 ^= 0xFF
    for _ in range(3):
        sip_round()
    return v0 ^ v1 ^ v2 ^ v3


def home_suffix(path):
    """The hash of a POSIX path: its components, then the rotated byte count."""
    data = path.encode()
    message = b""
    bits = 0
    start = 0
    for i, byte in enumerate(data):
        if byte != ord("/"):
            continue
        if i > start:
            message += data[start:i]
            bits = rotr((bits + i - start) & MASK, 2)
        start = i + 1
        rest = data[start:]
        if rest == b"." or rest.startswith(b"./"):
            start += 1
    if start < len(data):
        message += data[start:]
        bits = rotr((bits + len(data) - start) & MASK, 2)
    message += bits.to_bytes(8, "little")
    return "%016x" % siphash13(message)


def fail(text):
    print("broker_client: " + text, file=sys.stderr)
    sys.exit(1)


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(60)
        self.sock.connect(path)

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, kind, payload=None):
        body = json.dumps({"protocol_version": 1, "kind": kind, "payload": payload}).encode()
        self.send_raw(struct.pack(">I", len(body)) + body)

    def hello(self, role="brain", version=1):
        self.send("hello", {"protocol_version": version, "role": role})

    def read_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                fail("the broker ended the connection after %d of %d bytes" % (len(out), n))
            out += chunk
        return out

    def recv(self):
        (length,) = struct.unpack(">I", self.read_exact(4))
        return json.loads(self.read_exact(length))

    def expect(self, kind, check):
        event = self.recv()
        if event["kind"] != kind:
            fail("expected %s, got %r" % (kind, event))
        if event["protocol_version"] != 1:
            fail("unexpected envelope version in %r" % event)
        problem = check(event["payload"])
        if problem:
            fail("%s: %s in %r" % (kind, problem, event))

    def expect_error(self, message, request_kind):
        self.expect("error", lambda p: None if p == {"message": message, "request_kind": request_kind}
                    else "wanted message %r for %r" % (message, request_kind))

    def ends_without_a_byte(self):
        return self.sock.recv(1) == b""


def session(path):
    # A failed hello ends the connection with nothing sent back.
    for role, version in (("broker", 1), ("brain", 0)):
        client = Client(path)
        client.hello(role, version)
        if not client.ends_without_a_byte():
            fail("hello as %s version %d was answered" % (role, version))

    client = Client(path)
    client.hello()
    client.send("hello", {"protocol_version": 1, "role": "brain"})
    client.expect_error("unknown command kind hello", "hello")
    client.send("attach-v9")
    client.expect_error("unknown command kind attach-v9", "attach-v9")
    client.send("kill", None)
    client.expect("error", lambda p: None if p["message"].startswith("bad kill payload: ") and
                  p["request_kind"] == "kill" else "wanted the kill payload error")
    client.send("input", {"session_id": 1, "data_b64": "!!!!"})
    client.expect("error", lambda p: None if p["message"].startswith("bad input base64: ") else "wanted base64 error")
    client.send("spawn", {"program": "kiv-no-such-program", "rows": 24, "cols": 80})
    client.expect("error", lambda p: None if p["message"].startswith("spawn failed: ") and
                  p["request_kind"] == "spawn" else "wanted the spawn failure")
    client.send("spawn", {"program": "cat", "rows": 24})
    client.expect("error", lambda p: None if p["message"].startswith("bad spawn payload: ") and
                  "cols" in p["message"] else "wanted the missing cols named")
    client.send("net-dial", {"addr": {"id": "ab", "addrs": []}, "op_id": 1})
    client.expect("error", lambda p: None if p["message"].startswith("bad net-dial addr: ") and
                  p["request_kind"] == "net-dial" else "wanted the bad address error")
    client.send("net-status")
    client.expect("net-status-reply", lambda p: None if p["enabled"] is True and len(p["node_id_hex"]) == 64 and
                  p["addr"]["id"] == p["node_id_hex"] and p["conn_count"] == 0 else "wanted a running network host")
    client.send("sessions", {"any": "payload"})
    client.expect("sessions-reply", lambda p: None if p == {"sessions": []} else "wanted no sessions")
    # The daemon's supervisor takes the restart, and the connection carries
    # on after it.
    client.send("brain-restart")
    client.expect("brain-restarted", lambda p: None if p == {"honored": True} else "wanted honored true")
    client.send("brain-restart")
    client.expect("brain-restarted", lambda p: None if p == {"honored": True} else "wanted honored true")

    # A frame that is not an envelope ends the connection without an answer.
    body = b"not json"
    client.send_raw(struct.pack(">I", len(body)) + body)
    if not client.ends_without_a_byte():
        fail("a broken frame was answered")


def b64(text):
    return base64.b64encode(text.encode()).decode()


class Session:
    """What one client has seen of its sessions."""

    def __init__(self, client):
        self.client = client
        self.output = {}
        self.events = []

    def until(self, done, what, errors_expected=False):
        deadline = time.monotonic() + 60
        while not done():
            if time.monotonic() > deadline:
                fail("timed out waiting for " + what)
            event = self.client.recv()
            if event["kind"] == "output":
                p = event["payload"]
                self.output[p["session_id"]] = self.output.get(p["session_id"], b"") + base64.b64decode(p["data_b64"])
            elif event["kind"] == "error" and not errors_expected:
                fail("unexpected error %r while waiting for %s" % (event, what))
            else:
                self.events.append(event)

    def error(self, what):
        """The next error event's payload; other events are kept."""
        before = len(self.events)
        self.until(lambda: any(e["kind"] == "error" for e in self.events[before:]), what, errors_expected=True)
        return [e for e in self.events[before:] if e["kind"] == "error"][0]["payload"]

    def first(self, kind):
        for event in self.events:
            if event["kind"] == kind:
                return event["payload"]
        return None

    def shows(self, sid, text):
        return text.encode() in self.output.get(sid, b"")


def gone(pid):
    """True once the process has been reaped."""
    return not os.path.exists("/proc/%d" % pid)


def shell(path):
    controller = Client(path)
    controller.hello()
    seen = Session(controller)
    controller.send("spawn", {"program": "sh", "args": ["-i"], "rows": 24, "cols": 80,
                              "env": {"PS1": "$ ", "ENV": ""}})
    seen.until(lambda: seen.first("spawned") is not None, "spawned")
    spawned = seen.first("spawned")
    sid, pid = spawned["session_id"], spawned["pid"]
    if not isinstance(pid, int) or gone(pid):
        fail("spawned names no live program: %r" % spawned)

    # A viewer on a second connection.
    viewer = Client(path)
    viewer.hello()
    watched = Session(viewer)
    viewer.send("subscribe", {"session_id": sid, "from_seq": 0, "intent": "viewer"})
    watched.until(lambda: watched.first("subscribed") is not None and watched.first("size") is not None,
                  "the viewer's subscription")

    # The shell runs what is typed; the echo is the terminal's, the product
    # is the shell's.
    controller.send("input", {"session_id": sid, "data_b64": b64("echo kiv-$((6*7))\r"), "op_id": 1})
    seen.until(lambda: seen.shows(sid, "kiv-42") and seen.first("applied") is not None, "the command's output")
    if seen.first("applied") != {"session_id": sid, "op_id": 1, "applied_now": True}:
        fail("wanted the input applied: %r" % seen.first("applied"))

    # The controller resizes; the viewer hears of it, the shell sees it.
    controller.send("resize", {"session_id": sid, "rows": 40, "cols": 132})
    watched.until(lambda: any(e["kind"] == "size" and e["payload"]["rows"] == 40 for e in watched.events),
                  "the viewer's size event")
    controller.send("input", {"session_id": sid, "data_b64": b64("stty size\r")})
    seen.until(lambda: seen.shows(sid, "40 132"), "the new size in the shell")
    viewer.send("resize", {"session_id": sid, "rows": 10, "cols": 10})
    refusal = watched.error("the viewer's refused resize")
    if refusal != {"message": "resize is controller-exclusive: only the interactive controller may resize",
                   "request_kind": "resize"}:
        fail("wanted the controller-exclusive refusal, got %r" % refusal)

    controller.send("sessions")
    seen.until(lambda: seen.first("sessions-reply") is not None, "the sessions listing")
    rows = seen.first("sessions-reply")["sessions"]
    if len(rows) != 1 or rows[0]["session_id"] != sid or rows[0]["controller_by"] is not None:
        fail("unexpected listing %r" % rows)

    controller.send("kill", {"session_id": sid})
    seen.until(lambda: seen.first("exit") is not None, "the controller's exit event")
    watched.until(lambda: watched.first("exit") is not None, "the viewer's exit event")
    for payload in (seen.first("exit"), watched.first("exit")):
        if payload != {"session_id": sid, "code": 137}:
            fail("wanted exit code 137 (killed), got %r" % payload)
    deadline = time.monotonic() + 30
    while not gone(pid):
        if time.monotonic() > deadline:
            fail("the shell %d outlived its kill" % pid)
        time.sleep(0.05)
    controller.send("kill", {"session_id": sid})
    if seen.error("the second kill's refusal") != {"message": "no such session %d" % sid, "request_kind": "kill"}:
        fail("wanted no such session after the exit")
def connected(path):
    client = Client(path)
    client.hello()
    return client


def request(client, kind, payload, answer):
    """Sends one request and returns the payload of its answer."""
    client.send(kind, payload)
    event = client.recv()
    if event["kind"] != answer:
        fail("%s: expected %s, got %r" % (kind, answer, event))
    return event["payload"]


def net(a, b, c):
    status = request(connected(b), "net-status", None, "net-status-reply")
    if not status["enabled"] or not any("Ip" in x and x["Ip"].startswith("127.0.0.1:")
                                        for x in status["addr"]["addrs"]):
        fail("B's network host does not offer a loopback address: %r" % status)
    b_addr, b_id = status["addr"], status["node_id_hex"]
    a_id = request(connected(a), "net-status", None, "net-status-reply")["node_id_hex"]

    watcher = connected(b)
    watcher.send("net-presence-subscribe", {"from_seq": 0})

    # A dials B by address; the same op id again dials nothing.
    client = connected(a)
    dialed = request(client, "net-dial", {"addr": b_addr, "op_id": 1}, "net-dialed")
    if dialed["remote_id_hex"] != b_id or dialed["applied_now"] is not True or dialed["op_id"] != 1:
        fail("first dial: %r" % dialed)
    again = request(client, "net-dial", {"addr": b_addr, "op_id": 1}, "net-dialed")
    if again["conn_id"] != dialed["conn_id"] or again["applied_now"] is not False:
        fail("repeated dial: %r" % again)
    watcher.expect("net-presence-event", lambda p: None if p == {
        "seq": 0, "kind": "connected", "conn_id": 1, "remote_id_hex": a_id} else "wanted A connected")

    opened = request(client, "net-stream-open", {"conn_id": dialed["conn_id"], "op_id": 2}, "net-stream-opened")
    stream = opened["stream_id"]
    # A registry feed's first line: B's stream router leaves the stream to
    # its clients.
    feed = b'{"subnet":"home","node":"n1","label":"net"}\n'
    record = base64.b64encode(feed).decode()
    for applied in (True, False):
        sent = request(client, "net-stream-send", {"stream_id": stream, "data_b64": record, "op_id": 3},
                       "net-sent")
        if sent != {"stream_id": stream, "op_id": 3, "applied_now": applied}:
            fail("send with op id 3: %r" % sent)

    # On B, a client finds the stream with A's admitted subnet and reads it.
    reader = connected(b)
    deadline = time.time() + 60
    while True:
        streams = request(reader, "net-streams", None, "net-streams-reply")["streams"]
        if streams:
            break
        if time.time() > deadline:
            fail("B never saw A's stream")
        time.sleep(0.05)
    row = streams[0]
    if row["remote_id_hex"] != a_id or row["initiated_locally"] or row.get("admitted") != ["home"]:
        fail("B's stream row: %r" % row)
    reader.send("net-stream-subscribe", {"stream_id": row["stream_id"], "from_seq": 0})
    request(client, "net-stream-send", {"stream_id": stream, "data_b64": "", "op_id": 4, "finish": True},
            "net-sent")
    got = b""
    seq = 0
    while True:
        event = reader.recv()
        if event["kind"] == "net-stream-data":
            if event["payload"]["seq"] != seq:
                fail("stream data out of order: %r" % event)
            seq += 1
            got += base64.b64decode(event["payload"]["data_b64"])
            continue
        if event["kind"] != "net-stream-eof" or event["payload"]["next_seq"] != seq or "error" in event["payload"]:
            fail("wanted the clean end of the stream, got %r" % event)
        break
    if got != feed:
        fail("B read %r" % got)

    # C does not hold the seed: B refuses it and keeps only A.
    refused = connected(c)
    refused.send("net-dial", {"addr": b_addr, "op_id": 1})
    refused.expect_error("net-dial failed: seed-proof failed: peer is not a subnet member", "net-dial")
    status = request(connected(b), "net-status", None, "net-status-reply")
    if status["conn_count"] != 1:
        fail("B holds %d connections, wanted 1" % status["conn_count"])


def socket_of(runtime, home):
    return os.path.join(runtime, "kiv-core", "kiv-daemon-broker-%s.sock" % home_suffix(home))


def inject(path, translator):
    client = Client(path)
    client.hello()
    seen = Session(client)

    def spawn(endpoint, translation=None):
        request = {"program": "sh", "args": ["-c", "stty raw -echo; echo READY; exec cat"], "rows": 24, "cols": 80,
                   "endpoint": endpoint}
        if translation:
            request["translation_binary"] = translation
        before = len(seen.events)
        client.send("spawn", request)
        seen.until(lambda: any(e["kind"] == "spawned" for e in seen.events[before:]), "spawned")
        sid = [e for e in seen.events[before:] if e["kind"] == "spawned"][0]["payload"]["session_id"]
        seen.until(lambda: seen.shows(sid, "READY"), "the program's start")
        return sid

    def deliver(endpoint, text):
        before = len(seen.events)
        client.send("endpoint-input", {"endpoint": endpoint, "data_b64": b64(text)})
        seen.until(lambda: any(e["kind"] == "endpoint-injected" for e in seen.events[before:]), "endpoint-injected")
        reply = [e for e in seen.events[before:] if e["kind"] == "endpoint-injected"][0]["payload"]
        if reply["endpoint"] != endpoint:
            fail("endpoint-injected names %r" % reply)
        return reply["delivered"]

    # Raw: the bytes as they are.
    raw = spawn("agent-raw")
    if deliver("agent-raw", "plain-message") is not True:
        fail("a raw message was not delivered")
    seen.until(lambda: seen.shows(raw, "plain-message"), "the raw message")
    if deliver("agent-nobody", "x") is not False:
        fail("a message for an endpoint without a session was delivered")

    # Through the translation program, which types its own text for each.
    typed = spawn("agent-typed", translator)
    if deliver("agent-typed", "<EVENT type=\"msg\"/>") is not True:
        fail("the translated message was not delivered")
    seen.until(lambda: seen.shows(typed, "typed-by-translator"), "the translator's keys")
    for sid in (raw, typed):
        client.send("kill", {"session_id": sid})
    seen.until(lambda: len([e for e in seen.events if e["kind"] == "exit"]) >= 2, "both exits")


def main():
    runtime, home, check = sys.argv[1:4]
    path = socket_of(runtime, home)
    if check == "names":
        print(path)
    elif check == "session":
        session(path)
    elif check == "shell":
        shell(path)
    elif check == "inject":
        inject(path, sys.argv[4])
    elif check == "net":
        net(path, socket_of(runtime, sys.argv[4]), socket_of(runtime, sys.argv[5]))
    else:
        fail("unknown check " + check)


if __name__ == "__main__":
    main()
