#!/usr/bin/env python3
"""Stuck and hostile local clients against a running daemon, written from the protocol alone.

stuck_clients.py <runtime folder> <home folder> <daemon pid> check <row> [<daemon log>]
  never_hello   300 broker clients that never send a hello: the daemon's
                threads stay at rest, a new client is served meanwhile, all
                are closed
  big_frames    20 broker clients one byte short of a 16 MiB frame: each is
                closed, and the daemon never holds their 320 MB
  seed_idle     1,000 seed connections that say nothing: threads never above
                rest + 64, all closed, "ping" answered throughout
  seed_put      300 "seed_put" of 1 MiB are refused; 256 seeds under live
                pids fill the table, more are refused, a seed of an ended
                parent makes room
  hub_trickle   400 drive hub clients sending a byte per 1.5 s: each closed,
                threads never above rest + 64
  drive_write   writes for a missing instance, of 15 MiB, and under a key
                that would collide are refused and logged (the log is the
                fourth argument); the real slot is untouched
  viewers       a controller and 33 viewers of its session close: the
                daemon's sockets are back to rest with no new connection
  sigterm       with stuck clients of every kind open, SIGTERM ends the
                daemon and closes each (the daemon is gone afterwards)
stuck_clients.py <runtime folder> <home folder> <daemon pid> hold <kind> <N>
  holds N stuck clients of one kind (nohello, bigframe, seedidle, seedput,
  hubtrickle) and prints one JSON line: the daemon's threads and resident
  memory at rest and at their peak meanwhile
Exits non-zero with a message on the first check that fails. Every wait is
bounded; nothing is timed.
"""
import json
import os
import resource
import select
import signal
import socket
import subprocess
import struct
import sys
import threading
import time

from broker_client import home_suffix


def fail(text):
    print("stuck_clients: " + text, file=sys.stderr)
    sys.exit(1)

MIB = 1024 * 1024
TOKEN = "0123456789abcdef0123456789abcdef"


def running(pid):
    """The process runs (gone or a zombie, it has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def frame(kind, payload):
    body = json.dumps({"protocol_version": 1, "kind": kind, "payload": payload}, separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body


HELLO = frame("hello", {"protocol_version": 1, "role": "brain"})


class Daemon:
    def __init__(self, runtime, home, pid):
        self.runtime, self.home, self.pid = runtime, home, int(pid)

    def socket(self, service):
        return os.path.join(self.runtime, "kiv-core", "kiv-daemon-%s-%s.sock" % (service, home_suffix(self.home)))

    def status(self, field):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        fail("no %s in the daemon's status" % field)

    def threads(self):
        return self.status("Threads")

    def rss_kb(self):
        return self.status("VmRSS")

    def sockets(self):
        count = 0
        for fd in os.listdir("/proc/%d/fd" % self.pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (self.pid, fd)).startswith("socket:"):
                    count += 1
            except OSError:
                pass
        return count

    def rest_threads(self):
        """The thread count once it has stayed the same for a while (bounded)."""
        last, same = self.threads(), 0
        for _ in range(200):
            time.sleep(0.05)
            now = self.threads()
            same = same + 1 if now == last else 0
            last = now
            if same >= 10:
                break
        return last


class Peaks:
    """Samples the daemon's threads and memory on a thread of its own until stopped."""

    def __init__(self, daemon):
        self.daemon = daemon
        self.threads = daemon.threads()
        self.rss_kb = daemon.rss_kb()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            try:
                self.threads = max(self.threads, self.daemon.threads())
                self.rss_kb = max(self.rss_kb, self.daemon.rss_kb())
            except OSError:
                return
            time.sleep(0.01)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self


def connect(path, timeout=30):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    return s


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_frame(s):
    """The next envelope, or None when the connection ended."""
    try:
        header = read_exact(s, 4)
        if header is None:
            return None
        body = read_exact(s, struct.unpack(">I", header)[0])
        return None if body is None else json.loads(body)
    except (ConnectionResetError, BrokenPipeError):
        return None


def exchange(path, kind, payload):
    """One request on a connection of its own: the reply's envelope, or None when it was closed unanswered."""
    s = connect(path)
    try:
        s.sendall(HELLO + frame(kind, payload))
    except (BrokenPipeError, ConnectionResetError):
        s.close()
        return None
    reply = recv_frame(s)
    s.close()
    return reply


def ended(s):
    """True once the peer has closed (a reset counts), False while it is open."""
    try:
        s.setblocking(False)
        while True:
            data = s.recv(65536)
            if not data:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def all_end(socks, within, what):
    """Waits (at most `within` seconds) until every socket has been closed by the daemon."""
    open_ = list(socks)
    deadline = time.monotonic() + within
    while open_:
        open_ = [s for s in open_ if not ended(s)]
        if not open_:
            break
        if time.monotonic() > deadline:
            fail("%d of %d %s were never closed" % (len(open_), len(socks), what))
        time.sleep(0.05)
    for s in socks:
        s.close()


def check_served(daemon):
    reply = exchange(daemon.socket("broker"), "sessions", None)
    if reply is None or reply["kind"] != "sessions-reply":
        fail("a new broker client was not served: %r" % reply)


def ping(daemon):
    reply = exchange(daemon.socket("seed"), "ping", None)
    return reply is not None and reply["kind"] == "pong"


# ---- the rows -------------------------------------------------------------------------------


def never_hello(daemon, n=300):
    rest = daemon.rest_threads()
    peaks = Peaks(daemon)
    socks = [connect(daemon.socket("broker")) for _ in range(n)]
    check_served(daemon)
    peaks.stop()
    if peaks.threads > rest + 4:
        fail("%d clients without a hello took the daemon from %d to %d threads" % (n, rest, peaks.threads))
    all_end(socks, 60, "clients without a hello")
    check_served(daemon)


def big_frames(daemon, n=20):
    rest_rss = daemon.rss_kb()
    peaks = Peaks(daemon)
    closed = []
    lock = threading.Lock()

    def client():
        s = connect(daemon.socket("broker"), timeout=60)
        length = 16 * MIB
        try:
            s.sendall(HELLO + struct.pack(">I", length))
            chunk = b"x" * MIB
            left = length - 1
            while left > 0:
                sent = s.send(chunk[:min(left, len(chunk))])
                left -= sent
        except (BrokenPipeError, ConnectionResetError):
            pass
        except socket.timeout:
            fail("the daemon neither read nor closed a big frame")
        s.settimeout(60)
        try:
            gone = s.recv(1) == b""
        except ConnectionResetError:
            gone = True
        except socket.timeout:
            gone = False
        s.close()
        with lock:
            closed.append(gone)

    threads = [threading.Thread(target=client) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    peaks.stop()
    if len(closed) != n or not all(closed):
        fail("%d of %d clients one byte short of a 16 MiB frame were never closed" % (n - sum(closed), n))
    grown = (peaks.rss_kb - rest_rss) // 1024
    if grown > 160:
        fail("%d frames still arriving took %d MiB" % (n, grown))
    check_served(daemon)


def seed_idle(daemon, n=1000):
    rest = daemon.rest_threads()
    peaks = Peaks(daemon)
    socks = []
    for i in range(n):
        socks.append(connect(daemon.socket("seed")))
        if i % 100 == 99 and not ping(daemon):
            fail("ping went unanswered with %d idle seed connections" % len(socks))
    if not ping(daemon):
        fail("ping went unanswered with %d idle seed connections" % n)
    deadline = time.monotonic() + 60
    open_ = list(socks)
    while open_:
        if not ping(daemon):
            fail("ping went unanswered while idle seed connections were open")
        open_ = [s for s in open_ if not ended(s)]
        if time.monotonic() > deadline:
            fail("%d of %d idle seed connections were never closed" % (len(open_), n))
        time.sleep(0.1)
    peaks.stop()
    if peaks.threads > rest + 64 + 4:
        fail("%d idle seed connections took the daemon from %d to %d threads" % (n, rest, peaks.threads))
    for s in socks:
        s.close()


def seed(pid, session="s"):
    return {"parent_pid": pid, "session_id": session, "created": "0"}


BIG_SESSION = b"x" * MIB


def big_seed_put(pid):
    """The parts of a "seed_put" frame whose seed holds 1 MiB (kept apart: it is sent hundreds of times)."""
    head = b'{"protocol_version":1,"kind":"seed_put","payload":{"parent_pid":%d,"session_id":"' % pid
    tail = b'","created":"0"}}'
    length = len(head) + len(BIG_SESSION) + len(tail)
    return [HELLO + struct.pack(">I", length) + head, BIG_SESSION, tail]


def send_closed_unanswered(path, parts):
    """Sends `parts` on a connection of its own: True when it was closed unanswered."""
    s = connect(path)
    try:
        for part in parts:
            s.sendall(part)
    except (BrokenPipeError, ConnectionResetError):
        s.close()
        return True
    reply = recv_frame(s)
    s.close()
    return reply is None


def seed_put(daemon, n=300):
    path = daemon.socket("seed")
    rest_rss = daemon.rss_kb()
    refused = 0
    for i in range(n):
        if send_closed_unanswered(path, big_seed_put(3_000_000 + i)):
            refused += 1
    if refused != n:
        fail("%d of %d seeds of 1 MiB were stored" % (n - refused, n))
    grown = (daemon.rss_kb() - rest_rss) // 1024
    if grown > 64:
        fail("refused seeds took %d MiB" % grown)

    # The table's cap, under parents that live: sleeping children of one
    # shell (a fork of this process would copy its buffers 260 times).
    starter = subprocess.Popen(["sh", "-c", 'i=0; while [ $i -lt 260 ]; do sleep 120 & echo $!; i=$((i+1)); done; wait'],
                               stdout=subprocess.PIPE, text=True)

    class Sleeper:
        def __init__(self, pid):
            self.pid = pid

        def kill(self):
            if self.pid:
                os.kill(self.pid, signal.SIGKILL)
                self.pid = 0

    sleepers = [Sleeper(int(starter.stdout.readline())) for _ in range(260)]
    try:
        for p in sleepers[:256]:
            if exchange(path, "seed_put", seed(p.pid)) is None:
                fail("a seed under a live parent was refused before the table was full")
        for p in sleepers[256:]:
            if exchange(path, "seed_put", seed(p.pid)) is not None:
                fail("a seed past the cap was stored")
        # A stored id is replaced; a taken one makes room.
        if exchange(path, "seed_put", seed(sleepers[0].pid, "again")) is None:
            fail("a stored id could not be replaced in a full table")
        reply = exchange(path, "seed_take", {"parent_pid": sleepers[0].pid})
        if reply is None or reply["payload"].get("seed", {}).get("session_id") != "again":
            fail("the replaced seed was not handed out: %r" % reply)
        if exchange(path, "seed_put", seed(sleepers[256].pid)) is None:
            fail("a taken seed did not make room")
        # The seeds of parents that ended go first.
        ended_pids = [p.pid for p in sleepers[1:3]]
        for p in sleepers[1:3]:
            p.kill()
        # A killed process ends a moment after the signal: the seeds below
        # are sent once both have (gone, or left as their shell's zombies).
        deadline = time.monotonic() + 10
        while any(running(pid) for pid in ended_pids):
            if time.monotonic() > deadline:
                fail("a killed parent still runs")
            time.sleep(0.01)
        for p in sleepers[257:259]:
            if exchange(path, "seed_put", seed(p.pid)) is None:
                fail("the seed of an ended parent did not make room")
        if exchange(path, "seed_put", seed(sleepers[259].pid)) is not None:
            fail("a seed past the cap was stored once the ended parents' seeds were gone")
        for pid in ended_pids:
            reply = exchange(path, "seed_take", {"parent_pid": pid})
            if reply is None or "seed" in reply["payload"]:
                fail("the seed of an ended parent was kept: %r" % reply)
    finally:
        for p in sleepers:
            p.kill()
        starter.kill()
        starter.wait()


def hub_trickle(daemon, n=400):
    """Clients that send their hello, then a request a byte per 1.5 s (all but its last byte)."""
    rest = daemon.rest_threads()
    peaks = Peaks(daemon)
    request = frame("shell_bind", {"token": "none"})
    socks = [connect(daemon.socket("drive")) for _ in range(n)]
    sent = {}
    for s in socks:
        try:
            s.sendall(HELLO)
        except OSError:
            pass  # closed already: more than 256 were waiting for their hello
        sent[s] = 0
    open_ = list(socks)
    deadline = time.monotonic() + 60
    while open_:
        still = []
        for s in open_:
            if ended(s):
                continue
            try:
                if sent[s] < len(request) - 1:
                    s.send(request[sent[s]:sent[s] + 1])
                    sent[s] += 1
                still.append(s)
            except OSError:
                pass
        open_ = still
        if time.monotonic() > deadline:
            fail("%d of %d trickling hub clients were never closed" % (len(open_), n))
        if open_:
            time.sleep(1.5)
    peaks.stop()
    for s in socks:
        s.close()
    if peaks.threads > rest + 64 + 4:
        fail("%d trickling hub clients took the daemon from %d to %d threads" % (n, rest, peaks.threads))


def drive_write(daemon, log):
    path = daemon.socket("drive")
    perch = os.path.join(daemon.home, "zezava", "a1")
    folder = os.path.join(perch, "shells", "s1")
    os.makedirs(folder)
    with open(os.path.join(perch, "info.json"), "w") as f:
        json.dump({"id": "a1"}, f)
    with open(os.path.join(folder, "info.json"), "w") as f:
        json.dump({"type": "Shell", "owner": "a1", "adapter_name": "TestShell", "status": "offline"}, f)
    with open(os.path.join(folder, "link.token"), "w") as f:
        f.write(TOKEN)

    def write(owner, shell, token, text):
        """Applied (answered after it) or refused (the connection closed)."""
        s = connect(path, timeout=60)
        try:
            s.sendall(HELLO + frame("drive_write", {"owner": owner, "shell_id": shell, "token": token, "frame": text})
                      + frame("shell_bind", {"token": "none"}))
        except (BrokenPipeError, ConnectionResetError):
            s.close()
            return False
        reply = recv_frame(s)
        s.close()
        return reply is not None

    def take(owner, shell, token):
        reply = exchange(path, "drive_take", {"owner": owner, "shell_id": shell, "token": token})
        if reply is None or reply["kind"] != "drive_frame":
            fail("no drive_frame for a take: %r" % reply)
        return reply["payload"]["frame"]

    def bad_lines():
        with open(log) as f:
            return sum(1 for line in f if line.startswith("DRIVE_HUB_BAD_REQUEST: drive_write: "))

    if not write("a1", "s1", TOKEN, "real"):
        fail("a write for the real instance was refused")
    rows = [
        ("missing instance", ("b2", "s9", TOKEN, "ghost"), ("b2", "s9", TOKEN)),
        ("15 MiB frame", ("a1", "s1", TOKEN, "y" * (15 * MIB)), None),
        ("colliding key", ("a1/s1", "x", TOKEN, "collide"), ("a1", "s1/x", TOKEN)),
        ("wrong token", ("a1", "s1", "f" * 32, "stale"), None),
    ]
    for i, (what, args, probe) in enumerate(rows):
        if write(*args):
            fail("drive_write, %s: applied" % what)
        deadline = time.monotonic() + 30
        while bad_lines() < i + 1:
            if time.monotonic() > deadline:
                fail("drive_write, %s: no DRIVE_HUB_BAD_REQUEST line" % what)
            time.sleep(0.05)
        if probe is not None and take(*probe) is not None:
            fail("drive_write, %s: a frame was stored" % what)
    if bad_lines() != len(rows):
        fail("wanted one DRIVE_HUB_BAD_REQUEST line per refused write")
    if take("a1", "s1", TOKEN) != "real":
        fail("the real slot was touched")


def viewers(daemon, n=33):
    path = daemon.socket("broker")
    rest = daemon.sockets()
    controller = connect(path)
    controller.sendall(HELLO + frame("spawn", {"program": "cat", "rows": 24, "cols": 80}))
    sid = None
    while sid is None:
        event = recv_frame(controller)
        if event is None:
            fail("the controller's connection ended before spawned")
        if event["kind"] == "spawned":
            sid = event["payload"]["session_id"]
    watchers = []
    for _ in range(n):
        v = connect(path)
        v.sendall(HELLO + frame("subscribe", {"session_id": sid, "from_seq": 0, "intent": "viewer"}))
        while True:
            event = recv_frame(v)
            if event is None:
                fail("a viewer's connection ended before subscribed")
            if event["kind"] == "subscribed":
                break
        watchers.append(v)
    for v in watchers:
        v.close()
    controller.close()
    deadline = time.monotonic() + 30
    while daemon.sockets() != rest:
        if time.monotonic() > deadline:
            fail("the daemon holds %d sockets, %d at rest, after its clients closed" % (daemon.sockets(), rest))
        time.sleep(0.05)
    # The session goes on; end it ("kill" is answered by nothing, the
    # listing behind it by its reply).
    s = connect(path)
    s.sendall(HELLO + frame("kill", {"session_id": sid}) + frame("sessions", None))
    reply = recv_frame(s)
    s.close()
    if reply is None or reply["kind"] != "sessions-reply":
        fail("the session was not there to kill: %r" % reply)


def sigterm(daemon):
    """Stuck clients of every kind are open when SIGTERM comes: the daemon ends, closing each."""
    socks = [connect(daemon.socket("broker")) for _ in range(50)]
    for service in ("broker", "seed", "drive"):
        for _ in range(5):
            s = connect(daemon.socket(service))
            s.sendall(HELLO)
            socks.append(s)
    half = connect(daemon.socket("broker"))
    half.sendall(HELLO + struct.pack(">I", 16 * MIB) + b"x" * MIB)
    socks.append(half)
    trickle = connect(daemon.socket("drive"))
    trickle.sendall(HELLO + frame("shell_bind", {"token": "none"})[:3])
    socks.append(trickle)
    if not ping(daemon):
        fail("ping went unanswered before SIGTERM")
    os.kill(daemon.pid, signal.SIGTERM)
    deadline = time.monotonic() + 60
    while True:
        try:
            with open("/proc/%d/stat" % daemon.pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            break
        if state == "Z":
            break
        if time.monotonic() > deadline:
            fail("the daemon did not end on SIGTERM with stuck clients open")
        time.sleep(0.05)
    all_end(socks, 10, "clients of a daemon that ended")


# ---- holding for the bench ----------------------------------------------------------------------


def hold(daemon, kind, n):
    rest_threads, rest_rss = daemon.rest_threads(), daemon.rss_kb()
    peaks = Peaks(daemon)
    socks = []
    if kind == "nohello":
        socks = [connect(daemon.socket("broker")) for _ in range(n)]
        time.sleep(2)
    elif kind == "seedidle":
        socks = [connect(daemon.socket("seed")) for _ in range(n)]
        time.sleep(2)
    elif kind == "seedput":
        for i in range(n):
            send_closed_unanswered(daemon.socket("seed"), big_seed_put(3_000_000 + i))
        time.sleep(1)
    elif kind == "bigframe":
        def client():
            s = connect(daemon.socket("broker"), timeout=15)
            try:
                s.sendall(HELLO + struct.pack(">I", 16 * MIB) + b"x" * (16 * MIB - 1))
            except OSError:
                pass
            socks.append(s)
        threads = [threading.Thread(target=client) for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(1)
    elif kind == "hubtrickle":
        request = frame("shell_bind", {"token": "none"})
        socks = [connect(daemon.socket("drive")) for _ in range(n)]
        for s in socks:
            try:
                s.sendall(HELLO)
            except OSError:
                pass
        for i in range(3):
            for s in socks:
                try:
                    s.send(request[i:i + 1])
                except OSError:
                    pass
            time.sleep(1.5)
    else:
        fail("no kind %s" % kind)
    peaks.stop()
    for s in socks:
        s.close()
    print(json.dumps({"kind": kind, "n": n, "threads_rest": rest_threads, "threads_peak": peaks.threads,
                      "rss_mib_rest": round(rest_rss / 1024, 1), "rss_mib_peak": round(peaks.rss_kb / 1024, 1),
                      "threads_ratio": round(peaks.threads / rest_threads, 2),
                      "rss_ratio": round(peaks.rss_kb / rest_rss, 2)}))


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    runtime, home, pid, mode = sys.argv[1:5]
    daemon = Daemon(runtime, home, pid)
    if mode == "hold":
        hold(daemon, sys.argv[5], int(sys.argv[6]))
        return
    row = sys.argv[5]
    rows = {"never_hello": never_hello, "big_frames": big_frames, "seed_idle": seed_idle, "seed_put": seed_put,
            "hub_trickle": hub_trickle, "viewers": viewers, "sigterm": sigterm}
    if row == "drive_write":
        drive_write(daemon, sys.argv[6])
    elif row in rows:
        rows[row](daemon)
    else:
        fail("no row %s" % row)


main()
