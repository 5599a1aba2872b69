#!/usr/bin/env python3
"""The checks of wan_e2e.sh: what A sends B through B's stream router.

wan_e2e.py <runtime folder> <home A> <home B> <B's error log>
Each check names what must hold; the first that does not ends with a message.
"""
import json
import os
import re
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker_client as bc  # noqa: E402
from router_e2e import Peer, line, log_lines, write_json, push, chunk, commit, reply_of, status  # noqa: E402

# A node B lists, which is neither A nor B.
NODE_C = "c" * 64


def inbox(home, endpoint):
    """The messages waiting in the endpoint's spool: (sender, body), oldest first."""
    path = os.path.join(home, "zezava", endpoint, "spool.db")
    if not os.path.exists(path):
        return []
    db = sqlite3.connect(path, timeout=10)
    try:
        return db.execute("SELECT from_id, body FROM messages WHERE delivered = 0 ORDER BY id").fetchall()
    finally:
        db.close()


def await_count(path, pattern, count, limit=30):
    """Waits until the log holds exactly `count` lines matching `pattern`."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        lines = log_lines(path, pattern)
        if len(lines) >= count:
            time.sleep(0.2)  # a further line would follow at once
            lines = log_lines(path, pattern)
            if len(lines) != count:
                bc.fail("B logged %d lines like %r, wanted %d: %r" % (len(lines), pattern, count, lines))
            return lines
        time.sleep(0.05)
    bc.fail("B logged %d lines like %r, wanted %d" % (len(log_lines(path, pattern)), pattern, count))


def await_inbox(home, endpoint, count, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        got = inbox(home, endpoint)
        if len(got) >= count:
            return got
        time.sleep(0.05)
    bc.fail("%s holds %r, wanted %d messages" % (endpoint, inbox(home, endpoint), count))


def wan(target, body, sender="agent-a", op_id="w1"):
    return line({"target": target, "from": sender, "body": body, "op_id": op_id})


def main():
    runtime, home_a, home_b, b_log = sys.argv[1:5]
    a, b = (bc.socket_of(runtime, h) for h in (home_a, home_b))
    b_addr = status(b)["addr"]
    a_id, b_id = status(a)["node_id_hex"], status(b)["node_id_hex"]
    trust = os.path.join(home_b, "identity", "trust")
    write_json(os.path.join(trust, "access.json"),
               {"entries": [{"endpoint": "agent-e", "nodes": [NODE_C]}, {"endpoint": "xfer", "nodes": [NODE_C]}]})
    peer = Peer(a, b_addr)
    denied = r"WAN_MSG_DENIED:%s:agent-e$" % a_id

    def send(data, what):
        got, error = peer.exchange(data)
        if got or error is not None:
            bc.fail("%s: B answered %r (%r), wanted a clean end and nothing" % (what, got, error))

    # agent-e lists only C: A's line is refused and logged, and never arrives.
    send(wan("agent-e", "one"), "line to agent-e")
    await_count(b_log, denied, 1)
    # A line whose "from" is B's own id (which passes every entry) is still A's.
    send(wan("agent-e", "two", sender=b_id), "line from B's id")
    print("B: " + await_count(b_log, denied, 2)[-1])
    if inbox(home_b, "agent-e"):
        bc.fail("refused lines reached agent-e: %r" % inbox(home_b, "agent-e"))

    # Once agent-e wrote to A, A's next line is a reply and arrives, from A.
    write_json(os.path.join(trust, "recent-outbound.json"),
               {"rows": [{"endpoint": "agent-e", "node": a_id, "ts_ms": int(time.time() * 1000)}]})
    send(wan("agent-e", "three"), "reply to agent-e")
    got = await_inbox(home_b, "agent-e", 1)
    if got != [(a_id, "three")]:
        bc.fail("agent-e holds %r" % got)
    await_count(b_log, denied, 2)
    print("agent-e: %r" % got)

    # A "user-msg" from a node without a gateway row arrives as a "msg" with
    # its sender and body; with A's gateway row in B's registry it stays.
    user_msg = '<EVENT type="user-msg" from="relay-gw">a &amp; b<br>c</EVENT>'
    as_msg = '<EVENT type="msg" from="relay-gw">a &amp; b<br>c</EVENT>'
    send(wan("agent-f", user_msg), "user-msg without a gateway")
    write_json(os.path.join(home_b, "identity", "registry", "home.json"),
               {"by_id": {"gw-1": [{"node": a_id, "status": "Active", "epoch": 1, "endpoint_type": "gateway"}]},
                "node_labels": {}})
    send(wan("agent-f", user_msg), "user-msg with a gateway")
    got = await_inbox(home_b, "agent-f", 2)
    if got != [(a_id, as_msg), (a_id, user_msg)]:
        bc.fail("agent-f holds %r" % got)
    print("agent-f: %r" % got)

    # Pushes ask the list of "xfer", which names only C.
    reply = reply_of(peer.exchange(push("x1", "f.bin", b"abcd") + chunk(0, b"abcd") + commit(4)), "push")
    if reply != {"kind": "reply", "outcome": "fail", "detail": "push refused by the access list of endpoint xfer"}:
        bc.fail("push: %r" % reply)
    if os.path.exists(os.path.join(home_b, "xfer", a_id, "f.bin")):
        bc.fail("a refused push was committed")

    # The serving probe: "home" while B serves it; "work" is B's but A is no
    # member; a detached "home" is not served.
    def probe(subnet):
        return reply_of(peer.exchange(line({"kind": "request", "serve_probe": subnet})), "probe " + subnet)

    attachment = os.path.join(home_b, "identity", "attachment.json")
    for subnet, detached, serving in (("home", [], True), ("work", [], False), ("home", ["home"], False),
                                      ("home", [], True)):
        write_json(attachment, {"detached": detached})
        got = probe(subnet)
        if got != {"kind": "reply", "serving": serving}:
            bc.fail("probe for %s with %r detached: %r" % (subnet, detached, got))
    print("probes answered")

    if log_lines(b_log, "STREAM_REFUSED:|WAN_MSG_UNDELIVERED:"):
        bc.fail("B refused or dropped: %r" % log_lines(b_log, "STREAM_REFUSED:|WAN_MSG_UNDELIVERED:"))


if __name__ == "__main__":
    main()
