#!/usr/bin/env python3
"""Starts broker sessions as the brain would.

spawn_sessions.py <runtime folder> <home folder> <count> <script> [<translation program>]
  asks the broker serving the home for <count> sessions running `sh -c <script>`
  (with the translation program, when one is given) and returns once each is spawned.
"""
import json
import socket
import struct
import sys

from broker_client import socket_of


def main():
    runtime, home, count, script = sys.argv[1:5]
    translation = sys.argv[5] if len(sys.argv) > 5 else ""
    s = socket.socket(socket.AF_UNIX)
    s.connect(socket_of(runtime, home))
    s.settimeout(30)

    def send(kind, payload):
        body = json.dumps({"protocol_version": 1, "kind": kind, "payload": payload}).encode()
        s.sendall(struct.pack(">I", len(body)) + body)

    def recv_exact(n):
        out = b""
        while len(out) < n:
            chunk = s.recv(n - len(out))
            if not chunk:
                sys.exit("connection ended")
            out += chunk
        return out

    send("hello", {"protocol_version": 1, "role": "brain"})
    request = {"program": "sh", "args": ["-c", script], "rows": 24, "cols": 80}
    if translation:
        request["translation_binary"] = translation
    for _ in range(int(count)):
        send("spawn", request)
        while True:
            (n,) = struct.unpack(">I", recv_exact(4))
            if json.loads(recv_exact(n))["kind"] == "spawned":
                break


if __name__ == "__main__":
    main()
