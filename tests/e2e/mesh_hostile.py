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
import threading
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


# The first line of a registry feed: B's stream router gives such a stream
# back for a broker client to read from its start.
FEED = b'{"subnet":"home","node":"n1","label":"hostile"}\n'

# What B may hold of one stream nobody reads there: its log's budget, the
# stream's transport window included.
LOG_BUDGET = 4 << 20
PIECE = 1 << 20


def take_registry_offers(path):
    """A daemon's brain reads registry streams. The client returned takes
    their offers over (the latest client to ask is offered them) and reads
    none, so such streams are left to whoever subscribes, as any other; it
    must stay open while they are used: with it gone, they are refused."""
    taker = bc.connected(path)
    taker.send("net-family-subscribe", {"family": "Registry"})
    # A request with an answer: the one before it has been served.
    bc.request(taker, "net-streams", None, "net-streams-reply")
    return taker


def unread_streams(a, b, b_addr, a_id):
    """A member sends 400 MiB on each of 3 streams nobody on B reads: each
    send past what B's budgets hold waits for credit and fails at the bound;
    a subscribe from 0 on B then gets every chunk B took, in order, and no
    more than the budget."""
    taker = take_registry_offers(b)
    client = bc.connected(a)
    conn = bc.request(client, "net-dial", {"addr": b_addr}, "net-dialed")["conn_id"]
    listed = lambda: bc.request(bc.connected(b), "net-streams", None, "net-streams-reply")["streams"]
    before = {r["stream_id"] for r in listed()}
    streams = [bc.request(client, "net-stream-open", {"conn_id": conn}, "net-stream-opened")["stream_id"]
               for _ in range(3)]
    # Each opens as a registry feed, which B's stream router leaves whole to
    # a broker client.
    for stream in streams:
        bc.request(client, "net-stream-send", {"stream_id": stream, "data_b64": base64.b64encode(FEED).decode(),
                                               "op_id": 900000 + stream}, "net-sent")
    piece = base64.b64encode(b"u" * PIECE).decode()
    outcome = {}

    def flood(stream):
        sender = bc.connected(a)
        sent = 0
        while sent < 400 * PIECE:
            # With an op id, so that a send that went through is answered.
            sender.send("net-stream-send", {"stream_id": stream, "data_b64": piece,
                                            "op_id": 10000 * stream + (sent >> 20)})
            try:
                event = sender.recv()
            except OSError as e:
                outcome[stream] = (sent, "no answer to a send: %s" % e)
                return
            if event["kind"] != "net-sent":
                outcome[stream] = (sent, event["payload"].get("message", repr(event)))
                return
            sent += PIECE
            # Far past anything B may hold of a stream nobody reads.
            if sent > 4 * LOG_BUDGET:
                outcome[stream] = (sent, "B took %d MiB of a stream nobody reads" % (sent >> 20))
                return
        outcome[stream] = (sent, "all 400 MiB went")

    threads = [threading.Thread(target=flood, args=(s,)) for s in streams]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for stream in streams:
        sent, why = outcome[stream]
        if "exceeded the 10s bound" not in why:
            bc.fail("400 MiB on an unread stream: after %d MiB the send said %r, wanted the bound" % (sent >> 20, why))
    print("3 unread streams: sends failed at the bound after %s MiB, in %.1f s" %
          ("/".join(str(outcome[s][0] >> 20) for s in streams), time.monotonic() - started))

    rows = [r for r in listed() if r["stream_id"] not in before and r["remote_id_hex"] == a_id]
    if len(rows) != 3:
        bc.fail("B lists %d new streams of A, wanted 3" % len(rows))
    reader = bc.connected(b)
    for row in rows:
        reader.send("net-stream-subscribe", {"stream_id": row["stream_id"], "from_seq": 0})
        want_seq, took = 0, 0
        while True:
            event = reader.recv()
            payload = event["payload"]
            if event["kind"] == "net-stream-data":
                if payload["stream_id"] != row["stream_id"] or payload["seq"] != want_seq:
                    bc.fail("a subscribe from 0 got %r, wanted seq %d of stream %d" %
                            ((payload["stream_id"], payload["seq"]), want_seq, row["stream_id"]))
                want_seq += 1
                took += len(base64.b64decode(payload["data_b64"]))
            elif event["kind"] == "net-stream-eof":
                if payload["next_seq"] != want_seq:
                    bc.fail("stream %d ended at %d, after %d chunks" % (row["stream_id"], payload["next_seq"], want_seq))
                break
        if took > LOG_BUDGET + len(FEED):
            bc.fail("B held %d bytes of an unread stream, more than %d" % (took, LOG_BUDGET))
        print("B's stream %d: a subscribe from 0 got all %d chunks, %d bytes" % (row["stream_id"], want_seq, took))
    return taker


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
    # and B's reads of the one proof frame give back (the frame is 65,540
    # bytes, read in chunks of up to 65,536: two reads at most).
    unproven = Peer(tool, "unproven", b_json, "127.0.0.4")
    offered = unproven.line("offered")
    if offered[1:] != ["1", "131072", "131072"]:
        bc.fail("an unproven peer was offered %r, wanted 1 stream and 131072 bytes" % offered[1:])
    taken = unproven.line("taken")
    if int(taken[1]) > 131072 + 2 * 65536 or taken[3] != "waited":
        bc.fail("an unproven peer got %r" % taken)
    print("unproven: offered %s, %s" % (" ".join(offered[1:]), " ".join(taken[1:])))
    unproven.end()
    log_line(b_log, r"NET_HOST: proof failed: \d+ since the last line, one from 127\.0\.0\.4:")

    a_id = status(a)["node_id_hex"]
    taker_b = unread_streams(a, b, b_addr, a_id)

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

    # A member opens 150 streams (past the 100 it may have open), each
    # "{}\n" and its end, which nobody on B answers: every open succeeds, as
    # B gives each stream's credit back (its router refuses them at once).
    started = time.monotonic()
    for i in range(150):
        opened = bc.request(client, "net-stream-open", {"conn_id": dialed["conn_id"]}, "net-stream-opened")
        bc.request(client, "net-stream-send", {"stream_id": opened["stream_id"], "data_b64": record, "op_id": 100 + i,
                                               "finish": True}, "net-sent")
    print("150 unanswered streams opened in %.1f s" % (time.monotonic() - started))

    # Loopback pairs finished both ways and read to their ends leave the
    # listing (300 pairs of 60 kB: the rows go at any count).
    taker_a = take_registry_offers(a)
    loop = bc.request(client, "net-dial-loopback", None, "net-dialed")["conn_id"]
    reader = bc.connected(a)
    data = base64.b64encode(FEED + b"p" * 60000).decode()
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
