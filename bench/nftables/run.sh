#!/usr/bin/env bash
# The nftables listing against the kernel's own element dump, in a private
# network namespace (needs root and the nft tool): for each size, one
# inet set of that many IPv4 addresses; per round, in turn, the collector's
# listing (nft_list_bench, a process of its own), its floor (the same
# process listing no set), the raw counting dump (nft_raw_dump), /bin/true
# (the raw dump's floor) and `nft -j list set`. Prints per size the median
# times, the median of the rounds' ratios listing/dump, gross and net of
# each client's start ((listing - floor) / (dump - true)), and the
# listing's peak resident memory above its idle.
#
# Usage: bench/nftables/run.sh [-r ROUNDS] [SIZE...]   (default 100000 300000 1000000)
# BUILD selects the build folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
rounds=3
if [ "${1:-}" = "-r" ]; then rounds=$2; shift 2; fi
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(100000 300000 1000000)
bench=$(readlink -f "$build/bench/nftables/nft_list_bench")
raw=$(readlink -f "$build/bench/nftables/nft_raw_dump")
for f in "$bench" "$raw"; do [ -x "$f" ] || { echo "missing: $f" >&2; exit 1; }; done

export setpy=$root/bench/nftables/set.py
exec unshare --net --fork bash -s "$bench" "$raw" "$rounds" "${sizes[@]}" <<'INNER'
set -euo pipefail
bench=$1 raw=$2 rounds=$3
shift 3
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
for n in "$@"; do
  nft flush ruleset
  python3 "$setpy" "$n" > "$w/set.nft"
  nft -f "$w/set.nft"
  python3 - "$n" "$rounds" "$bench" "$raw" <<'PY'
import re, statistics, subprocess, sys, time
n, rounds, bench, raw = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
def timed(cmd):
    t0 = time.perf_counter()
    p = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return time.perf_counter() - t0, p
rows, extra = [], []
for _ in range(rounds):
    a, p = timed([bench])
    if not p.stdout.strip().endswith(" %d" % n):
        sys.exit("listing counted %r, not %d" % (p.stdout, n))
    m = re.search(r"idle_rss_kib=(\d+) hwm_kib=(\d+)", p.stderr)
    extra.append(int(m.group(2)) - int(m.group(1)))
    f, _ = timed([bench, "--none"])
    b, d = timed([raw, "1", "t", "s"])
    if d.stdout.strip() != str(n):
        sys.exit("raw dump counted %r" % d.stdout)
    e, _ = timed(["/bin/true"])
    j, _ = timed(["nft", "-j", "list", "set", "inet", "t", "s"])
    rows.append((a, f, b, e, j))
med = statistics.median
print("elements=%d listing_s=%.3f dump_s=%.3f nft_json_s=%.3f ratio=%.3f net=%.3f peak_above_idle_kib=%d" % (
    n, med(r[0] for r in rows), med(r[2] for r in rows), med(r[4] for r in rows),
    med(r[0] / r[2] for r in rows), med((r[0] - r[1]) / (r[2] - r[3]) for r in rows), max(extra)))
PY
done
INNER
