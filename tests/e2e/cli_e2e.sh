#!/usr/bin/env bash
# The executable answers --help and --version and refuses a bad brain start.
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
if "$kiv" daemon brain --generation 1 --start-reason warm 2>/dev/null; then
  echo "bad start reason accepted" >&2
  exit 1
fi
if "$kiv" nonsense 2>/dev/null; then
  echo "unknown command accepted" >&2
  exit 1
fi
echo "1 passed, 0 failed"
