#!/usr/bin/env python3
"""A client of the daemon's drive and tunnel sockets written from the protocol alone.

hub_client.py <runtime folder> <home folder> <check>
  names   print the drive and tunnel sockets' paths (computed here)
  drive   with a shell instance a1/s1 made here and launched under a token:
          the shell binds by its token, takes a written drive frame once,
          an old token's take leaves the current frame, a clear empties the
          slot, a silent client is dropped, a bad request ends its
          connection; the tunnel socket takes "tunnel_clear" and refuses
          other kinds
  absent  both sockets refuse a connection (no daemon serves them)
Exits non-zero with a message on the first check that fails.
"""
import json
import os
import socket
import sys
import time

from broker_client import connected, fail, home_suffix, request as answer

TOKEN = "0123456789abcdef0123456789abcdef"
OLD_TOKEN = "fedcba9876543210fedcba9876543210"


def socket_path(runtime, home, service):
    return os.path.join(runtime, "kiv-core", "kiv-daemon-%s-%s.sock" % (service, home_suffix(home)))


def one_way(path, *requests):
    """Sends the requests on one connection, then a bind with a token no
    instance holds, whose answer says every request before it was applied."""
    client = connected(path)
    for kind, payload in requests:
        client.send(kind, payload)
    answer(client, "shell_bind", {"token": "none"}, "shell_bound")
    client.sock.close()


def take(path, token):
    return answer(connected(path), "drive_take", {"owner": "a1", "shell_id": "s1", "token": token}, "drive_frame")


def write(token, frame):
    return ("drive_write", {"owner": "a1", "shell_id": "s1", "token": token, "frame": frame})


def make_instance(home):
    perch = os.path.join(home, "zezava", "a1")
    folder = os.path.join(perch, "shells", "s1")
    os.makedirs(folder)
    with open(os.path.join(perch, "info.json"), "w") as f:
        json.dump({"id": "a1"}, f)
    with open(os.path.join(folder, "info.json"), "w") as f:
        json.dump({"type": "Shell", "owner": "a1", "adapter_name": "TestShell", "status": "offline"}, f)
    with open(os.path.join(folder, "link.token"), "w") as f:
        f.write(TOKEN)
    return folder


def ends(client, within):
    client.sock.settimeout(within)
    try:
        return client.sock.recv(1) == b""
    except socket.timeout:
        return False


def drive(runtime, home):
    path = socket_path(runtime, home, "drive")
    folder = make_instance(home)

    # The shell binds by its token and goes online.
    if answer(connected(path), "shell_bind", {"token": OLD_TOKEN}, "shell_bound") != {"owner": None, "shell_id": None}:
        fail("a token no instance holds bound")
    if answer(connected(path), "shell_bind", {"token": TOKEN}, "shell_bound") != {"owner": "a1", "shell_id": "s1"}:
        fail("the parked token did not bind")
    with open(os.path.join(folder, "info.json")) as f:
        if json.load(f)["status"] != "online":
            fail("the bound instance is not online")

    # The newest frame is taken once, under its token.
    one_way(path, write(TOKEN, "first"), write(TOKEN, "second"))
    if take(path, TOKEN) != {"frame": "second"}:
        fail("the newest frame was not taken")
    if take(path, TOKEN) != {"frame": None}:
        fail("a frame was taken twice")

    # A stale program's take under its old token leaves the current frame.
    one_way(path, write(TOKEN, "current"))
    if take(path, OLD_TOKEN) != {"frame": None}:
        fail("an old token took the current frame")
    if take(path, TOKEN) != {"frame": "current"}:
        fail("an old token's take discarded the current frame")

    # A clear empties the slot.
    one_way(path, write(TOKEN, "cleared"), ("drive_clear", {"owner": "a1", "shell_id": "s1"}))
    if take(path, TOKEN) != {"frame": None}:
        fail("a cleared frame was taken")

    # A client that says nothing is dropped (the hub waits 2 s for a frame).
    silent = connected(path)
    if not ends(silent, 30):
        fail("a silent client was kept")

    # A bad request ends its connection.
    bad = connected(path)
    bad.send("drive_pour", {})
    if not ends(bad, 30):
        fail("an unknown kind left the connection open")

    tunnel = connected(socket_path(runtime, home, "tunnel"))
    tunnel.send("tunnel_clear", {"owner": "a1", "shell_id": "s1"})
    tunnel.send("tunnel_open", {"owner": "a1", "shell_id": "s1"})
    if not ends(tunnel, 30):
        fail("the tunnel socket kept a connection after an unknown kind")


def absent(runtime, home):
    for service in ("drive", "tunnel"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(socket_path(runtime, home, service))
        except (FileNotFoundError, ConnectionRefusedError):
            continue
        fail("the %s socket took a connection without a daemon" % service)


def main():
    runtime, home, check = sys.argv[1:4]
    if check == "names":
        print(socket_path(runtime, home, "drive"))
        print(socket_path(runtime, home, "tunnel"))
    elif check == "drive":
        drive(runtime, home)
    elif check == "absent":
        absent(runtime, home)
    else:
        fail("unknown check " + check)


if __name__ == "__main__":
    main()
