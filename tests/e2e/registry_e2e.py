#!/usr/bin/env python3
"""The checks of registry_e2e.sh: registry streams A opens on B.

registry_e2e.py <runtime folder> <home A> <home B> <B's error log>
Each check names what must hold; the first that does not ends with a message.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker_client as bc  # noqa: E402
from router_e2e import Peer, line, log_lines, write_json, status  # noqa: E402

NODE_C = "c" * 64


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def member(node, subnet):
    return {"pubkey_hex": node, "subnet": subnet, "label": "", "machine_id": "", "last_seen": "0",
            "lease_epoch": 0}


def row(subnet, endpoint, node, epoch, status="Active"):
    return line({"subnet": subnet, "endpoint_id": endpoint,
                 "instance": {"node": node, "status": status, "epoch": epoch}})


def label(subnet, node, text, epoch):
    return line({"subnet": subnet, "node": node, "label": text, "epoch": epoch})


def await_count(path, pattern, count, limit=60):
    """Waits until the log holds `count` lines matching `pattern`; returns the last."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        lines = log_lines(path, pattern)
        if len(lines) >= count:
            return lines[count - 1]
        time.sleep(0.05)
    bc.fail("B logged %d lines like %r, wanted %d" % (len(log_lines(path, pattern)), pattern, count))


def main():
    runtime, home_a, home_b, b_log = sys.argv[1:5]
    a, b = (bc.socket_of(runtime, h) for h in (home_a, home_b))
    b_addr = status(b)["addr"]
    a_id, b_id = status(a)["node_id_hex"], status(b)["node_id_hex"]
    registry = os.path.join(home_b, "identity", "registry")
    snapshot, heard = os.path.join(registry, "home.json"), os.path.join(registry, "heard.meta")
    applied = r"REGISTRY_FEED:%s: " % a_id
    # B's brain asks for registry streams once it is up.
    await_count(b_log, r"REGISTRY_FEED: reading registry streams", 1)
    peer = Peer(a, b_addr)
    batches = 0

    def stream(data, what):
        nonlocal batches
        peer.send(peer.open(), data, finish=True)
        batches += 1
        got = await_count(b_log, applied, batches)
        print("%s: %s" % (what, got))
        return got

    def rows_of(endpoint):
        snap = read_json(snapshot) or {"by_id": {}}
        return snap["by_id"].get(endpoint, [])

    # A node off B's roster: nothing of it is taken.
    got = stream(row("home", "a-off", a_id, 1) + label("home", a_id, "A-OFF", 2), "off the roster")
    if not got.endswith(", 0 admitted, 0 line(s) dropped") or rows_of("a-off") or read_json(heard):
        bc.fail("B took a feed from a node off its roster: %r, %r" % (read_json(snapshot), read_json(heard)))

    roster = {"members": [member(a_id, "home"), member(b_id, "home"), member(NODE_C, "home"),
                          member(a_id, "work")], "tombstones": []}
    for home in (home_a, home_b):
        write_json(os.path.join(home, "identity", "roster.json"), roster)

    # A's own rows and label, among lines B must drop.
    got = stream(row("home", "a-1", a_id, 3) + b"not json\n" + row("home", "a-2", a_id, 4, "Dormant")
                 + b'{"subnet":"home","node":"%s","label":"X","epoch":18446744073709551616}\n' % a_id.encode()
                 + b'{"subnet":"home","endpoint_id":"a-3"}\n' + label("home", a_id, "A-BOX", 5), "A's own")
    if not got.endswith("2 row(s) and 1 label(s), 3 admitted, 3 line(s) dropped"):
        bc.fail("A's own batch: %r" % got)
    snap = read_json(snapshot)
    if [r["node"] for r in rows_of("a-1")] != [a_id] or rows_of("a-2")[0]["status"] != "Dormant" \
            or snap["node_labels"].get(a_id) != {"label": "A-BOX", "epoch": 5}:
        bc.fail("B's snapshot: %r" % snap)
    heard_before = read_json(heard)
    if list(heard_before) != [a_id]:
        bc.fail("B's heard.meta: %r" % heard_before)

    # Rows naming B or a third node, a label in B's name, a row of "work"
    # (A is on B's roster there, but its connection was admitted for "home"
    # only): all refused, nothing stamped.
    got = stream(row("home", "b-1", b_id, 9) + row("home", "c-1", NODE_C, 9) + row("work", "w-1", a_id, 9)
                 + label("home", b_id, "NOT-B", 9), "in others' names")
    if not got.endswith("3 row(s) and 1 label(s), 0 admitted, 0 line(s) dropped"):
        bc.fail("others' names: %r" % got)
    snap = read_json(snapshot)
    if rows_of("b-1") or rows_of("c-1") or snap["node_labels"].get(b_id) \
            or os.path.exists(os.path.join(registry, "work.json")) or read_json(heard) != heard_before:
        bc.fail("B took rows in others' names: %r, %r" % (snap, read_json(heard)))

    if log_lines(b_log, "STREAM_REFUSED:"):
        bc.fail("B refused streams: %r" % log_lines(b_log, "STREAM_REFUSED:"))


if __name__ == "__main__":
    main()
