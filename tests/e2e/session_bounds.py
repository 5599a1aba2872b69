#!/usr/bin/env python3
"""Programs that stop reading or flood, against the daemon's sessions.

session_bounds.py <runtime folder> <home folder> <scratch folder> <check>
  queue       4 MiB inputs to a program that never reads (`sleep`) are refused with
              "input queue full" once 16 MiB wait (the refused op id stays
              unapplied); one input of the largest size a frame carries goes
              to an empty queue
  endpoint    "endpoint-input" to the endpoint "" reaches no session
  paste       a program that prints (asking for the cursor) and never reads
              goes on printing after a 300 KB paste
  keyflood    a translation program that floods key commands during an
              injection is held back at 1,024 waiting commands; the next
              injection commits
  deaf        translation programs that keep their input open and never read
              it: 5,000 one-byte inputs and a 200 KB message leave other
              connections answered, and the message faults the translation
              with "stdin write failed"; prints the pids the caller checks
              after stopping the daemon
Every wait is bounded; a check that fails exits non-zero with a message.
"""
import base64
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from broker_client import Client, fail, socket_of  # noqa: E402

MIB = 1024 * 1024
# Each wait for the daemon; a loaded machine may be slow, a stuck one never answers.
PATIENCE = 60


def frame(kind, payload):
    body = json.dumps({"protocol_version": 1, "kind": kind, "payload": payload}).encode()
    return struct.pack(">I", len(body)) + body


def b64(data):
    return base64.b64encode(data).decode()


class Conn:
    """One client connection and what it has seen."""

    def __init__(self, path):
        self.client = Client(path)
        self.client.sock.settimeout(PATIENCE)
        self.client.hello()
        self.output = {}
        self.events = []

    def send(self, kind, payload=None):
        self.client.send(kind, payload)

    def next(self):
        try:
            event = self.client.recv()
        except socket.timeout:
            fail("no answer from the daemon within %d s" % PATIENCE)
        if event["kind"] == "output":
            p = event["payload"]
            sid = p["session_id"]
            self.output[sid] = self.output.get(sid, b"") + base64.b64decode(p["data_b64"])
        else:
            self.events.append(event)
        return event

    def until(self, done, what):
        deadline = time.monotonic() + PATIENCE
        while not done():
            if time.monotonic() > deadline:
                fail("timed out waiting for " + what)
            self.next()

    def take(self, kind, what):
        """The payload of the first unread event of `kind` (others are kept)."""
        for i, event in enumerate(self.events):
            if event["kind"] == kind:
                del self.events[i]
                return event["payload"]
        while True:
            event = self.next()
            if event["kind"] == kind:
                self.events.remove(event)
                return event["payload"]
            if event["kind"] == "error" and kind != "error":
                fail("%s: unexpected error %r" % (what, event["payload"]))

    def answer(self, what):
        """The next applied or error event."""
        while True:
            event = self.next()
            if event["kind"] in ("applied", "error"):
                self.events.remove(event)
                return event

    def spawn(self, program, args, endpoint="", translation=None, ready=None):
        request = {"program": program, "args": args, "rows": 24, "cols": 80, "endpoint": endpoint}
        if translation:
            request["translation_binary"] = translation
        self.send("spawn", request)
        spawned = self.take("spawned", "spawn")
        sid = spawned["session_id"]
        if ready:
            self.until(lambda: ready.encode() in self.output.get(sid, b""), "the program's start")
        return sid, spawned["pid"]

    def shows(self, sid, text):
        return text in self.output.get(sid, b"")

    def listing(self):
        self.send("sessions")
        return self.take("sessions-reply", "sessions")["sessions"]


def echo_session(conn, endpoint, translation=None):
    return conn.spawn("sh", ["-c", "stty raw -echo; echo READY; exec cat"], endpoint, translation, "READY")


def deaf_terminal(conn):
    """A program that never reads, on a terminal whose input fills (a
    canonical terminal would take and discard what does not fit a line)."""
    return conn.spawn("sh", ["-c", "stty raw -echo; echo READY; exec sleep 1000"], ready="READY")


def queue(path, scratch):
    conn = Conn(path)
    sid, _ = deaf_terminal(conn)
    chunk = b64(b"q" * (4 * MIB))
    outcomes = []
    for op in range(1, 9):
        if outcomes.count("full") == 2:
            break
        conn.send("input", {"session_id": sid, "data_b64": chunk, "op_id": op})
        event = conn.answer("input %d" % op)
        if event["kind"] == "applied":
            if event["payload"] != {"session_id": sid, "op_id": op, "applied_now": True}:
                fail("input %d: %r" % (op, event))
            outcomes.append("applied")
        else:
            if event["payload"] != {"message": "input queue full", "request_kind": "input"}:
                fail("input %d: %r" % (op, event))
            outcomes.append("full")
    accepted = outcomes.count("applied")
    # The writer holds the first chunk (or is about to take it): 16 MiB wait
    # behind it, and nothing past them.
    if accepted not in (4, 5) or outcomes != ["applied"] * accepted + ["full"] * 2:
        fail("4 MiB inputs to a program that does not read: %r" % outcomes)
    # A refused op id was not applied: it is refused again, not deduplicated.
    conn.send("input", {"session_id": sid, "data_b64": chunk, "op_id": len(outcomes)})
    again = conn.answer("the refused op id again")
    if again["kind"] != "error":
        fail("the refused op id was applied: %r" % again)

    # An empty queue takes the largest input a frame carries.
    big_sid, _ = deaf_terminal(conn)
    size = 12 * MIB - 4096
    conn.send("input", {"session_id": big_sid, "data_b64": b64(b"b" * size), "op_id": 1})
    event = conn.answer("the large input")
    if event != {"protocol_version": 1, "kind": "applied",
                 "payload": {"session_id": big_sid, "op_id": 1, "applied_now": True}}:
        fail("a %d-byte input to an empty queue: %r" % (size, event))
    for s in (sid, big_sid):
        conn.send("kill", {"session_id": s})


def endpoint(path, scratch):
    conn = Conn(path)
    sid, _ = echo_session(conn, "")
    conn.send("endpoint-input", {"endpoint": "", "data_b64": b64(b"rm -rf ~/oops\r")})
    reply = conn.take("endpoint-injected", "endpoint-injected")
    if reply != {"endpoint": "", "delivered": False}:
        fail("a message for the endpoint \"\": %r" % reply)
    conn.send("input", {"session_id": sid, "data_b64": b64(b"MARK")})
    conn.until(lambda: conn.shows(sid, b"MARK"), "the marker typed after the message")
    if conn.shows(sid, b"oops"):
        fail("the message for the endpoint \"\" was typed: %r" % conn.output[sid])
    conn.send("kill", {"session_id": sid})


def paste(path, scratch):
    conn = Conn(path)
    # Prints a numbered line asking for the cursor every 10 ms; reads nothing.
    script = 'stty raw -echo; i=0; while :; do i=$((i+1)); printf "frame %d\\033[6n\\r\\n" $i; sleep 0.01; done'
    sid, _ = conn.spawn("sh", ["-c", script])
    conn.until(lambda: conn.shows(sid, b"frame 5\x1b"), "the first frames")
    text = b"".join(b"pasted line %06d " % i + b"x" * 80 + b"\r" for i in range(3200))  # about 300 KB
    conn.send("input", {"session_id": sid, "data_b64": b64(text)})
    conn.listing()  # served after the input: the paste is queued
    frames = lambda: conn.output.get(sid, b"").count(b"\x1b[6n")
    before = frames()
    conn.until(lambda: frames() >= before + 50, "50 more frames after the paste (the output froze)")
    conn.send("kill", {"session_id": sid})


TRANSLATOR_FLOOD = r'''#!/usr/bin/env python3
import fcntl, json, os, select, sys
count_file = sys.argv[0] + ".count"
line = b'{"text":"x"}\n'
def out(data):
    os.write(1, data)
events = 0
for raw in sys.stdin:
    message = json.loads(raw)
    if message["type"] != "event":
        continue
    events += 1
    if events == 1:
        # The worker sleeps while the flood comes: what it lets wait is all
        # the daemon reads.
        out(b'{"delay_ms":3000}\n')
        flags = fcntl.fcntl(1, fcntl.F_GETFL)
        fcntl.fcntl(1, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        written, pending = 0, b""
        while written < 100000:
            if not pending:
                pending = line
            try:
                n = os.write(1, pending)
            except BlockingIOError:
                n = 0
            pending = pending[n:]
            if not pending and n:
                written += 1
            if n == 0 and not select.select([], [1], [], 1.0)[1]:
                break  # held back for a second: the daemon stopped reading
        fcntl.fcntl(1, fcntl.F_SETFL, flags)
        out(pending)
        with open(count_file + ".tmp", "w") as f:
            f.write(str(written))
        os.rename(count_file + ".tmp", count_file)
        out(b'{"commit":true}\n')
    else:
        out(b'{"text":"LATER"}\n{"commit":true}\n')
'''


def keyflood(path, scratch):
    translator = os.path.join(scratch, "flooder")
    with open(translator, "w") as f:
        f.write(TRANSLATOR_FLOOD)
    os.chmod(translator, 0o700)
    conn = Conn(path)
    sid, _ = echo_session(conn, "agent-flood", translator)
    conn.send("endpoint-input", {"endpoint": "agent-flood", "data_b64": b64(b"<EVENT first/>")})
    if conn.take("endpoint-injected", "the first message") != {"endpoint": "agent-flood", "delivered": True}:
        fail("the first message was not handed to the translation program")
    deadline = time.monotonic() + PATIENCE
    while not os.path.exists(translator + ".count"):
        if time.monotonic() > deadline:
            fail("the flooding program never finished its flood")
        time.sleep(0.05)
    written = int(open(translator + ".count").read())
    # What the program could write: the commands waiting (1,024), one in the
    # reader's hand, the reader's buffer and the pipe.
    line = len(b'{"text":"x"}\n')
    bound = 1024 + 1 + (8192 // line + 1) + (65536 // line + 1)
    if written > bound:
        fail("the program wrote %d key commands while the worker slept (at most %d may be held)" % (written, bound))
    conn.send("endpoint-input", {"endpoint": "agent-flood", "data_b64": b64(b"<EVENT later/>")})
    if conn.take("endpoint-injected", "the later message") != {"endpoint": "agent-flood", "delivered": True}:
        fail("the later message was not handed to the translation program")
    conn.until(lambda: conn.shows(sid, b"LATER"), "the later injection's text")
    conn.send("kill", {"session_id": sid})


def deaf(path, scratch):
    translator = os.path.join(scratch, "deaf")
    with open(translator, "w") as f:
        f.write("#!/bin/sh\necho $$ >> '%s.pids'\nexec sleep 100000\n" % translator)
    os.chmod(translator, 0o700)
    conn = Conn(path)
    faulted, faulted_pid = echo_session(conn, "agent-deaf", translator)
    idle, idle_pid = echo_session(conn, "agent-deaf-idle", translator)
    # The operator types: one "input" line to each program per keystroke,
    # far more than their pipes hold.
    burst = b"".join(frame("input", {"session_id": s, "data_b64": b64(b"k")})
                     for _ in range(5000) for s in (faulted, idle))
    try:
        conn.client.sock.sendall(burst)
    except socket.timeout:
        fail("the daemon stopped reading a client that typed into a session with a stuck translation program")
    conn.send("endpoint-input", {"endpoint": "agent-deaf", "data_b64": b64(b"m" * 200000)})

    # Another connection is answered meanwhile, for the same sessions too.
    other = Conn(path)
    other.send("input", {"session_id": faulted, "data_b64": b64(b"o"), "op_id": 1})
    if other.answer("another client's input")["kind"] != "applied":
        fail("another client's input was not applied")
    if len(other.listing()) != 2:
        fail("another client's listing")

    reply = conn.take("endpoint-injected", "the message to the stuck program")
    if reply != {"endpoint": "agent-deaf", "delivered": False}:
        fail("the message the program never read: %r" % reply)
    log = os.path.join(scratch, "log")
    deadline = time.monotonic() + PATIENCE
    want = "TRANSLATION_FAULT: stdin write failed — terminating binary, reverting to raw inject"
    while want not in open(log, encoding="utf-8", errors="replace").read():
        if time.monotonic() > deadline:
            fail("no fault line for the program that never read")
        time.sleep(0.05)
    # Raw from now on.
    conn.send("endpoint-input", {"endpoint": "agent-deaf", "data_b64": b64(b"RAW-AFTER")})
    if conn.take("endpoint-injected", "the raw message") != {"endpoint": "agent-deaf", "delivered": True}:
        fail("the message after the fault was not delivered raw")
    conn.until(lambda: conn.shows(faulted, b"RAW-AFTER"), "the raw message typed")
    pids = [int(p) for p in open(translator + ".pids").read().split()]
    # The session programs and translation programs, for the caller.
    print(" ".join(str(p) for p in [faulted_pid, idle_pid] + pids))


def main():
    runtime, home, scratch, check = sys.argv[1:5]
    checks = {"queue": queue, "endpoint": endpoint, "paste": paste, "keyflood": keyflood, "deaf": deaf}
    checks[check](socket_of(runtime, home), scratch)


if __name__ == "__main__":
    main()
