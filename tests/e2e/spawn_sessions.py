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
import time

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
        # Other events may come first; an error ends the wait, and so does
        # the deadline, however busy the connection is.
        deadline = time.monotonic() + 30
        while True:
            if time.monotonic() > deadline:
                sys.exit("no spawned reply within 30 s")
            (n,) = struct.unpack(">I", recv_exact(4))
            reply = json.loads(recv_exact(n))
            if reply["kind"] == "spawned":
                break
            if reply["kind"] == "error":
                sys.exit(f"spawn refused: {reply.get('payload')}")


if __name__ == "__main__":
    main()
