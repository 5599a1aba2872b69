#!/usr/bin/env bash
# The executable answers --help and --version, refuses a brain start without
# its generation, and a brain whose input ends at once exits without reading
# as ready (any start reason is taken).
set -euo pipefail
kiv=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export KIV_HOME=$home

help=$("$kiv" --help)
grep -q "daemon" <<<"$help"
"$kiv" daemon --help | grep -q "run"
"$kiv" daemon --help | grep -q "brain"
[[ $("$kiv" --version) == "kiv "* ]]
if "$kiv" daemon brain --start-reason cold </dev/null 2>/dev/null; then
  echo "brain start without a generation accepted" >&2
  exit 1
fi
# An unknown start reason is taken. With no broker to answer its first pull,
# the brain never reads as ready: it writes no stamp.
"$kiv" daemon brain --generation 7 --start-reason some-future-reason </dev/null
if [[ -e $home/brain.ready ]]; then
  echo "a brain that never reached the broker wrote its ready stamp" >&2
  exit 1
fi
if "$kiv" nonsense 2>/dev/null; then
  echo "unknown command accepted" >&2
  exit 1
fi
echo "1 passed, 0 failed"
