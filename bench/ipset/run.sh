#!/usr/bin/env bash
# Runs the ipset benchmark in a private network namespace (needs root).
# Usage: bench/ipset/run.sh [rounds] [daemon binary]; BUILD selects the build
# folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
exec unshare -n "$build/bench/ipset/ipset_bench" "$@"
