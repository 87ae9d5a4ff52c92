#!/usr/bin/env bash
# Runs the handshake benchmark in a private network namespace (needs root).
# Usage: bench/tls/handshake.sh <before binary> [seconds per turn]; the daemon
# after is build/vantrel. BUILD selects the build folder (default: build).
# node_exporter runs beside them as the reference: NODE_EXPORTER names its
# binary, or Debian's prometheus-node-exporter package is downloaded and
# unpacked into BUILD/bench-cache (never installed, so no service starts).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
. "$root/bench/node_exporter.sh"
exec unshare -n "$build/bench/tls/handshake_bench" "$@"
