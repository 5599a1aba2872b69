#!/usr/bin/env python3
"""The hostile-peer checks of mesh_hostile_e2e.sh.

mesh_hostile.py <runtime folder> <home A> <home B> <kiv-mesh-peer> <B's error log>
Each check names what must hold; the first that does not ends with a message.
"""
import base64
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker_client as bc  # noqa: E402


def status(path):
    return bc.request(bc.connected(path), "net-status", None, "net-status-reply")


def dial(path, addr):
    """Dials from the daemon at `path`; the reply, or the error payload."""
    client = bc.connected(path)
    client.send("net-dial", {"addr": addr})
    event = client.recv()
    return event["kind"], event["payload"]


def dials_both_ways(a, b, a_addr, b_addr, what):
    for (frm, to, name) in ((a, b_addr, "A to B"), (b, a_addr, "B to A")):
        started = time.monotonic()
        kind, payload = dial(frm, to)
        if kind != "net-dialed":
            bc.fail("%s: net-dial %s failed: %r" % (what, name, payload))
        took = time.monotonic() - started
        print("%s: net-dial %s in %.3f s" % (what, name, took))


class Peer:
    """A hostile kiv-mesh-peer; its lines are read as they come."""

    def __init__(self, tool, *args):
        self.proc = subprocess.Popen([tool, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def line(self, prefix):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            text = self.proc.stdout.readline()
            if not text:
                break
            if text.startswith(prefix):
                return text.split()
            if text.startswith("fail"):
                bc.fail("the hostile peer failed: " + text.strip())
        bc.fail("the hostile peer never said %r" % prefix)

    def end(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def log_line(path, pattern):
    """The first line of the log matching `pattern`, waiting up to 30 s."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(path, errors="replace") as f:
            for text in f:
                if re.search(pattern, text):
                    return text.strip()
        time.sleep(0.05)
    bc.fail("B never logged a line like %r" % pattern)


def main():
    runtime, home_a, home_b, tool, b_log = sys.argv[1:6]
    a, b = bc.socket_of(runtime, home_a), bc.socket_of(runtime, home_b)
    a_addr, b_addr = status(a)["addr"], status(b)["addr"]
    b_json = bc.json.dumps(b_addr)

    # 1,100 handshakes that never read: each gets a Retry and nothing more.
    never = Peer(tool, "flood", "never-read", "1100", b_json, "127.0.0.2")
    never.line("sent")
    dials_both_ways(a, b, a_addr, b_addr, "1,100 unread handshakes")
    never.end()

    # 1,100 from one address past the Retry, then silent: 16 slots at most,
    # the rest turned away, which B counts.
    stall = Peer(tool, "flood", "stall", "1100", b_json, "127.0.0.3")
    stall.line("sent")
    dials_both_ways(a, b, a_addr, b_addr, "1,100 stalled handshakes")
    counted = log_line(b_log, r"NET_HOST: turned away by a budget: \d+ since the last line, one from 127\.0\.0\.3:")
    print("B: " + counted)
    stall.end()

    # Before its proof a stranger is offered one stream and 128 KiB: a
    # second stream waits, and of 1 MiB the transport takes what the window
    # and the one proof frame B reads allow.
    unproven = Peer(tool, "unproven", b_json, "127.0.0.4")
    offered = unproven.line("offered")
    if offered[1:] != ["1", "131072", "131072"]:
        bc.fail("an unproven peer was offered %r, wanted 1 stream and 131072 bytes" % offered[1:])
    taken = unproven.line("taken")
    if int(taken[1]) > 131072 + 65540 or taken[3] != "waited":
        bc.fail("an unproven peer got %r" % taken)
    print("unproven: offered %s, %s" % (" ".join(offered[1:]), " ".join(taken[1:])))
    unproven.end()
    log_line(b_log, r"NET_HOST: proof failed: \d+ since the last line, one from 127\.0\.0\.4:")

    # A send on a finished stream is refused, the second time as the first.
    client = bc.connected(a)
    dialed = bc.request(client, "net-dial", {"addr": b_addr}, "net-dialed")
    stream = bc.request(client, "net-stream-open", {"conn_id": dialed["conn_id"]}, "net-stream-opened")["stream_id"]
    record = base64.b64encode(b"{}\n").decode()
    bc.request(client, "net-stream-send", {"stream_id": stream, "data_b64": record, "op_id": 1, "finish": True},
               "net-sent")
    for _ in range(2):
        client.send("net-stream-send", {"stream_id": stream, "data_b64": record})
        client.expect_error("stream already finished", "net-stream-send")

    # A member opens 150 streams (past the 100 it may have open; each 100
    # more cost one 5 s grace), each "{}\n" and its end, which nobody on B
    # answers: every open succeeds, as B resets each unanswered stream after
    # its grace.
    started = time.monotonic()
    for i in range(150):
        opened = bc.request(client, "net-stream-open", {"conn_id": dialed["conn_id"]}, "net-stream-opened")
        bc.request(client, "net-stream-send", {"stream_id": opened["stream_id"], "data_b64": record, "op_id": 100 + i,
                                               "finish": True}, "net-sent")
    print("150 unanswered streams opened in %.1f s" % (time.monotonic() - started))

    # Loopback pairs finished both ways and read to their ends leave the
    # listing (300 pairs of 60 kB: the rows go at any count).
    loop = bc.request(client, "net-dial-loopback", None, "net-dialed")["conn_id"]
    reader = bc.connected(a)
    data = base64.b64encode(b"p" * 60000).decode()
    for i in range(300):
        op = bc.request(client, "net-stream-open", {"conn_id": loop}, "net-stream-opened")["stream_id"]
        bc.request(client, "net-stream-send", {"stream_id": op, "data_b64": data, "op_id": 1000 + 2 * i,
                                               "finish": True}, "net-sent")
        bc.request(client, "net-stream-send", {"stream_id": op - 1, "data_b64": "", "op_id": 1001 + 2 * i,
                                               "finish": True}, "net-sent")
        for sid in (op - 1, op):
            reader.send("net-stream-subscribe", {"stream_id": sid, "from_seq": 0})
            while reader.recv()["kind"] != "net-stream-eof":
                pass
    deadline = time.monotonic() + 30
    while True:
        rows = [r for r in bc.request(client, "net-streams", None, "net-streams-reply")["streams"]
                if r["conn_id"] == loop]
        if not rows:
            break
        if time.monotonic() > deadline:
            bc.fail("%d loopback rows stayed listed" % len(rows))
        time.sleep(0.1)


if __name__ == "__main__":
    main()
