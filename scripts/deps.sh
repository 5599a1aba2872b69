#!/usr/bin/env bash
# Installs every Debian package kiv builds, tests and benchmarks with.
# Idempotent: quiet and quick when everything is present; runs apt-get update
# only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-16 libclang-rt-16-dev
  nlohmann-json3-dev libtomlplusplus-dev
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libsodium-dev libgnutls28-dev gnutls-bin
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libldns-dev bind9-dnsutils
  libasio-dev libfmt-dev libcli11-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  procps iproute2 ccache python3 tmux signify-openbsd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "deps: installing ${missing[*]}" >&2
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
