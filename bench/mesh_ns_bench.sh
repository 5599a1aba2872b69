#!/usr/bin/env bash
# Time from binding a mesh endpoint to the first successful dial of it by id
# alone, the way a pairing joiner meets a fresh meet endpoint: the dialler is
# already running, the endpoint is bound in another process, and its id is
# handed over at once. Two settings:
#   same machine     both processes in this network namespace, local discovery
#                    off: found through the machine-local directory;
#   two namespaces   a veth pair between two network namespaces made here (no
#                    real network is touched), local discovery on, separate
#                    runtime folders: found through multicast DNS.
# The second needs root and is skipped otherwise. Uses kiv-mesh-peer from the
# build in $KIV_BENCH_BUILD (scripts/bench sets it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIV_BENCH_BUILD:-$root/build/bench}
peer=$build/kiv-net/kiv-mesh-peer
rounds=${KIV_MESH_BENCH_ROUNDS:-20}
if [[ ! -x $peer ]]; then
  echo "mesh_ns_bench: $peer not built (scripts/bench builds it)" >&2
  exit 1
fi

tmp=$(mktemp -d)
tag=$$
ns_a=kiv-bench-$tag-a
ns_b=kiv-bench-$tag-b
made_ns=0
cleanup() {
  [[ -n ${DIALLER_PID:-} ]] && kill "$DIALLER_PID" 2>/dev/null || true
  if ((made_ns)); then
    ip netns del "$ns_a" 2>/dev/null || true
    ip netns del "$ns_b" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# summary NAME VALUES...: min, median, 90th percentile and max in ms.
summary() {
  local name=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v name="$name" '
    { v[NR] = $1 }
    END {
      if (NR == 0) { printf "%-44s no successful dial\n", name; exit }
      p50 = v[int((NR + 1) / 2)]; p90 = v[int(NR * 0.9 + 0.999)]
      printf "%-44s n=%d  min %.1f  p50 %.1f  p90 %.1f  max %.1f ms\n", name, NR, v[1], p50, p90, v[NR]
    }'
}

# measure NAME SERVER_PREFIX DIALLER_PREFIX: runs the rounds; the prefixes
# are commands (env settings, ip netns exec) put before the peer program.
measure() {
  local name=$1 server_prefix=$2 dialler_prefix=$3
  coproc DIALLER { $dialler_prefix "$peer" dial-lines 2>/dev/null; }
  local line
  read -r line <&"${DIALLER[0]}"
  [[ $line == ready ]] || { echo "$name: dialler did not start: $line" >&2; return 1; }
  local times=() i
  for ((i = 0; i < rounds; i++)); do
    local in=$tmp/in.$i out=$tmp/out.$i
    mkfifo "$in" "$out"
    $server_prefix "$peer" serve "$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')" <"$in" >"$out" 2>/dev/null &
    local server=$!
    exec {sw}>"$in" {sr}<"$out"
    read -r line <&"$sr"
    local words=($line)
    if [[ ${words[0]:-} != ready ]]; then
      echo "$name: server did not start: $line" >&2
    else
      echo "${words[1]}" >&"${DIALLER[1]}"
      read -r line <&"${DIALLER[0]}"
      local got=($line)
      if [[ ${got[0]} == ok ]]; then
        times+=("$(awk -v a="${words[2]}" -v b="${got[3]}" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')")
      else
        echo "$name: round $i: $line" >&2
      fi
    fi
    exec {sw}>&- {sr}<&-
    wait "$server" 2>/dev/null || true
    rm -f "$in" "$out"
  done
  exec {DIALLER[1]}>&-
  wait "$DIALLER_PID" 2>/dev/null || true
  summary "$name" "${times[@]}"
}

mkdir -p "$tmp/run-a" "$tmp/run-b"
measure "bind to dial by id, same machine" \
  "env KIV_LOCAL_DISCOVERY=off XDG_RUNTIME_DIR=$tmp/run-a" \
  "env KIV_LOCAL_DISCOVERY=off XDG_RUNTIME_DIR=$tmp/run-a"

if [[ $(id -u) -ne 0 ]] || ! ip netns add "$ns_a" 2>/dev/null; then
  echo "bind to dial by id, two namespaces: skipped (network namespaces need root)"
  exit 0
fi
made_ns=1
ip netns add "$ns_b"
ip link add "kvb${tag}a" netns "$ns_a" type veth peer name "kvb${tag}b" netns "$ns_b"
ip -n "$ns_a" addr add 10.251.0.1/24 dev "kvb${tag}a"
ip -n "$ns_b" addr add 10.251.0.2/24 dev "kvb${tag}b"
for ns in "$ns_a" "$ns_b"; do ip -n "$ns" link set lo up; done
ip -n "$ns_a" link set "kvb${tag}a" up
ip -n "$ns_b" link set "kvb${tag}b" up
measure "bind to dial by id, two namespaces (mDNS)" \
  "ip netns exec $ns_a env KIV_LOCAL_DISCOVERY=on XDG_RUNTIME_DIR=$tmp/run-a" \
  "ip netns exec $ns_b env KIV_LOCAL_DISCOVERY=on XDG_RUNTIME_DIR=$tmp/run-b"
