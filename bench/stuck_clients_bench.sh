#!/usr/bin/env bash
# The real daemon's threads and resident memory at rest and under N stuck
# local clients of each kind (tests/e2e/stuck_clients.py `hold`): broker
# clients that never send a hello, broker clients one byte short of a
# 16 MiB frame, seed connections that say nothing, "seed_put" of 1 MiB, and
# drive hub clients that send a byte per 1.5 s. Each figure runs against a
# daemon of its own in a fresh home folder; one JSON line per figure (kind,
# n, threads and MiB at rest and at their peak, the ratios to rest) on
# standard output.
#
# KIV_STUCK_KIV names another `kiv` binary to measure (an older build, to
# compare); KIV_STUCK_N the counts (default "100 300 1000"; the 16 MiB
# frames stop at 100, since a daemon that holds them all would need 16 GB).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIV_BENCH_BUILD:-$root/build/bench}
kiv=${KIV_STUCK_KIV:-$build/kiv-daemon/kiv}
[[ -x $kiv ]] || { echo "stuck_clients_bench: $kiv not built (scripts/bench builds it)" >&2; exit 1; }
tool=$root/tests/e2e/stuck_clients.py
counts=${KIV_STUCK_N:-100 300 1000}
export KIV_NTP_SERVER=off KIV_RELAYS=off KIV_LOCAL_DISCOVERY=off KIV_MESH_BIND=loopback

work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-stuck.XXXXXX")
daemon=
stop_daemon() {
  if [[ -n $daemon ]] && kill -0 "$daemon" 2>/dev/null; then
    kill -TERM "$daemon" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  daemon=
}
trap 'stop_daemon; rm -rf "$work"' EXIT

measure() {
  local kind=$1 n=$2
  rm -rf "$work/home" "$work/run"
  mkdir -p "$work/home"
  mkdir -m 700 "$work/run"
  KIV_HOME=$work/home XDG_RUNTIME_DIR=$work/run "$kiv" daemon run 2>"$work/log" &
  daemon=$!
  for _ in $(seq 300); do
    compgen -G "$work/run/kiv-core/kiv-daemon-drive-*.sock" >/dev/null &&
      compgen -G "$work/run/kiv-core/kiv-daemon-broker-*.sock" >/dev/null && break
    sleep 0.1
  done
  echo "stuck_clients_bench: $kind x $n" >&2
  python3 "$tool" "$work/run" "$work/home" "$daemon" hold "$kind" "$n"
  stop_daemon
}

for kind in nohello seedidle seedput hubtrickle bigframe; do
  for n in $counts; do
    [[ $kind == bigframe && $n -gt 100 ]] && continue
    measure "$kind" "$n"
  done
done
