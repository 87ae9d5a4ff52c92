#!/usr/bin/env bash
# What scrapes cost the firewall, in a private network namespace (needs root,
# curl and the ipset tool). Not a test: prints figures.
#
# 1. Swap probe: one 1,000,000-entry hash:ip set and its empty twin; two
#    clients request the metrics path back to back while `ipset swap` is
#    tried every 20 ms. The kernel refuses a swap ("busy") while a dump is
#    inside either set. Printed: swaps tried and failed, scrapes answered and
#    kernel listings, for nobody scraping, then count_mode list and auto, each
#    at the default max_listing_share (0.1) and at 1 (every scrape lists).
#    Rows alternate, ROUNDS times.
# 2. Cost of a scrape that lists: the same set, one daemon at the default
#    share and one at share 1, scraped alternately, each scrape spaced beyond
#    the default share's window so that both really list.
#
# Usage: bench/firewall/run.sh [seconds per swap row (20)] [daemon binary]
# ROUNDS (default 2) and SCRAPES (default 7) set the repetitions; PARTS
# ("swap cost", the default) which parts run; BUILD the build folder
# (default: build).
set -euo pipefail

if [[ -z "${VANTREL_BENCH_NETNS:-}" ]]; then
  exec unshare -n env VANTREL_BENCH_NETNS=1 bash "$0" "$@"
fi

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
seconds=${1:-20}
binary=${2:-$build/vantrel}
rounds=${ROUNDS:-2}
scrapes=${SCRAPES:-7}
parts=${PARTS:-swap cost}
members=1000000

ip link set lo up
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ipset destroy 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# The fixture: "big" with the members, "twin" empty, both hash:ip.
awk -v n="$members" 'BEGIN {
  print "create big hash:ip maxelem 2000000 hashsize 1048576"
  print "create twin hash:ip maxelem 2000000 hashsize 1048576"
  for (i = 0; i < n; i++) printf "add big 10.%d.%d.%d\n", int(i / 65536), int(i / 256) % 256, i % 256
}' > "$dir/restore"
ipset restore < "$dir/restore"
rm "$dir/restore"

# start_daemon NAME PORT MODE SHARE: a daemon logging at debug (one line per
# listing) into $dir/NAME.log; its pid is appended to pids.
start_daemon() {
  local name=$1 port=$2 mode=$3 share=$4
  printf 'port: %s\nlog:\n  level: debug\n  log_path: %s/%s.log\nipset:\n  count_mode: %s\n  max_listing_share: %s\n' \
    "$port" "$dir" "$name" "$mode" "$share" > "$dir/$name.yaml"
  "$binary" --config "$dir/$name.yaml" > /dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/healthz" && return 0
    sleep 0.05
  done
  echo "daemon $name did not start" >&2
  exit 1
}

stop_daemons() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

listings() { grep -c "Listed ipsets" "$dir/$1.log" || true; }

# One swap row: "nobody" or MODE SHARE.
swap_row() {
  local label=$1 mode=${2:-} share=${3:-}
  local clients=()
  if [[ $label != nobody ]]; then
    start_daemon probe 9115 "$mode" "$share"
    : > "$dir/answered"
    for _ in 1 2; do
      (while :; do curl -s -o /dev/null -w '\n' http://127.0.0.1:9115/metrics >> "$dir/answered" || true; done) &
      clients+=($!)
    done
    sleep 1  # both clients under way
  fi
  # The swaps keep a fixed 20 ms schedule and the loop forks nothing but
  # ipset: a loop that slept after each try, and forked date and sleep for
  # it, tried more often while a listing held the clients (and the CPUs)
  # idle than while they were busy, so it counted the busy time more than
  # once.
  local tries=0 failed=0 start=${EPOCHREALTIME/./} next
  local end=$(( start + seconds * 1000000 ))
  local wait_fd
  exec {wait_fd}<> <(:)
  while (( (next = start + tries * 20000) < end )); do
    local early=$(( next - ${EPOCHREALTIME/./} ))
    (( early > 0 )) && read -rt "$(printf '0.%06d' "$early")" -u "$wait_fd" || true
    tries=$((tries + 1))
    ipset swap big twin 2> /dev/null || failed=$((failed + 1))
  done
  exec {wait_fd}>&-
  local answered=- listed=-
  if [[ $label != nobody ]]; then
    for c in "${clients[@]}"; do kill "$c" 2>/dev/null || true; wait "$c" 2>/dev/null || true; done
    answered=$(wc -l < "$dir/answered")
    listed=$(listings probe)
    stop_daemons
    rm -f "$dir/probe.log"
  fi
  printf '  %-28s swaps tried %5d  failed %5d (%5.1f %%)  scrapes %6s  listings %6s\n' \
    "$label" "$tries" "$failed" "$(awk -v f="$failed" -v t="$tries" 'BEGIN { print t ? 100 * f / t : 0 }')" \
    "$answered" "$listed"
}

[[ " $parts " == *" swap "* ]] && echo "swap probe: hash:ip of $members members and its empty twin, two clients back to back, a swap every 20 ms for ${seconds}s"
[[ " $parts " == *" swap "* ]] && for round in $(seq "$rounds"); do
  echo " round $round"
  swap_row nobody
  swap_row "list, share 1" list 1
  swap_row "list, share 0.1 (default)" list 0.1
  swap_row "auto, share 1" auto 1
  swap_row "auto, share 0.1 (default)" auto 0.1
done

# Median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

[[ " $parts " == *" cost "* ]] || exit 0
echo "scrape that lists: the same set, default share against share 1, alternating, $scrapes scrapes each"
for mode in list auto; do
  start_daemon share_default 9115 "$mode" 0.1
  start_daemon share_one 9116 "$mode" 1
  # Warm both; the first listing's time sets the spacing: twenty listings,
  # so each scrape of the default-share daemon comes after its window (nine
  # listings) even when a later listing takes twice as long. The listing
  # counts printed show whether every scrape listed.
  first=$(curl -s -o /dev/null -w '%{time_total}' http://127.0.0.1:9115/metrics)
  curl -s -o /dev/null http://127.0.0.1:9116/metrics
  gap=$(awk -v t="$first" 'BEGIN { print 20 * t + 0.2 }')
  : > "$dir/t_default"
  : > "$dir/t_one"
  for i in $(seq "$scrapes"); do
    sleep "$gap"
    # Which daemon goes first alternates, so neither always comes first
    # after the pause.
    ports=(9115 9116)
    (( i % 2 )) || ports=(9116 9115)
    for port in "${ports[@]}"; do
      out=$dir/t_one
      [[ $port == 9115 ]] && out=$dir/t_default
      curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/metrics" >> "$out"
    done
  done
  printf '  count_mode %-4s  share 0.1: median %7.1f ms (%s listings for %s scrapes)   share 1: median %7.1f ms (%s listings)\n' \
    "$mode" "$(median < "$dir/t_default" | awk '{ print $1 * 1000 }')" "$(listings share_default)" "$((scrapes + 1))" \
    "$(median < "$dir/t_one" | awk '{ print $1 * 1000 }')" "$(listings share_one)"
  stop_daemons
  rm -f "$dir"/share_*.log
done
