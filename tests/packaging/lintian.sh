#!/usr/bin/env bash
# lintian.sh DEB
# No error and no warning; and no hardening tag, not even an informational
# one: the daemon is built with Debian's hardening flags.
set -uo pipefail
out=$(lintian --fail-on error,warning --display-info --pedantic "$1" 2>&1)
rc=$?
printf '%s\n' "$out"
[ "$rc" -eq 0 ] || { echo "FAIL: lintian exited $rc"; exit 1; }
if grep -q ': hardening-' <<<"$out"; then
  echo "FAIL: lintian finds the daemon built without a hardening flag"
  exit 1
fi
