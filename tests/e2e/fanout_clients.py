#!/usr/bin/env python3
"""Clients of the real daemon that stop reading for a moment while a
program prints, against the broker's output fan-out.

fanout_clients.py <runtime folder> <home folder> <row>
  viewer_pause      a viewer that reads nothing while 1,500 chunks are
                    printed keeps its subscription and then receives every
                    seq in order
  controller_pause  the controller reads nothing while 6,000 chunks are
                    printed (more than its queue holds): it then receives
                    every seq in order
  past_ring         a viewer that reads nothing while 6,500 chunks are
                    printed (more than the ring holds) receives every seq
                    in order up to where it fell behind, then one
                    "viewer_evicted", and nothing after it
The program prints numbered lines one write each until it reads a byte, so
the number of chunks is counted by the client that reads, whatever sizes
the terminal gives the reads. Every wait is bounded; a check that fails
exits non-zero with a message.
"""
import base64
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from broker_client import Client, fail, socket_of  # noqa: E402

PATIENCE = 60
RING = 4096

# Raw terminal; READY; waits for a byte; numbered 1,000-byte lines, one
# write each and a short rest between them (its first argument, in seconds:
# with a rest a client that reads keeps up), until a byte comes; then DONE,
# and a TICK line for every byte it reads.
PROGRAM = r"""
import os, select, sys, time, tty
rest = float(sys.argv[1])
tty.setraw(0)
os.write(1, b"READY\r\n")
os.read(0, 1)
i = 0
while not select.select([0], [], [], 0)[0]:
    os.write(1, b"%07d " % i + b"x" * 990 + b"\r\n")
    i += 1
    if rest:
        time.sleep(rest)
os.read(0, 1)
os.write(1, b"DONE\r\n")
while os.read(0, 1):
    os.write(1, b"TICK\r\n")
"""


class Conn:
    def __init__(self, path):
        self.client = Client(path)
        self.client.sock.settimeout(PATIENCE)
        self.client.hello()
        self.seqs = []
        self.data = b""
        self.evicted = False

    def send(self, kind, payload=None):
        self.client.send(kind, payload)

    def next(self):
        event = self.client.recv()
        if event["kind"] == "output":
            p = event["payload"]
            self.seqs.append(p["seq"])
            self.data += base64.b64decode(p["data_b64"])
            if len(self.data) > 4096:
                self.data = self.data[-4096:]
        elif event["kind"] == "viewer_evicted":
            self.evicted = True
        elif event["kind"] == "error":
            fail("the broker answered an error: %r" % event)
        return event

    def until(self, done, what):
        deadline = time.monotonic() + PATIENCE
        while not done():
            if time.monotonic() > deadline:
                fail("timed out waiting for " + what)
            self.next()


def spawn(conn, rest=0.0002):
    conn.send("spawn", {"program": "python3", "args": ["-c", PROGRAM, str(rest)], "rows": 24, "cols": 80})
    while True:
        event = conn.next()
        if event["kind"] == "spawned":
            sid = event["payload"]["session_id"]
            break
    conn.until(lambda: b"READY" in conn.data, "the program's start")
    return sid


def attach(path, sid, intent):
    """A connection that subscribes and reads nothing more (the answer and
    the first frames wait in its socket)."""
    conn = Conn(path)
    conn.send("subscribe", {"session_id": sid, "from_seq": 0, "intent": intent, "by": "paused"})
    return conn


def print_until(reader, sid, chunks):
    """Starts the program, lets `reader` read until it has seen `chunks`
    chunks, stops the program and reads on to its DONE."""
    reader.send("input", {"session_id": sid, "data_b64": base64.b64encode(b"g").decode()})
    reader.until(lambda: len(reader.seqs) >= chunks, "%d chunks" % chunks)
    reader.send("input", {"session_id": sid, "data_b64": base64.b64encode(b"ss").decode()})
    reader.until(lambda: b"DONE" in reader.data, "the program's DONE")
    last = reader.seqs[-1]
    if reader.seqs != list(range(reader.seqs[0], last + 1)):
        fail("the reading client missed chunks")
    return last


def read_paused(conn, last, poke):
    """What a paused connection receives once it reads: its seqs, in full
    up to `last` or up to "viewer_evicted", or up to the first seq that
    skips some. When nothing comes for a second, `poke` has the program
    print one more line, which a client that lost chunks receives with a
    seq past the ones it lacks."""
    deadline = time.monotonic() + PATIENCE
    conn.client.sock.settimeout(1)
    while not conn.evicted and not (conn.seqs and conn.seqs[-1] >= last):
        if conn.seqs and conn.seqs[-1] != len(conn.seqs) - 1:
            break
        if time.monotonic() > deadline:
            fail("timed out waiting for the paused client's stream")
        try:
            conn.next()
        except TimeoutError:
            poke()
    conn.client.sock.settimeout(PATIENCE)
    return conn.seqs


def tick(reader, sid):
    reader.send("input", {"session_id": sid, "data_b64": base64.b64encode(b"t").decode()})
    reader.until(lambda: b"TICK" in reader.data[-16:], "a TICK")


def contiguous(seqs, what):
    if seqs != list(range(len(seqs))):
        gaps = [b for a, b in zip(seqs, seqs[1:]) if b != a + 1]
        fail("%s: %d chunks, not every seq from 0 in order (first break before %r)" % (what, len(seqs), gaps[:1]))


def viewer_pause(path):
    controller = Conn(path)
    sid = spawn(controller)
    paused = attach(path, sid, "viewer")
    last = print_until(controller, sid, 1500)
    seqs = read_paused(paused, last, lambda: tick(controller, sid))
    if paused.evicted:
        fail("the paused viewer was evicted after %d chunks of %d" % (len(seqs), last + 1))
    contiguous(seqs, "the paused viewer")
    controller.send("kill", {"session_id": sid})


def controller_pause(path):
    spawner = Conn(path)
    sid = spawn(spawner)
    reader = Conn(path)
    reader.send("subscribe", {"session_id": sid, "from_seq": 0, "intent": "viewer"})
    # The spawner gives control to a labelled controller that reads nothing.
    paused = attach(path, sid, "control")
    reader.until(lambda: len(reader.seqs) >= 1, "the reader's backlog")
    last = print_until(reader, sid, 6000)
    seqs = read_paused(paused, last, lambda: tick(reader, sid))
    contiguous(seqs, "the paused controller")
    spawner.send("kill", {"session_id": sid})


def past_ring(path):
    controller = Conn(path)
    # No rest: the paused viewer's writer waits on its full socket from the
    # first chunks, and the broker drops a client that takes no data for
    # 10 s, so the ring must pass it well within that on a loaded machine.
    sid = spawn(controller, rest=0)
    paused = attach(path, sid, "viewer")
    last = print_until(controller, sid, RING + 256 + 2000)
    seqs = read_paused(paused, last, lambda: tick(controller, sid))
    if not paused.evicted:
        fail("a viewer paused past the ring was not evicted (%d chunks)" % len(seqs))
    contiguous(seqs, "the evicted viewer")
    # Nothing after the marker: the connection is answered next.
    paused.send("sessions")
    event = paused.next()
    if event["kind"] != "sessions-reply":
        fail("a frame after viewer_evicted: %r" % event)
    controller.send("kill", {"session_id": sid})


ROWS = {"viewer_pause": viewer_pause, "controller_pause": controller_pause, "past_ring": past_ring}

if __name__ == "__main__":
    runtime, home, row = sys.argv[1:4]
    ROWS[row](socket_of(runtime, home))
