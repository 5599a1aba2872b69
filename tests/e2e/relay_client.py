#!/usr/bin/env python3
"""Broker client steps of the relay end-to-end test.

  relay_client.py status <sock>                  prints B's net-status reply (JSON)
  relay_client.py dial <sock> <addr-json>         dials, prints the net-dialed reply (JSON)
                                                  or "FAILED: <message>"
  relay_client.py echo <a-sock> <b-sock> <conn-id> <bytes> <marker>
                                                  A sends <bytes> bytes holding <marker> on a new
                                                  stream of <conn-id>; a client of B reads them and
                                                  sends them back; A checks the echo byte for byte
"""
import base64
import json
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from broker_client import connected, fail, request  # noqa: E402

CHUNK = 48 * 1024


def pattern(n, marker):
    data = bytearray((i * 131 + 7) & 0xFF for i in range(n))
    m = marker.encode()
    data[4096:4096 + len(m)] = m
    return bytes(data)


def send_all(client, stream, data, op_base):
    op = op_base
    for off in range(0, len(data), CHUNK):
        piece = base64.b64encode(data[off:off + CHUNK]).decode()
        request(client, "net-stream-send", {"stream_id": stream, "data_b64": piece, "op_id": op}, "net-sent")
        op += 1
    request(client, "net-stream-send", {"stream_id": stream, "data_b64": "", "op_id": op, "finish": True},
            "net-sent")
    return op + 1


def read_all(client, stream, limit_s=120):
    client.send("net-stream-subscribe", {"stream_id": stream, "from_seq": 0})
    got = bytearray()
    seq = 0
    deadline = time.time() + limit_s
    while time.time() < deadline:
        event = client.recv()
        kind, p = event["kind"], event["payload"]
        if kind == "net-stream-data":
            if p["seq"] != seq:
                fail("stream data out of order: %r" % p)
            seq += 1
            got += base64.b64decode(p["data_b64"])
        elif kind == "net-stream-eof":
            if "error" in p:
                fail("stream ended with an error: %r" % p)
            return bytes(got)
    fail("the stream did not end in time")


def echo(a, b, conn_id, size, marker):
    # A registry feed's first line: B's stream router leaves such a stream to
    # its clients, so this one reads it.
    data = b'{"subnet":"home","node":"n1","label":"relay"}\n' + pattern(size, marker)
    # Op ids of this run only: a home's effect journal outlives its daemon.
    base = random.randrange(1, 1 << 40) * 100000
    ca = connected(a)
    opened = request(ca, "net-stream-open", {"conn_id": conn_id, "op_id": base}, "net-stream-opened")
    stream = opened["stream_id"]
    send_all(ca, stream, data, base + 1)
    cb = connected(b)
    deadline = time.time() + 60
    row = None
    while row is None:
        rows = request(cb, "net-streams", None, "net-streams-reply")["streams"]
        rows = [r for r in rows if not r["initiated_locally"]]
        if rows:
            row = rows[-1]
        elif time.time() > deadline:
            fail("B never saw A's stream")
        else:
            time.sleep(0.05)
    reader = connected(b)
    got = read_all(reader, row["stream_id"])
    if got != data:
        fail("B read %d bytes, not the %d sent" % (len(got), len(data)))
    send_all(cb, row["stream_id"], got, base + 50000)
    back = read_all(ca, stream)
    if back != data:
        fail("the echo differs: %d bytes back of %d" % (len(back), len(data)))
    print("echo ok")


def main():
    step = sys.argv[1]
    if step == "status":
        print(json.dumps(request(connected(sys.argv[2]), "net-status", None, "net-status-reply")))
    elif step == "dial":
        client = connected(sys.argv[2])
        client.send("net-dial", {"addr": json.loads(sys.argv[3]), "op_id": random.randrange(1, 1 << 50)})
        event = client.recv()
        if event["kind"] == "net-dialed":
            print(json.dumps(event["payload"]))
        else:
            print("FAILED: " + event["payload"].get("message", repr(event)))
    elif step == "echo":
        echo(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
    else:
        fail("unknown step " + step)


if __name__ == "__main__":
    main()
