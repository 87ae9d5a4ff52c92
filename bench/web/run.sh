#!/usr/bin/env bash
# Runs the web benchmark in a private network namespace (needs root).
# Usage: bench/web/run.sh [before binary] [scenarios]; the daemon after is
# build/vantrel. Scenarios: any of "held rss scrapes keepalive" (default all).
# BUILD selects the build folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
exec unshare -n "$build/bench/web/web_bench" "$@"
