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
  oathtool faketime python3-spake2
  libre-dev tcpdump
  libevent-core-2.1-7 libevent-extra-2.1-7 libevent-openssl-2.1-7 libevent-pthreads-2.1-7
  libhiredis0.14 libmariadb3 libpq5 libsqlite3-0
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The SNTP server the pairing clock's tests talk to, unpacked (not
# installed) into a cache folder outside the clone, so that no time service is
# installed or started on this machine. Tests find chronyd under
# ${KIV_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kiv-deps}/chrony/usr/sbin.
unpack_chrony() {
  local cache=${KIV_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kiv-deps}
  [[ -x $cache/chrony/usr/sbin/chronyd ]] && return 0
  local work
  work=$(mktemp -d)
  if (cd "$work" && apt-get download -qq chrony >/dev/null 2>&1); then
    mkdir -p "$cache/chrony"
    dpkg-deb -x "$work"/chrony_*.deb "$cache/chrony"
  else
    echo "deps: could not download chrony; the clock tests will skip" >&2
  fi
  rm -rf "$work"
}

# The TURN server of the relay tests, unpacked the same way: installing the
# package would set up a relay service on this machine. Its libraries are
# ordinary packages in the list above. Tests find turnserver under
# <cache>/coturn/usr/bin.
unpack_coturn() {
  local cache=${KIV_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kiv-deps}
  [[ -x $cache/coturn/usr/bin/turnserver ]] && return 0
  local work
  work=$(mktemp -d)
  if (cd "$work" && apt-get download -qq coturn >/dev/null 2>&1); then
    mkdir -p "$cache/coturn"
    dpkg-deb -x "$work"/coturn_*.deb "$cache/coturn"
  else
    echo "deps: could not download coturn; the relay tests will skip" >&2
  fi
  rm -rf "$work"
}

if ((${#missing[@]} == 0)); then
  unpack_chrony
  unpack_coturn
  exit 0
fi

echo "deps: installing ${missing[*]}" >&2
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
unpack_chrony
unpack_coturn
