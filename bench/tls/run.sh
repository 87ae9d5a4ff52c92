#!/usr/bin/env bash
# Runs the TLS benchmark in a private network namespace (needs root).
# Usage: bench/tls/run.sh [seconds per figure] [daemon binary]; BUILD selects
# the build folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
exec unshare -n "$build/bench/tls/tls_bench" "$@"
