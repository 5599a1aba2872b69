#!/usr/bin/env python3
"""Roster gossip and seed transfer between two real daemons on loopback.

gossip_e2e.py <runtime folder> <home A> <home B> <stderr of A>

B has rotated "home" and has A on its roster: A's dial is graded ReseedOnly
by B, A installs B's current seed (the old one as previous); the next dial
admits both ways, and B's roster row of a third node C, with its address,
reaches A's roster and peer-addrs.json while A's own address of B stays.
Exits non-zero with a message on the first check that fails.
"""
import base64
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from broker_client import connected, fail, request, socket_of  # noqa: E402

OLD = "1" * 40
NEW = "3" * 40
C_ID = "c" * 64
C_ADDR = {"id": C_ID, "addrs": [{"Ip": "127.0.0.1:45999"}]}


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def save(path, value):
    tmp = path + ".e2e-tmp"
    with open(tmp, "w") as f:
        json.dump(value, f, indent=2)
    os.replace(tmp, path)


def until(what, check, limit=60):
    deadline = time.monotonic() + limit
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            fail("never: " + what)
        time.sleep(0.05)


def member(key, label, address=None):
    row = {"pubkey_hex": key, "subnet": "home", "label": label, "machine_id": "m-" + label,
           "last_seen": "1700000000", "lease_epoch": 1}
    if address is not None:
        row["address"] = address
    return row


def main():
    runtime, home_a, home_b, stderr_a = sys.argv[1:5]
    a, b = socket_of(runtime, home_a), socket_of(runtime, home_b)
    status_b = request(connected(b), "net-status", None, "net-status-reply")
    b_addr, b_id = status_b["addr"], status_b["node_id_hex"]
    a_id = request(connected(a), "net-status", None, "net-status-reply")["node_id_hex"]

    # B rotated "home" and keeps A, itself and C on its roster.
    save(os.path.join(home_b, "identity", "subnet.json"), {"subnets": [
        {"name": "home", "seed_hex": NEW, "epoch": 2, "prev_seed_hex": OLD, "created": "0",
         "hide_new_endpoints": False}]})
    save(os.path.join(home_b, "identity", "roster.json"), {"members": [
        member(b_id, "b"), member(a_id, "a"), member(C_ID, "c", C_ADDR)], "tombstones": []})
    # Where A met B before: kept whatever B's own row says.
    observed = {"id": b_id, "addrs": [{"Ip": "127.0.0.1:1"}]}
    save(os.path.join(home_a, "identity", "peer-addrs.json"), {"addrs": {b_id: observed}})

    client = connected(a)
    first = request(client, "net-dial", {"addr": b_addr, "op_id": 1}, "net-dialed")
    if first["remote_id_hex"] != b_id:
        fail("first dial: %r" % first)
    subnets = until("A installs B's seed", lambda: (
        lambda s: s if s and s["subnets"][0]["epoch"] == 2 else None)(
        load(os.path.join(home_a, "identity", "subnet.json"))))
    rec = subnets["subnets"][0]
    if rec["seed_hex"] != NEW or rec.get("prev_seed_hex") != OLD:
        fail("A's subnet after the reseed: %r" % rec)
    until("A logs the reseed", lambda: ("SEED_RESEEDED:home epoch=2 from=%s" % b_id) in open(stderr_a).read())
    # B graded A ReseedOnly: it told A none of its rows.
    roster_a = load(os.path.join(home_a, "identity", "roster.json")) or {"members": []}
    if any(m["pubkey_hex"] == C_ID for m in roster_a.get("members", [])):
        fail("B gossiped to a node it had not admitted: %r" % roster_a)

    # The next dial proves the current seed both ways.
    second = request(client, "net-dial", {"addr": b_addr, "op_id": 2}, "net-dialed")
    if second["conn_id"] == first["conn_id"]:
        fail("second dial reused the first connection: %r" % second)

    def c_known():
        roster = load(os.path.join(home_a, "identity", "roster.json"))
        if not roster:
            return None
        rows = {m["pubkey_hex"]: m for m in roster.get("members", [])}
        return rows if C_ID in rows else None
    rows = until("B's row for C reaches A", c_known)
    if rows[C_ID].get("address") != C_ADDR or b_id not in rows:
        fail("A's roster: %r" % rows)
    addrs = until("A learns C's address", lambda: (
        lambda s: s if s and C_ID in s.get("addrs", {}) else None)(
        load(os.path.join(home_a, "identity", "peer-addrs.json"))))
    if addrs["addrs"][C_ID] != C_ADDR:
        fail("A's address of C: %r" % addrs["addrs"][C_ID])
    if addrs["addrs"][b_id] != observed:
        fail("A's address of B was replaced: %r" % addrs["addrs"][b_id])

    # B admitted A on the second connection: A's stream reaches B's clients
    # under "home".
    opened = request(client, "net-stream-open", {"conn_id": second["conn_id"], "op_id": 3}, "net-stream-opened")
    feed = base64.b64encode(b'{"subnet":"home","node":"n1","label":"gossip"}\n').decode()
    request(client, "net-stream-send", {"stream_id": opened["stream_id"], "data_b64": feed, "op_id": 4},
            "net-sent")
    reader = connected(b)
    streams = until("B sees A's stream", lambda: request(reader, "net-streams", None, "net-streams-reply")["streams"])
    if streams[-1].get("admitted") != ["home"]:
        fail("B's row of A's stream: %r" % streams[-1])


if __name__ == "__main__":
    main()
