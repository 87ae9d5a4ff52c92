#!/usr/bin/env bash
# Which receive size makes an element dump cheapest: the raw counting dump
# of one set of N addresses (default 300,000) with receive buffers of 4 KiB
# to 64 KiB, in a private network namespace (needs root and the nft tool).
# The kernel restarts its walk of the set at each dump message and fills a
# message up to the receive size last used, at most 32 KiB: prints, per
# size, the datagrams and the elapsed and system time of the dump.
#
# Usage: bench/nftables/buffers.sh [N]; BUILD selects the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
raw=$(readlink -f "$build/bench/nftables/nft_raw_dump")
[ -x "$raw" ] || { echo "missing: $raw" >&2; exit 1; }
export setpy=$root/bench/nftables/set.py
exec unshare --net --fork bash -s "$raw" "${1:-300000}" <<'INNER'
set -euo pipefail
raw=$1 n=$2
python3 "$setpy" "$n" | nft -f -
for b in 4096 8192 16384 32768 65536; do
  TIMEFORMAT="elapsed=%Rs system=%Ss"
  echo "buffer=$b $( { time "$raw" -v -b "$b" 1 t s > /dev/null; } 2>&1 | tr '\n' ' ')"
done
INNER
