#!/usr/bin/env bash
# Firewall safety of the nftables listing, in a private network namespace
# (needs root and the nft tool): one set of N addresses (default 10,000)
# replaced atomically (`flush set` and re-adding, one `nft -f` transaction)
# every 50 ms for SECONDS (default 20), first with nobody listing, then
# while two clients list back to back (nft_list_bench --loop). Prints the
# transactions tried and failed in each run, and the clients' listings:
# whole counts, sets left out as torn, and torn counts (any other number,
# which must be 0). With DAEMON=1 the two clients scrape the daemon
# (build/vantrel, nftables on, ipset.max_listing_share 1) back to back
# instead, and the counts are read from its answers.
#
# Usage: bench/nftables/firewall.sh [N [SECONDS]]; BUILD selects the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
bench=$(readlink -f "$build/bench/nftables/nft_list_bench")
[ -x "$bench" ] || { echo "missing: $bench" >&2; exit 1; }

daemon=
[ -n "${DAEMON:-}" ] && daemon=$(readlink -f "${BINARY:-$build/vantrel}")
exec unshare --net --fork bash -s "$bench" "${1:-10000}" "${2:-20}" "$daemon" <<'INNER'
set -euo pipefail
bench=$1 n=$2 secs=$3 daemon=$4
ip link set lo up
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
python3 - "$n" "$w" <<'PY'
import sys
n, w = int(sys.argv[1]), sys.argv[2]
elems = ", ".join("10.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255) for i in range(n))
open(w + "/create.nft", "w").write("table inet t {\n  set s {\n    type ipv4_addr\n  }\n}\nadd element inet t s { %s }\n" % elems)
open(w + "/replace.nft", "w").write("flush set inet t s\nadd element inet t s { %s }\n" % elems)
PY
nft -f "$w/create.nft"
# Starts a transaction every 50 ms (at once when the last one ran late).
writer() {
  python3 - "$w/replace.nft" "$secs" <<'PY'
import subprocess, sys, time
path, secs = sys.argv[1], float(sys.argv[2])
t0 = time.monotonic(); k = tried = failed = 0
while time.monotonic() - t0 < secs:
    nxt = t0 + k * 0.05
    if nxt > time.monotonic(): time.sleep(nxt - time.monotonic())
    k += 1; tried += 1
    if subprocess.run(["nft", "-f", path], capture_output=True).returncode != 0: failed += 1
print("transactions=%d failed=%d (%.2f %%)" % (tried, failed, 100.0 * failed / max(tried, 1)))
PY
}
echo -n "nobody listing: "
writer
if [ -n "$daemon" ]; then
  printf 'port: 19118\nlog: {log_path: %s/v.log, level: warn}\nipset: {max_listing_share: 1}\nnftables: {enabled: true}\n' "$w" >"$w/c.yaml"
  "$daemon" --config="$w/c.yaml" >/dev/null 2>&1 & pid=$!
  for i in $(seq 50); do curl -s -o /dev/null 127.0.0.1:19118/healthz && break; sleep 0.1; done
  # One line a scrape: the set's count, or "-" when it was left out.
  scraper() {
    local end=$((SECONDS + secs))
    while [ $SECONDS -lt $end ]; do
      curl -s 127.0.0.1:19118/metrics | awk '/^nftables_set_elements/ { print "t s " $2; found = 1 } END { if (!found) print "left out:" }'
    done
  }
  scraper > "$w/c1" & c1=$!
  scraper > "$w/c2" & c2=$!
else
  "$bench" --loop "$secs" > "$w/c1" 2>/dev/null &
  c1=$!
  "$bench" --loop "$secs" > "$w/c2" 2>/dev/null &
  c2=$!
fi
echo -n "two clients listing: "
writer
wait $c1 $c2
[ -n "$daemon" ] && kill $pid
python3 - "$n" "$w/c1" "$w/c2" <<'PY'
import sys
n = sys.argv[1]
whole = left = torn = 0
for path in sys.argv[2:]:
    for line in open(path):
        line = line.strip()
        if line.startswith("left out:"): left += 1
        elif line == "-": pass
        elif line.endswith(" " + n): whole += 1
        else: torn += 1; print("torn:", line)
print("listings: whole=%d left_out=%d torn=%d" % (whole, left, torn))
PY
INNER
