#!/usr/bin/env python3
"""The checks of grant_e2e.sh: the act gate of B's link host, reached by
shell-link streams A opens through B's stream router, against grant rows
written to B's grant store.

grant_e2e.py <runtime folder> <home A> <home B> <owner> <instance folder> <B's error log>
Each check names what must hold; the first that does not ends with a message.
"""
import json
import os
import sqlite3
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker_client as bc  # noqa: E402
from router_e2e import Peer, line, log_lines, reply_of, status  # noqa: E402

OK = "ok"
HELD = "needs_approval"


def write_atomic(path, text):
    """Replaces the file whole, as the store does: a private temporary file
    beside it, flushed, renamed over it, the folder flushed. The daemon reads
    the store on every request, so it must never see a torn file."""
    folder = os.path.dirname(path)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    dfd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def save_grants(home, rows):
    """B's grant store as the store saves it: `identity/trust/grants.json`,
    pretty with a two-space indent, each row's four members in order and a
    missing qualifier written as null."""
    store = {"rows": [{"capability": c, "agent": a, "node": n, "qualifier": q} for c, a, n, q in rows]}
    write_atomic(os.path.join(home, "identity", "trust", "grants.json"), json.dumps(store, indent=2))


def spooled_ops(instance):
    """The ops of the command frames in the instance's spool, in order."""
    path = os.path.join(instance, "spool.db")
    if not os.path.exists(path):
        return []
    db = sqlite3.connect(path)
    try:
        bodies = [row[0] for row in db.execute("SELECT body FROM messages ORDER BY id")]
        bodies = [b.decode() if isinstance(b, bytes) else b for b in bodies]
    finally:
        db.close()
    ops = []
    for body in bodies:
        at = body.find(' op="')
        ops.append(body[at + 5:body.index('"', at + 5)] if at >= 0 else body)
    return ops


def main():
    runtime, home_a, home_b, owner, instance, b_log = sys.argv[1:7]
    a, b = bc.socket_of(runtime, home_a), bc.socket_of(runtime, home_b)
    b_status = status(b)
    b_addr, b_id = b_status["addr"], b_status["node_id_hex"]
    a_id = status(a)["node_id_hex"]

    # Registry feeds do not run yet: B's snapshot of "home" is written as the
    # registry host writes it, naming A as the node that hosts the owner.
    snapshot = {"by_id": {owner: [{"node": a_id, "status": "Active", "epoch": 1}]}, "node_labels": {}}
    write_atomic(os.path.join(home_b, "identity", "registry", "home.json"), json.dumps(snapshot, indent=2))

    peer = Peer(a, b_addr)
    sent = []

    def cmd(words, outcome, detail, why):
        request = {"kind": "request", "owner": owner, "shell_ref": "Rover-0", "action": "cmd", "args": words,
                   "op_id": "g%d" % (len(sent) + 1)}
        reply = reply_of(peer.exchange(line(request)), why)
        if reply != {"kind": "reply", "outcome": outcome, "detail": detail}:
            bc.fail("%s: %s wanted %s %r, got %r" % (why, words[0], outcome, detail, reply))
        if outcome == OK:
            sent.append(words[0])
        ops = spooled_ops(instance)
        if ops != sent:
            bc.fail("%s: the spool holds %r, wanted %r" % (why, ops, sent))

    def held(op):
        return "op needs approval on the shell's node (shell-act:%s); approve there, then re-drive" % op

    ran = "spooled op=%s at Rover-0"

    def judge(attach, why):
        """The three ops against the store as it stands: note always runs,
        wipe is always held, attach gives `attach`."""
        cmd(["note", "hello"], OK, ran % "note", why)
        cmd(["attach", "1-2"], attach, ran % "attach" if attach == OK else held("attach"), why)
        cmd(["wipe"], HELD, held("wipe"), why)

    judge(HELD, "no grant store")
    print("no grant: note ran, attach and wipe held")

    # Rows that do not cover attach as B's gate asks it (this node, the
    # owner, class "hid"); the wipe row is what an "always" op ignores.
    near = [
        ("shell-act:attach", owner, a_id, "hid"),        # the peer's node, not B's
        ("shell-act:attach", "agent-8", b_id, "hid"),    # another agent
        ("shell-act:attach", owner, b_id, None),         # no class where attach has one
        ("shell-act:attach", owner, b_id, "storage"),    # another class
        ("shell-act:Attach", owner, b_id, "hid"),        # the name compared byte for byte
        ("attach", owner, b_id, "hid"),                  # without the shell-act: prefix
        ("shell-act:wipe", owner, b_id, None),
        ("shell-act:wipe", owner, b_id, "hid"),
    ]
    for row in near:
        save_grants(home_b, [row])
        judge(HELD, "only the row %r" % (row,))
    save_grants(home_b, near)
    judge(HELD, "all near rows")
    print("%d near rows, one at a time and together: attach and wipe held" % len(near))

    granted = near + [("shell-act:attach", owner, b_id, "hid")]
    save_grants(home_b, granted)
    judge(OK, "the covering row")
    judge(OK, "the covering row, again")
    print("the covering row: attach ran twice, wipe held")

    # The gate reads the store on each request: the row taken away, attach
    # is held again.
    save_grants(home_b, near)
    judge(HELD, "the covering row removed")
    print("covering row removed: attach held again")

    # Every stream passed B's peer check; B set nothing aside as damaged.
    for pattern in (r"SHELL_LINK_REFUSED:", r"STORE_CORRUPT", r"STREAM_REFUSED:"):
        if log_lines(b_log, pattern):
            bc.fail("B logged %r" % log_lines(b_log, pattern))


if __name__ == "__main__":
    main()
