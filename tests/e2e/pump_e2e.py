"""Checks of pump_e2e.sh on the files of a daemon's home, each polled with
a bound: `python3 pump_e2e.py <check> <args>`; exit 1 with a line on
failure."""
import json
import os
import sqlite3
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import broker_client as bc  # noqa: E402

BOUND = 90.0  # seconds; a ceiling for a loaded machine, not a wait


def fail(text):
    print("pump_e2e: " + text, file=sys.stderr)
    sys.exit(1)


def until(check, what, bound=BOUND):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def node_id(runtime, home):
    path = bc.socket_of(runtime, home)
    return bc.request(bc.connected(path), "net-status", None, "net-status-reply")["node_id_hex"]


def snapshot(home, subnet):
    try:
        with open(os.path.join(home, "identity", "registry", subnet + ".json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def nodes_of(value):
    """Every "node" named in a snapshot entry, whatever its nesting."""
    if isinstance(value, dict):
        found = [value["node"]] if isinstance(value.get("node"), str) else []
        for v in value.values():
            found += nodes_of(v)
        return found
    if isinstance(value, list):
        return [n for v in value for n in nodes_of(v)]
    return []


def row(home, endpoint, node):
    snap = snapshot(home, "home")
    if not snap:
        return None
    entry = snap.get("by_id", {}).get(endpoint)
    return entry if entry is not None and node in nodes_of(entry) else None


def db(home):
    conn = sqlite3.connect(os.path.join(home, "identity", "notifs.db"), timeout=10)
    conn.execute("""CREATE TABLE IF NOT EXISTS notifs (
notif_id TEXT PRIMARY KEY, subnet TEXT NOT NULL, kind TEXT NOT NULL, from_id TEXT NOT NULL,
body TEXT NOT NULL, created_ms INTEGER NOT NULL, dismissed INTEGER NOT NULL DEFAULT 0,
seen TEXT NOT NULL DEFAULT '[]', last_surfaced_ms INTEGER NOT NULL DEFAULT 0)""")
    return conn


def notif(home, notif_id):
    conn = db(home)
    try:
        return conn.execute("SELECT dismissed FROM notifs WHERE notif_id = ?", (notif_id,)).fetchone()
    finally:
        conn.close()


def main():
    check, args = sys.argv[1], sys.argv[2:]
    if check == "id":
        print(node_id(*args))
    elif check == "row":  # home endpoint node present|absent
        home, endpoint, node, want = args
        until(lambda: (row(home, endpoint, node) is not None) == (want == "present"),
              f"{endpoint} of {node[:8]} {want} in {home}'s snapshot")
    elif check == "row-absent-for":  # home endpoint node seconds
        home, endpoint, node, seconds = args
        deadline = time.monotonic() + float(seconds)
        while time.monotonic() < deadline:
            if row(home, endpoint, node) is not None:
                fail(f"{endpoint} reached {home} unasked")
            time.sleep(0.1)
    elif check == "raise":  # home notif_id
        home, notif_id = args
        conn = db(home)
        with conn:
            conn.execute("INSERT INTO notifs VALUES (?, 'home', 'psyche', 'agent-a', 'hello', ?, 0, '[]', 0)",
                         (notif_id, int(time.time() * 1000)))
        conn.close()
    elif check == "dismiss":  # home notif_id
        home, notif_id = args
        conn = db(home)
        with conn:
            conn.execute("UPDATE notifs SET dismissed = 1 WHERE notif_id = ?", (notif_id,))
        conn.close()
    elif check == "notif":  # home notif_id dismissed(0|1)
        home, notif_id, dismissed = args
        until(lambda: notif(home, notif_id) == (int(dismissed),), f"{notif_id} dismissed={dismissed} in {home}")
    elif check == "heartbeat-rises":  # home
        path = os.path.join(args[0], "identity", "pump-heartbeat.json")

        def beat():
            try:
                text = open(path).read()
            except OSError:
                return None
            return int(text) if text.isdigit() else None

        first = until(beat, "a heartbeat")
        until(lambda: (beat() or 0) > first, "a later heartbeat")
    elif check == "peer-addr":  # home peer
        home, peer = args

        def addr():
            try:
                with open(os.path.join(home, "identity", "peer-addrs.json")) as f:
                    entry = json.load(f).get("addrs", {}).get(peer)
            except (OSError, ValueError):
                return None
            return isinstance(entry, dict) and entry.get("id") == peer and len(entry.get("addrs", [])) > 0

        until(addr, f"{peer[:8]}'s observed address in {home}")
    elif check == "line":  # file text [bound]: wait for a line starting with text
        path, text = args[:2]
        until(lambda: any(l.startswith(text) for l in open(path, errors="replace")), f"'{text}' in {path}",
              float(args[2]) if len(args) > 2 else BOUND)
    else:
        fail("unknown check " + check)


if __name__ == "__main__":
    main()
