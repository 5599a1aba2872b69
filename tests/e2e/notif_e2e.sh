#!/usr/bin/env bash
# `kiv daemon run` offers an endpoint that comes back from rest the
# notifications it missed. The owner a1 is suspended; its offline shell's
# wake command exits 86, so the brain revives a1, and that edge resurfaces
# the stored notification: a1's spool gets the notify frame, the row is
# marked seen by a1 and surfaced, and the opted-in shell adapter attached to
# a1 runs its notification command once with the four values as four
# arguments (a body with blanks, quotes, `$(…)` and `;` passed verbatim). A
# second attached adapter whose command hands the body to `sh -c` is not run:
# its drop line is logged. Nothing it started is left as a zombie.
set -euo pipefail
kiv=$1
. "$(dirname "$0")/home_lib.sh"
on_cleanup() {
  if [[ -f $scratch/shell.pid ]]; then kill -KILL "$(cat "$scratch/shell.pid")" 2>/dev/null || true; fi
}

body='it'"'"'s "done"; $(touch '"$scratch"'/pwned) & more'

# ---- the home: subnet "home", a suspended owner with two shells, one stored notification ------
umask 077
mkdir -p "$home/identity"
printf '%s' '{"pulse_period_ms": 200}' >"$home/daemon.json"
printf '{"subnets":[{"name":"home","seed_hex":"%s","epoch":1,"created":"0","hide_new_endpoints":false}]}' \
  1111111111111111111111111111111111111111 >"$home/identity/subnet.json"
python3 - "$home/identity/notifs.db" "$body" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("""CREATE TABLE IF NOT EXISTS notifs (
notif_id TEXT PRIMARY KEY, subnet TEXT NOT NULL, kind TEXT NOT NULL, from_id TEXT NOT NULL,
body TEXT NOT NULL, created_ms INTEGER NOT NULL, dismissed INTEGER NOT NULL DEFAULT 0,
seen TEXT NOT NULL DEFAULT '[]', last_surfaced_ms INTEGER NOT NULL DEFAULT 0)""")
db.execute("INSERT INTO notifs VALUES (?, 'home', 'psyche', 'agent-x', ?, 1, 0, '[]', 0)", ("cafe:1", sys.argv[2]))
db.commit()
PY

agent_perch "$home" a1 ',"rest_state":"suspended"'
shell_instance "$perch" Waker Waker-1
shell_instance "$perch" Loud Loud-1

# The notification command: a program that writes its arguments,
# NUL-separated, to the file named by its first one.
saver=$scratch/argsave
cat >"$saver" <<'PY'
#!/usr/bin/python3
import os, sys
out = sys.argv[1]
with open(out + ".tmp", "wb") as f:
    f.write(b"\0".join(os.fsencode(a) for a in sys.argv[2:]))
os.rename(out + ".tmp", out)
PY
chmod 700 "$saver"

register_adapter "$home" Waker shell "[shell]
spawn = '/bin/sh -c \"echo \$\$ > $scratch/shell.pid; exec sleep 600\"'
wake_command = '/bin/sh -c \"if [ -e $scratch/woken ]; then exec sleep 600; fi; touch $scratch/woken; exit 86\"'

[session.notif]
command = '$saver $scratch/notif.args {notif_id} {notif_from} {notif_subnet} {notif_body}'"
register_adapter "$home" Loud shell "[shell]
spawn = '/bin/sleep 600'

[session.notif]
command = '/bin/sh -c \"touch $scratch/sh.ran {notif_body}\"'"

# ---- the daemon revives a1, which resurfaces the notification ---------------------------------
KIV_HOME=$home "$kiv" daemon run 2>"$scratch/log" &
daemon_pid=$!
await_pong
await "the owner was never revived" grep -q '"rest_state":"active"' "$perch/info.json"
await "the notification command never ran" test -s "$scratch/notif.args"

python3 - "$scratch/notif.args" "$body" <<'PY' || fail "the command did not get the four values as four arguments"
import sys
args = open(sys.argv[1], "rb").read().split(b"\0")
want = [b"cafe:1", b"agent-x", b"home", sys.argv[2].encode()]
sys.exit(0 if args == want else f"got {args!r}")
PY

spool_frame() {
  python3 - "$perch/spool.db" <<'PY'
import sqlite3, sys
rows = sqlite3.connect(sys.argv[1]).execute("SELECT from_id, body FROM messages").fetchall()
for sender, body in rows:
    print(sender + "|" + body)
PY
}
frame=$(spool_frame)
escaped=$(python3 -c 'import sys; print(sys.argv[1].replace("&","&amp;").replace("<","&lt;").replace(">","&gt;").replace("\"","&quot;"))' "$body")
[[ $frame == "agent-x|<EVENT type=\"notify\" from=\"agent-x\" notif_id=\"cafe:1\" subnet=\"home\">$escaped</EVENT>" ]] ||
  fail "a1's spool does not hold exactly the notify frame: $frame"

row=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT seen, last_surfaced_ms > 0 FROM notifs").fetchall())' "$home/identity/notifs.db")
[[ $row == "[('[\"a1\"]', 1)]" ]] || fail "the row is not marked seen by a1 and surfaced: $row"

await "no drop line for the interpreter command" grep -q \
  '^NOTIF_SHELL_RENDER_DROP:cafe:1:Loud: notif command would pass notification text to a command interpreter$' "$scratch/log"
[[ $(grep -c '^NOTIF_SHELL_RENDER_DROP:' "$scratch/log") == 1 ]] || fail "more than one drop line"
[[ ! -e $scratch/sh.ran && ! -e $scratch/pwned ]] || fail "notification text reached a command interpreter"

# The command ran detached; whoever started it reaped it.
zombies() {
  python3 - "$daemon_pid" <<'PY'
import os, sys
parents = {sys.argv[1]}
for pid in os.listdir("/proc"):
    try:
        stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    if stat[1] == sys.argv[1]:
        parents.add(pid)  # the brain
found = []
for pid in os.listdir("/proc"):
    try:
        stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    if stat[0] == "Z" and stat[1] in parents:
        found.append(pid)
print(" ".join(found))
PY
}
await "a zombie was left behind" eval '[[ -z $(zombies) ]]'

# ---- a stop ends it all ------------------------------------------------------------------------
[[ $(seed stop) == stopping ]] || fail "stop was not acknowledged"
status=0
wait "$daemon_pid" || status=$?
[[ $status == 0 ]] || fail "daemon exited with $status after stop"
echo "notif e2e: ok"
