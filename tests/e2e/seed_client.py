#!/usr/bin/env python3
"""One request on a daemon's seed channel, as any local client sends it.

seed_client.py <socket folder> <kind>
Sends a hello in the brain role, then the request of that kind, and prints
the reply's kind. Exits 2 when the folder does not hold exactly one seed
socket, 3 when the reply is cut short, 4 when the socket cannot be reached.
"""
import glob
import json
import socket
import struct
import sys


def frame(kind, payload):
    body = json.dumps({"protocol_version": 1, "kind": kind, "payload": payload}, separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            sys.exit(3)
        data += chunk
    return data


def main():
    folder, kind = sys.argv[1], sys.argv[2]
    paths = glob.glob(folder + "/kiv-daemon-seed-*.sock")
    if len(paths) != 1:
        sys.exit(2)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    try:
        s.connect(paths[0])
        s.sendall(frame("hello", {"protocol_version": 1, "role": "brain"}) + frame(kind, None))
        (length,) = struct.unpack(">I", read_exactly(s, 4))
        print(json.loads(read_exactly(s, length))["kind"])
    except OSError:
        sys.exit(4)


main()
