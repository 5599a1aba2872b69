#!/usr/bin/env python3
"""The checks of router_e2e.sh: streams A (and C) open on B reach B's
components through its stream router, or are refused.

router_e2e.py <runtime folder> <home A> <home B> <home C> <B's error log>
Each check names what must hold; the first that does not ends with a message.
"""
import base64
import hashlib
import itertools
import json
import os
import random
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker_client as bc  # noqa: E402

# What one net-stream-send carries at most, well inside a frame.
PIECE = 1 << 20

# Op ids of A's sends (a send with one is answered once it went through).
OP_IDS = itertools.count(1000)


def status(path):
    return bc.request(bc.connected(path), "net-status", None, "net-status-reply")


def write_json(path, value):
    """As the stores write: a whole new file renamed over the old one."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp-e2e"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


class Peer:
    """A daemon's broker, as a client that opens streams on one connection."""

    def __init__(self, path, addr):
        self.path = path
        self.client = bc.connected(path)
        self.conn = bc.request(self.client, "net-dial", {"addr": addr}, "net-dialed")["conn_id"]

    def open(self):
        return bc.request(self.client, "net-stream-open", {"conn_id": self.conn}, "net-stream-opened")["stream_id"]

    def send(self, stream, data, finish=False):
        """Sends until B asks A to stop (B has refused or answered the stream)."""
        for at in range(0, max(len(data), 1), PIECE):
            piece = data[at:at + PIECE]
            last = at + PIECE >= len(data)
            self.client.send("net-stream-send", {"stream_id": stream, "data_b64": base64.b64encode(piece).decode(),
                                                 "finish": finish and last, "op_id": next(OP_IDS)})
            event = self.client.recv()
            if event["kind"] == "error" and "stream stopped by peer" in event["payload"]["message"]:
                return
            if event["kind"] != "net-sent":
                bc.fail("net-stream-send: %r" % event)

    def answer(self, stream):
        """Everything B sends back on the stream, and how it ended."""
        reader = bc.connected(self.path)
        reader.send("net-stream-subscribe", {"stream_id": stream, "from_seq": 0})
        got = b""
        while True:
            event = reader.recv()
            payload = event["payload"]
            if event["kind"] == "net-stream-data" and payload["stream_id"] == stream:
                got += base64.b64decode(payload["data_b64"])
            elif event["kind"] == "net-stream-eof" and payload["stream_id"] == stream:
                return got, payload.get("error")
            elif event["kind"] == "error":
                bc.fail("subscribing to stream %d: %r" % (stream, payload))

    def exchange(self, data):
        stream = self.open()
        self.send(stream, data, finish=True)
        return self.answer(stream)


def reply_of(got, what):
    got, error = got
    lines = got.split(b"\n")
    if error is not None or len(lines) != 2 or lines[1] != b"":
        bc.fail("%s: wanted one reply and a clean end, got %r (%r)" % (what, got, error))
    return json.loads(lines[0])


def log_lines(path, pattern):
    with open(path, errors="replace") as f:
        return [line.strip() for line in f if re.search(pattern, line)]


def await_line(path, pattern, limit=30):
    """The one line of the log matching `pattern`, waiting up to `limit` s."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        lines = log_lines(path, pattern)
        if lines:
            time.sleep(0.2)  # a second line would follow at once
            lines = log_lines(path, pattern)
            if len(lines) != 1:
                bc.fail("B logged %d lines like %r: %r" % (len(lines), pattern, lines))
            return lines[0]
        time.sleep(0.05)
    bc.fail("B never logged a line like %r" % pattern)


def line(record):
    return (json.dumps(record, separators=(",", ":")) + "\n").encode()


def push(xfer_id, path, content, total=None, digest=None):
    return line({"kind": "push", "xfer_id": xfer_id, "path": path,
                 "total": len(content) if total is None else total,
                 "sha256": digest or hashlib.sha256(content).hexdigest()})


def chunk(offset, data):
    return line({"offset": offset, "data_b64": base64.b64encode(data).decode()})


def commit(length):
    return line({"commit": length})


REST = {"kind": "request", "endpoint": "agent-1", "event": "suspend", "op_id": "a:1"}


def main():
    runtime, home_a, home_b, home_c, b_log = sys.argv[1:6]
    a, b, c = (bc.socket_of(runtime, h) for h in (home_a, home_b, home_c))
    b_addr = status(b)["addr"]
    a_id, c_id = status(a)["node_id_hex"], status(c)["node_id_hex"]
    refused = lambda peer, why: r"STREAM_REFUSED:%s: %s" % (peer, why)
    peer = Peer(a, b_addr)

    # A silent stream first: it is refused at the 10 s bound while the rest runs.
    silent = peer.open()
    peer.send(silent, b'{"kind":"request"')
    silent_since = time.monotonic()

    # A rest request reaches B's rest handler with A's admission ("home"):
    # the endpoint is visible there, and the event is applied.
    reply = reply_of(peer.exchange(line(REST)), "rest request")
    if reply != {"kind": "reply", "outcome": "edge", "detail": reply.get("detail")} or "->" not in reply["detail"]:
        bc.fail("rest request: %r" % reply)
    print("rest request: %s" % reply["detail"])

    # The shell link judges the peer by the id its connection proved.
    link = {"kind": "request", "owner": "agent-9", "shell_ref": "term", "action": "relink", "args": [], "op_id": "l1"}
    reply = reply_of(peer.exchange(line(link)), "shell-link request")
    if reply.get("outcome") != "no_shell":
        bc.fail("shell-link request: %r" % reply)
    print("B: " + await_line(b_log, r"SHELL_LINK_REFUSED:%s: peer hosts no such owner" % a_id))

    # A first line over three sends is classified once: one reply.
    stream = peer.open()
    whole = line(dict(REST, op_id="a:2"))
    for piece in (whole[:7], whole[7:30], whole[30:]):
        peer.send(stream, piece)
        time.sleep(0.1)
    peer.send(stream, b"", finish=True)
    reply = reply_of(peer.answer(stream), "split rest request")
    if reply.get("kind") != "reply" or reply.get("outcome") not in ("edge", "no_edge"):
        bc.fail("split rest request: %r" % reply)

    # Streams that reach no handler: stopped at once, one line each.
    for data, why in ((b'{"kind":"nonsense"}\n', "first line fits no stream family"),
                      (b"x" * (70 * 1024) + b"\n", "first line longer than 65536 bytes"),
                      (b"not json\n", "first line is not JSON: "),
                      (b'{"kind":"request","sync_id":"s"}\n', "no handler for Sync streams")):
        got, error = peer.exchange(data)
        if got or error is None:
            bc.fail("%s: B answered %r (%r), wanted its stream reset" % (why, got, error))
        print("B: " + await_line(b_log, refused(a_id, re.escape(why))))

    # A connection admitted nowhere (C proves only B's previous seed).
    got, error = Peer(c, b_addr).exchange(line(REST))
    if got or error is None:
        bc.fail("C's stream: B answered %r (%r)" % (got, error))
    print("B: " + await_line(b_log, refused(c_id, "the connection is admitted nowhere")))

    xfer(peer, home_b, a_id)

    got, error = peer.answer(silent)
    took = time.monotonic() - silent_since
    if got or error is None or took < 9:
        bc.fail("silent stream: %r (%r) after %.1f s" % (got, error, took))
    print("B: " + await_line(b_log, refused(a_id, "no first line within 10 s")))

    # None of these reached a handler: B refused exactly these six.
    lines = log_lines(b_log, "STREAM_REFUSED:")
    if len(lines) != 6:
        bc.fail("B logged %d refusals: %r" % (len(lines), lines))


def xfer(peer, home_b, a_id):
    root = os.path.join(home_b, "xfer", a_id)
    final = os.path.join(root, "sub", "f.bin")

    # 10 MiB in shuffled chunks, one of them twice, lands byte-exact; a
    # replay of the whole push leaves it so.
    content = random.Random(58).randbytes(10 << 20)
    offsets = list(range(0, len(content), 64 << 10))
    random.Random(7).shuffle(offsets)
    offsets.append(offsets[5])
    data = push("x:1", "sub/f.bin", content) + b"".join(chunk(o, content[o:o + (64 << 10)]) for o in offsets)
    data += commit(len(content))
    for what in ("10 MiB push", "its replay"):
        started = time.monotonic()
        reply = reply_of(peer.exchange(data), what)
        if reply.get("outcome") != "ok":
            bc.fail("%s: %r" % (what, reply))
        with open(final, "rb") as f:
            if f.read() != content:
                bc.fail("%s: %s does not hold the pushed bytes" % (what, final))
        print("%s: %s in %.2f s" % (what, reply["detail"], time.monotonic() - started))
    leftovers = [n for n in os.listdir(os.path.dirname(final)) if n != "f.bin"]
    if leftovers:
        bc.fail("left beside the file: %r" % leftovers)

    # Refused, with nothing committed.
    outside = os.path.join(home_b, "outside")
    os.makedirs(outside)
    os.symlink(outside, os.path.join(root, "link"))
    abcd = b"abcd"
    bad_paths = ["../escape.txt", "sub/../../escape.txt", "/x", "C:\\Windows\\system32", "c:notes.txt",
                 "\\\\srv\\share\\x"]
    cases = [(push("p%d" % i, p, abcd) + chunk(0, abcd) + commit(4),
              "refused path %s: must be root-relative" % json.dumps(p)) for i, p in enumerate(bad_paths)]
    cases += [(push("e%d" % i, p, abcd) + chunk(0, abcd) + commit(4), "refused empty path")
              for i, p in enumerate(["", ".", "./."])]
    incomplete = "incomplete transfer %s: temp holds neither 4 bytes nor a committed final"
    cases += [
        (push("s1", "link/f.bin", abcd) + chunk(0, abcd) + commit(4),
         "cannot make the folder link: refused link: a symbolic link"),
        # A gap the file system fills with zeros: those zeros' digest is no pass.
        (push("g1", "gap.bin", b"ab\0\0") + chunk(0, b"ab") + chunk(3, b"\0") + commit(4), incomplete % "g1"),
        (push("w1", "wrong.bin", b"abcX") + chunk(0, abcd) + commit(4), incomplete % "w1"),
        (push("t1", "past.bin", abcd) + chunk(2, b"cde") + commit(4), "chunk [2, 5) ends past the declared total 4"),
        (push("o1", "wrap.bin", abcd) + chunk((1 << 64) - 2, abcd) + commit(4),
         "chunk at offset 18446744073709551614 of 4 bytes ends past 2^64"),
        (push("c1", "cap.bin", b"", total=(1 << 30) + 1), "total 1073741825 is over the cap of 1073741824 bytes"),
    ]
    for data, detail in cases:
        reply = reply_of(peer.exchange(data), detail)
        if reply.get("outcome") != "fail" or not reply.get("detail", "").startswith(detail):
            bc.fail("wanted a failure %r, got %r" % (detail, reply))
    # Stale bytes under a reused id: the first push leaves "abcd" in the
    # part file; a push of "abcX" under that id sends only its last byte.
    reply_of(peer.exchange(push("r1", "stale.bin", abcd) + chunk(0, b"abc")), "first push of r1")
    reply = reply_of(peer.exchange(push("r1", "stale.bin", b"abcX") + chunk(3, b"X") + commit(4)), "stale r1")
    if reply.get("detail") != incomplete % "r1":
        bc.fail("stale bytes under a reused id: %r" % reply)
    for name in ("gap.bin", "wrong.bin", "past.bin", "wrap.bin", "cap.bin", "stale.bin"):
        if os.path.exists(os.path.join(root, name)):
            bc.fail("%s was committed" % name)
    if os.listdir(outside) or os.path.exists(os.path.join(home_b, "escape.txt")) or \
            os.path.exists(os.path.join(home_b, "xfer", "escape.txt")):
        bc.fail("a push wrote outside its root")
    print("refused pushes: %d, nothing committed" % (len(cases) + 1))


if __name__ == "__main__":
    main()
