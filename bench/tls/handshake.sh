#!/usr/bin/env bash
# Runs the handshake benchmark in a private network namespace (needs root).
# Usage: bench/tls/handshake.sh <before binary> [seconds per turn]; the daemon
# after is build/vantrel. BUILD selects the build folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
exec unshare -n "$build/bench/tls/handshake_bench" "$@"
