#!/usr/bin/env bash
# Runs the authentication benchmark in a private network namespace (needs
# root). Usage: bench/auth/run.sh <before binary> [seconds per turn]; the
# daemon after is build/vantrel. BUILD selects the build folder (default:
# build). node_exporter runs beside them as the reference: NODE_EXPORTER
# names its binary, or Debian's prometheus-node-exporter package is
# downloaded and unpacked into BUILD/bench-cache (never installed, so no
# service starts).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
if [ -z "${NODE_EXPORTER:-}" ]; then
  cache=$build/bench-cache/node-exporter
  NODE_EXPORTER=$cache/usr/bin/prometheus-node-exporter
  if [ ! -x "$NODE_EXPORTER" ]; then
    mkdir -p "$cache"
    (cd "$cache" && apt-get download prometheus-node-exporter >/dev/null && dpkg-deb -x prometheus-node-exporter_*.deb .) ||
      { echo "cannot fetch prometheus-node-exporter: running without the reference" >&2; NODE_EXPORTER=; }
  fi
fi
export NODE_EXPORTER
exec unshare -n "$build/bench/auth/auth_bench" "$@"
